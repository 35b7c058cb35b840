#include "database/items/images_exif_file.h"

#include "database/items/images_exif_tiff.h"
#include "image_meta/write.h"
#include "image_ops/init.h"
#include "utils/crc32.h"
#include "utils/dir/walker.h"
#include "utils/hash.h"
#include "utils/text.h"

#include <exiv2/exiv2.hpp>
#include <fmt/core.h>
#include <t1ha/t1ha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::database::items::images {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t FORMAT_PROBE_BYTES = 36870;
// The same seed as the path-carrying file hash, so both share one format.
constexpr std::uint64_t HASH_SEED = 42;
using utils::hash::CHUNK_SIZE;
using utils::hash::WHOLE_CONTENT_LIMIT;

utils::Error errno_error(std::string step) {
    return utils::Error(std::error_code(errno, std::generic_category()).message())
        .context(std::move(step));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to buffer.size() bytes at offset; returns how many were read.
utils::Result<std::size_t> read_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error("read");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
    if (bytes.size() < at + magic.size()) return false;
    return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// Writers of one file wait for each other: each rewrites a copy and puts it in place, so two at
// once would drop the tags of the first. A turn holds both the real path (a replaced file gets a
// new inode) and the device and inode (hard links are other paths to one file).
class FileTurns {
public:
    class Turn {
    public:
        Turn(FileTurns& turns, std::vector<std::string> keys) : turns_(turns), keys_(std::move(keys)) {}
        ~Turn() {
            {
                std::scoped_lock lock(turns_.mutex_);
                for (const auto& key : keys_) turns_.busy_.erase(key);
            }
            turns_.freed_.notify_all();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        FileTurns& turns_;
        std::vector<std::string> keys_;
    };

    //! Waits until no other writer holds the file, then holds it until the turn ends.
    std::unique_ptr<Turn> take(const fs::path& real, const struct stat& st) {
        std::vector<std::string> keys{"p" + real.string(), fmt::format("i{}:{}", st.st_dev, st.st_ino)};
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return !busy_.contains(keys[0]) && !busy_.contains(keys[1]); });
        busy_.insert(keys.begin(), keys.end());
        return std::make_unique<Turn>(*this, std::move(keys));
    }

private:
    std::mutex mutex_;  // guards busy_
    std::condition_variable freed_;
    std::set<std::string> busy_;
};

FileTurns& file_turns() {
    static FileTurns turns;
    return turns;
}

utils::Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size, std::string_view step) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t w = ::write(fd, data + written, size - written);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno_error(std::string(step));
        }
        written += static_cast<std::size_t>(w);
    }
    return utils::ok();
}

// Copies all of `in` to `out` from their current offsets.
utils::Result<void> copy_fd(int in, int out, std::string_view step) {
    std::array<std::uint8_t, 65536> buffer{};
    while (true) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error("read");
        }
        if (n == 0) return utils::ok();
        if (auto r = write_all(out, buffer.data(), static_cast<std::size_t>(n), step); !r) return r;
    }
}

// The temporary copies this process is writing, which a pass must not take for leftovers.
class LiveTemps {
public:
    void add(const std::string& path) {
        std::scoped_lock lock(mutex_);
        paths_.insert(path);
    }
    void remove(const std::string& path) {
        std::scoped_lock lock(mutex_);
        paths_.erase(path);
    }
    bool contains(const std::string& path) {
        std::scoped_lock lock(mutex_);
        return paths_.contains(path);
    }

private:
    std::mutex mutex_;  // guards paths_
    std::set<std::string> paths_;
};

LiveTemps& live_temps() {
    static LiveTemps temps;
    return temps;
}

// A temporary file beside the target that is removed unless it was renamed over the target.
class TempSibling {
public:
    ~TempSibling() {
        if (!path_.empty()) ::unlink(path_.c_str());
        if (!registered_.empty()) live_temps().remove(registered_);
    }
    TempSibling() = default;
    TempSibling(const TempSibling&) = delete;
    TempSibling& operator=(const TempSibling&) = delete;

    // Creates the temporary file as a copy of `source` with the same permission bits.
    utils::Result<void> copy_of(const fs::path& source, const struct stat& st) {
        Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) return errno_error("open");
        // The name keeps within the 255-byte limit whatever the photo's name.
        const std::string name = source.filename().string().substr(0, 200);
        std::string pattern = (source.parent_path() / ("." + name + ".tesvani-XXXXXX")).string();
        Fd out(::mkstemp(pattern.data()));
        if (out.get() < 0) return errno_error("create temporary file");
        path_ = pattern;
        registered_ = pattern;
        live_temps().add(registered_);
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno_error("set permissions");
        return copy_fd(in.get(), out.get(), "write temporary file");
    }

    // Puts the rewritten content in the place of `target`, whose status is `st`. A file with
    // one name, which we can give its owner, is replaced in one rename: readers see the old or
    // the new file. A file with more names (hard links), or one we cannot give its owner back,
    // is rewritten in place so that every name and the owner stay; the complete copy stays
    // beside it until that is done.
    utils::Result<void> replace(const fs::path& target, const struct stat& st,
                                std::string_view original) {
        Fd temp(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (temp.get() < 0) return errno_error("open temporary file");
        if (::fsync(temp.get()) != 0) return errno_error("flush temporary file");
        bool in_place = st.st_nlink > 1;
        if (!in_place && ::fchown(temp.get(), st.st_uid, st.st_gid) != 0) in_place = true;
        if (in_place) {
            // While the original is rewritten the copy is the one complete file: it takes a name
            // the leftover clean-up passes over, so that a kill here leaves it for the user.
            const std::string whole = path_ + ".whole";
            if (::rename(path_.c_str(), whole.c_str()) != 0) return errno_error("keep the copy");
            path_ = whole;
            Fd out(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
            if (out.get() < 0) return errno_error("open for writing");
            auto copied = copy_fd(temp.get(), out.get(), "write file");
            const off_t size = ::lseek(temp.get(), 0, SEEK_CUR);
            if (copied && (size < 0 || ::ftruncate(out.get(), size) != 0))
                copied = errno_error("set file size");
            if (copied && ::fsync(out.get()) != 0) copied = errno_error("flush file");
            if (!copied) {
                // Never leave a half-written original: its old bytes go back where they were.
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(original.data());
                if (::lseek(out.get(), 0, SEEK_SET) != 0 ||
                    !write_all(out.get(), bytes, original.size(), "restore file") ||
                    ::ftruncate(out.get(), static_cast<off_t>(original.size())) != 0) {
                    // The copy beside it is then the only whole picture: it stays.
                    auto kept = path_;
                    path_.clear();
                    return std::move(copied).error().context(
                        fmt::format("restoring the original failed too; the edited copy is kept as {}", kept));
                }
                ::fsync(out.get());
            }
            return copied;
        }
        if (::rename(path_.c_str(), target.c_str()) != 0) return errno_error("replace file");
        path_.clear();
        // The rename itself survives a crash only once the folder is flushed; a failure here
        // leaves a complete file either way, so it is not reported.
        Fd dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) ::fsync(dir.get());
        return utils::ok();
    }

    // Replaces the copy's content.
    utils::Result<void> write(std::string_view bytes) {
        Fd out(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (out.get() < 0) return errno_error("open temporary file");
        return write_all(out.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                         "write temporary file");
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string registered_;
};

utils::Error exiv2_error(const Exiv2::AnyError& e) { return utils::Error(e.what()); }

// What an edit meant to change: the keys of the tags it wrote, or (for a clear) the only
// tags it meant to keep.
struct Intent {
    std::set<std::string> keys;
    bool clear = false;
};

void put_ascii(Exiv2::ExifData& exif, Intent& intent, const char* key, const std::string& text) {
    // An EXIF text counts its terminating zero ("N" is two bytes). A shorter text fills the
    // tag's old room with zeros: the block keeps its layout, so the writer can update it in
    // place and leave the maker notes where the camera put them (cameras write blank
    // descriptions of fixed size).
    std::string bytes = text;
    bytes.push_back('\0');
    if (auto it = exif.findKey(Exiv2::ExifKey(key));
        it != exif.end() && it->typeId() == Exiv2::asciiString &&
        static_cast<std::size_t>(it->size()) > bytes.size()) {
        bytes.resize(static_cast<std::size_t>(it->size()), '\0');
    }
    Exiv2::AsciiValue value;
    value.read(bytes);
    exif[key].setValue(&value);
    intent.keys.insert(key);
}

// Replaces the tag of this number in IFD0 by raw little-endian bytes.
void put_bytes(Exiv2::ExifData& exif, Intent& intent, std::uint16_t tag,
               const std::vector<std::uint8_t>& bytes) {
    const Exiv2::ExifKey key(tag, "Image");
    if (auto it = exif.findKey(key); it != exif.end()) exif.erase(it);
    Exiv2::DataValue value(Exiv2::unsignedByte);
    value.read(bytes.data(), static_cast<long>(bytes.size()), Exiv2::littleEndian);
    exif.add(key, &value);
    intent.keys.insert(key.key());
}

void put_gps(Exiv2::ExifData& exif, Intent& intent, const char* key, double coordinate) {
    Exiv2::URationalValue value;
    for (const Rational& r : gps_rationals(coordinate)) {
        value.value_.emplace_back(r.numerator, r.denominator);
    }
    exif[key].setValue(&value);
    intent.keys.insert(key);
}

Intent apply_tags(Exiv2::ExifData& exif, const ExifTags& tags) {
    Intent intent;
    if (tags.description) put_ascii(exif, intent, "Exif.Image.ImageDescription", *tags.description);
    if (tags.position) {
        put_gps(exif, intent, "Exif.GPSInfo.GPSLatitude", tags.position->latitude);
        put_gps(exif, intent, "Exif.GPSInfo.GPSLongitude", tags.position->longitude);
        put_ascii(exif, intent, "Exif.GPSInfo.GPSLatitudeRef",
                  tags.position->latitude < 0 ? "S" : "N");
        put_ascii(exif, intent, "Exif.GPSInfo.GPSLongitudeRef",
                  tags.position->longitude < 0 ? "W" : "E");
        // A GPS directory without its version is not one that readers must accept.
        const Exiv2::ExifKey version("Exif.GPSInfo.GPSVersionID");
        if (exif.findKey(version) == exif.end()) {
            Exiv2::DataValue value(Exiv2::unsignedByte);
            value.read("2 3 0 0");
            exif.add(version, &value);
            intent.keys.insert(version.key());
        }
    }
    if (tags.datetime_original) {
        put_ascii(exif, intent, "Exif.Photo.DateTimeOriginal", *tags.datetime_original);
        if (tags.offset_time_original) {
            put_ascii(exif, intent, "Exif.Photo.OffsetTimeOriginal", *tags.offset_time_original);
        }
        if (tags.subsec_time_original) {
            const char* key = "Exif.Photo.SubSecTimeOriginal";
            if (!tags.subsec_time_original->empty()) {
                put_ascii(exif, intent, key, *tags.subsec_time_original);
            } else if (auto it = exif.findKey(Exiv2::ExifKey(key)); it != exif.end()) {
                exif.erase(it);
                intent.keys.insert(key);
            }
        }
    }
    if (tags.model) put_ascii(exif, intent, "Exif.Image.Model", *tags.model);
    if (tags.make) put_ascii(exif, intent, "Exif.Image.Make", *tags.make);
    if (tags.rating && *tags.rating <= 5) {
        put_bytes(exif, intent, 0x4746, {static_cast<std::uint8_t>(*tags.rating)});
        put_bytes(exif, intent, 0x4749, {rating_percent(*tags.rating)});
    }
    const std::pair<std::uint16_t, const std::optional<std::string>*> texts[] = {
        {0x9C9B, &tags.title},    {0x9C9C, &tags.comment}, {0x9C9D, &tags.author},
        {0x9C9E, &tags.keywords}, {0x9C9F, &tags.subject},
    };
    for (const auto& [tag, text] : texts) {
        if (*text) put_bytes(exif, intent, tag, image_meta::write::string_to_utf16(**text));
    }
    return intent;
}

// Tags whose value is where another block sits in the file: they follow any change of size.
bool is_position_tag(const Exiv2::Exifdatum& datum) {
    static const std::set<std::string> pointers{"ExifTag", "GPSTag", "InteroperabilityTag",
                                                "JPEGInterchangeFormat", "SubIFDs"};
    const std::string name = datum.tagName();
    if (pointers.contains(name)) return true;
    return name.size() > 7 && name.compare(name.size() - 7, 7, "Offsets") == 0;
}

// A photo's metadata as the reader decodes it: each EXIF tag (maker-note tags, the maker note's
// own bytes and its position among them) and every other block.
struct Snapshot {
    std::multimap<std::string, std::string> exif;
    std::string thumbnail;
    std::string xmp_packet;
    std::multimap<std::string, std::string> iptc;
    std::string icc;
    std::string comment;
};

Snapshot snapshot_of(Exiv2::Image& image) {
    Snapshot snap;
    const Exiv2::ExifData& exif = image.exifData();
    for (const Exiv2::Exifdatum& datum : exif) {
        if (is_position_tag(datum)) continue;
        const char* type = datum.typeName();
        snap.exif.emplace(datum.key(), fmt::format("{} {} {}", type ? type : "?", datum.count(),
                                                   datum.toString()));
    }
    Exiv2::ExifThumbC thumb(exif);
    const Exiv2::DataBuf bytes = thumb.copy();
    snap.thumbnail.assign(reinterpret_cast<const char*>(bytes.pData_),
                          static_cast<std::size_t>(bytes.size_));
    snap.xmp_packet = image.xmpPacket();
    for (const Exiv2::Iptcdatum& datum : image.iptcData()) {
        snap.iptc.emplace(datum.key(), datum.toString());
    }
    if (const Exiv2::DataBuf* icc = image.iccProfile(); icc != nullptr && icc->pData_ != nullptr) {
        snap.icc.assign(reinterpret_cast<const char*>(icc->pData_),
                        static_cast<std::size_t>(icc->size_));
    }
    snap.comment = image.comment();
    return snap;
}

// The tags that differ between the file before and after an edit, apart from what it meant to
// change; empty when the edit kept everything else.
std::vector<std::string> unintended_changes(const Snapshot& before, const Snapshot& after,
                                            const Intent& intent) {
    std::vector<std::string> changed;
    std::set<std::string> keys;
    for (const auto& [key, value] : before.exif) keys.insert(key);
    for (const auto& [key, value] : after.exif) keys.insert(key);
    auto values = [](const std::multimap<std::string, std::string>& tags, const std::string& key) {
        std::vector<std::string> out;
        auto [from, to] = tags.equal_range(key);
        for (auto it = from; it != to; ++it) out.push_back(it->second);
        return out;
    };
    for (const std::string& key : keys) {
        const bool meant = intent.keys.contains(key);
        const auto was = values(before.exif, key);
        const auto now = values(after.exif, key);
        if (intent.clear) {
            // A clear keeps the tags it keeps, and may leave others the format needs, as they were.
            if (meant ? now != was : !now.empty() && now != was) changed.push_back(key);
        } else if (!meant && was != now) {
            changed.push_back(key);
        }
    }
    if (!intent.clear && before.thumbnail != after.thumbnail) changed.emplace_back("thumbnail");
    if (before.xmp_packet != after.xmp_packet) changed.emplace_back("XMP packet");
    if (before.iptc != after.iptc) changed.emplace_back("IPTC");
    if (before.icc != after.icc) changed.emplace_back("ICC colour profile");
    if (before.comment != after.comment) changed.emplace_back("comment");
    return changed;
}

// A JPEG's parts other than its EXIF block and comment: the other application blocks (in any
// order: the writer puts XMP before IPTC), then the other segments in order and the image data
// from the start of scan on. None when the bytes are no JPEG this walk understands.
std::optional<std::vector<std::string_view>> jpeg_parts(std::string_view bytes) {
    if (bytes.size() < 4 || bytes.substr(0, 2) != "\xFF\xD8") return std::nullopt;
    std::vector<std::string_view> apps;
    std::vector<std::string_view> parts;
    std::size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(bytes[at + 1]);
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) {
            parts.push_back(bytes.substr(at));
            std::sort(apps.begin(), apps.end());
            apps.insert(apps.end(), parts.begin(), parts.end());
            return apps;
        }
        const std::size_t length = (static_cast<unsigned char>(bytes[at + 2]) << 8) |
                                   static_cast<unsigned char>(bytes[at + 3]);
        if (length < 2 || at + 2 + length > bytes.size()) return std::nullopt;
        const std::string_view segment = bytes.substr(at, 2 + length);
        const bool exif = marker == 0xE1 && segment.substr(4, 6) == std::string_view("Exif\0\0", 6);
        // The writer moves the comment and ends it with a zero; its text is compared instead.
        if (marker >= 0xE0 && marker <= 0xEF) {
            if (!exif) apps.push_back(segment);
        } else if (marker != 0xFE) {
            parts.push_back(segment);
        }
        at += 2 + length;
    }
    return std::nullopt;
}

// Names the first part of `before` that `after` lacks, for the refusal.
std::string first_changed_part(const std::vector<std::string_view>& before,
                               const std::optional<std::vector<std::string_view>>& after) {
    if (!after) return "the JPEG structure";
    for (const std::string_view part : before) {
        if (std::find(after->begin(), after->end(), part) != after->end()) continue;
        const auto marker = static_cast<unsigned char>(part[1]);
        if (marker == 0xDA || marker == 0xD9) return "the image data";
        if (marker == 0xED) return "the IPTC block (APP13)";
        if (marker == 0xE1) return "the XMP block";
        if (marker == 0xE2) return "the ICC profile or multi-picture block (APP2)";
        return fmt::format("the JPEG segment 0xFF{:02X}", marker);
    }
    return "the order of the JPEG segments";
}

// The IPTC datasets of a JPEG's Photoshop blocks in file order: record, dataset, raw bytes.
std::vector<std::tuple<int, int, std::string_view>> iptc_datasets(std::string_view bytes) {
    std::vector<std::tuple<int, int, std::string_view>> out;
    auto u16 = [](std::string_view b, std::size_t at) {
        return (static_cast<std::size_t>(static_cast<unsigned char>(b[at])) << 8) |
               static_cast<unsigned char>(b[at + 1]);
    };
    std::size_t at = 2;
    while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(bytes[at + 1]);
        if (marker == 0xDA || marker == 0xD9) break;
        const std::size_t length = u16(bytes, at + 2);
        if (length < 2 || at + 2 + length > bytes.size()) break;
        std::string_view body = bytes.substr(at + 4, length - 2);
        at += 2 + length;
        constexpr std::string_view PHOTOSHOP("Photoshop 3.0\0", 14);
        if (marker != 0xED || body.substr(0, PHOTOSHOP.size()) != PHOTOSHOP) continue;
        std::size_t p = PHOTOSHOP.size();
        while (p + 12 <= body.size() && body.substr(p, 4) == "8BIM") {
            const std::size_t id = u16(body, p + 4);
            const std::size_t name = static_cast<unsigned char>(body[p + 6]) + 1;
            std::size_t q = p + 6 + name + (name & 1);
            if (q + 4 > body.size()) break;
            const std::size_t size = (u16(body, q) << 16) | u16(body, q + 2);
            q += 4;
            if (q + size > body.size()) break;
            if (id == 0x0404) {
                const std::string_view iim = body.substr(q, size);
                std::size_t d = 0;
                // Extended (over 32 KiB) datasets are not dates or times; the walk stops there.
                while (d + 5 <= iim.size() && iim[d] == 0x1C && (iim[d + 3] & 0x80) == 0) {
                    const std::size_t n = u16(iim, d + 3);
                    if (d + 5 + n > iim.size()) break;
                    out.emplace_back(static_cast<unsigned char>(iim[d + 1]),
                                     static_cast<unsigned char>(iim[d + 2]), iim.substr(d + 5, n));
                    d += 5 + n;
                }
            }
            p = q + size + (size & 1);
        }
    }
    return out;
}

// The writer re-encodes IPTC dates and times in its own form ("101112" becomes
// "101112+0000"); each one it would change is put back as the text the file had.
void keep_iptc_date_texts(Exiv2::IptcData& iptc, std::string_view jpeg) {
    std::map<std::pair<int, int>, int> seen;
    for (const auto& [record, dataset, raw] : iptc_datasets(jpeg)) {
        const int wanted = seen[{record, dataset}]++;
        int index = 0;
        for (Exiv2::Iptcdatum& datum : iptc) {
            if (datum.record() != record || datum.tag() != dataset || index++ != wanted) continue;
            if (datum.typeId() != Exiv2::date && datum.typeId() != Exiv2::time) break;
            std::string encoded(static_cast<std::size_t>(datum.size()), '\0');
            datum.copy(reinterpret_cast<Exiv2::byte*>(encoded.data()), Exiv2::bigEndian);
            if (encoded != raw) {
                Exiv2::StringValue text{std::string(raw)};
                datum.setValue(&text);
            }
            break;
        }
    }
}

utils::Result<std::string> read_whole(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno_error("open");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_error("stat");
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    auto n = read_at(fd.get(), {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()}, 0);
    if (!n) return std::move(n).error();
    bytes.resize(*n);
    return bytes;
}

utils::Error unclean(const image_ops::ExifWarnings& warnings, std::string what) {
    return utils::Error(warnings.messages().front()).context(std::move(what));
}

// Reads the metadata of the file at `path`; a file the reader warns about is refused, since what
// it could not read would not be written back.
utils::Result<std::unique_ptr<Exiv2::Image>> open_clean(const std::string& path, std::string what) {
    image_ops::ExifWarnings warnings;
    if (!warnings.listening()) return utils::Error("the EXIF reader's warnings are not collected");
    try {
        auto image = Exiv2::ImageFactory::open(path);
        if (image.get() == nullptr) return utils::Error("cannot open image");
        image->readMetadata();
        if (!warnings.messages().empty()) return unclean(warnings, std::move(what));
        return std::unique_ptr<Exiv2::Image>(image.release());
    } catch (const Exiv2::AnyError& e) {
        return exiv2_error(e).context(std::move(what));
    }
}

// Rewrites a temporary copy of the file with `edit`, checks the copy against the original, and
// only then puts it in the original's place; any failure or difference leaves the file as it was.
// The real file behind a path, held for one writer, with its status and a temporary copy.
struct Turn {
    fs::path real;
    struct stat st {};
    std::unique_ptr<FileTurns::Turn> held;
    TempSibling temp;
    std::string original;
};

utils::Result<void> take_turn(const fs::path& path, Turn& turn) {
    // Through a link the real file gets the tags; the link stays a link.
    std::error_code ec;
    turn.real = fs::canonical(path, ec);
    if (ec) return utils::Error(ec.message()).context("resolve");
    if (::stat(turn.real.c_str(), &turn.st) != 0) return errno_error("stat");
    if (!S_ISREG(turn.st.st_mode)) return utils::Error("not a regular file");
    turn.held = file_turns().take(turn.real, turn.st);
    // Another writer may have replaced the file while we waited.
    if (::stat(turn.real.c_str(), &turn.st) != 0) return errno_error("stat");
    // A file nobody may write is the user's to keep as it is, even for a writer that could.
    if ((turn.st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return utils::Error("the file is read-only");
    }
    if (auto r = turn.temp.copy_of(turn.real, turn.st); !r) return r;
    auto original = read_whole(turn.temp.path());
    if (!original) return std::move(original).error();
    turn.original = std::move(*original);
    return utils::ok();
}

template <typename Edit>
utils::Result<void> rewrite(const fs::path& path, Edit&& edit) {
    Turn turn;
    if (auto r = take_turn(path, turn); !r) return r;
    TempSibling& temp = turn.temp;
    const std::string* original = &turn.original;
    try {
        auto image = open_clean(temp.path(), "existing metadata does not read back cleanly");
        if (!image) return std::move(image).error();
        const Snapshot before = snapshot_of(**image);
        keep_iptc_date_texts((*image)->iptcData(), *original);
        const Intent intent = edit(**image);
        // The XMP packet goes back as it was read, not as the reader re-serialises it.
        (*image)->writeXmpFromPacket(true);
        (*image)->writeMetadata();
        image->reset();

        auto written = open_clean(temp.path(), "written metadata does not read back cleanly");
        if (!written) return std::move(written).error();
        std::vector<std::string> changed =
            unintended_changes(before, snapshot_of(**written), intent);
        if (!changed.empty()) {
            const bool maker_note =
                std::any_of(changed.begin(), changed.end(), [](const std::string& key) {
                    return key == "Exif.Photo.MakerNote" || key.rfind("Exif.MakerNote.", 0) == 0;
                });
            std::string list;
            for (std::size_t i = 0; i < changed.size() && i < 5; ++i)
                list += (i ? ", " : "") + changed[i];
            if (changed.size() > 5) list += fmt::format(" and {} more", changed.size() - 5);
            return utils::Error(maker_note
                                    ? fmt::format("maker notes cannot be kept in place ({})", list)
                                    : fmt::format("the edit would also change {}", list));
        }
        const auto before_parts = jpeg_parts(*original);
        if (before_parts) {
            auto rewritten = read_whole(temp.path());
            if (!rewritten) return std::move(rewritten).error();
            const auto after_parts = jpeg_parts(*rewritten);
            if (after_parts != before_parts) {
                return utils::Error(fmt::format("the edit would also change {}",
                                                first_changed_part(*before_parts, after_parts)));
            }
        }
    } catch (const Exiv2::AnyError& e) {
        return exiv2_error(e);
    } catch (const std::exception& e) {
        return utils::Error(e.what());
    }
    return temp.replace(turn.real, turn.st, *original);
}

// In-place edits of JPEG and TIFF files.

std::vector<std::uint8_t> ascii_bytes(const std::string& text) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

std::vector<tiff::TagChange> tiff_changes(const ExifTags& tags, std::string_view block) {
    using tiff::Dir;
    std::vector<tiff::TagChange> out;
    auto text = [&out](Dir dir, std::uint16_t tag, const std::string& value) {
        out.push_back({dir, tag, tiff::ASCII, ascii_bytes(value), {}});
    };
    auto bytes = [&out](std::uint16_t tag, std::vector<std::uint8_t> value) {
        out.push_back({Dir::ifd0, tag, tiff::BYTE, std::move(value), {}});
    };
    auto rationals = [&out](std::uint16_t tag, double coordinate) {
        std::vector<std::uint32_t> words;
        for (const Rational& r : gps_rationals(coordinate)) {
            words.push_back(r.numerator);
            words.push_back(r.denominator);
        }
        out.push_back({Dir::gps, tag, tiff::RATIONAL, {}, std::move(words)});
    };
    if (tags.description) text(Dir::ifd0, 0x010E, *tags.description);
    if (tags.position) {
        rationals(0x0002, tags.position->latitude);
        rationals(0x0004, tags.position->longitude);
        text(Dir::gps, 0x0001, tags.position->latitude < 0 ? "S" : "N");
        text(Dir::gps, 0x0003, tags.position->longitude < 0 ? "W" : "E");
        // A GPS directory without its version is not one that readers must accept.
        if (!tiff::value_of(block, Dir::gps, 0x0000)) {
            out.push_back({Dir::gps, 0x0000, tiff::BYTE, {2, 3, 0, 0}, {}});
        }
    }
    if (tags.datetime_original) {
        text(Dir::exif, 0x9003, *tags.datetime_original);
        if (tags.offset_time_original) text(Dir::exif, 0x9011, *tags.offset_time_original);
        if (tags.subsec_time_original) {
            if (tags.subsec_time_original->empty()) {
                out.push_back({Dir::exif, 0x9291, tiff::ASCII, {}, {}, true});
            } else {
                text(Dir::exif, 0x9291, *tags.subsec_time_original);
            }
        }
    }
    if (tags.model) text(Dir::ifd0, 0x0110, *tags.model);
    if (tags.make) text(Dir::ifd0, 0x010F, *tags.make);
    if (tags.rating && *tags.rating <= 5) {
        bytes(0x4746, {static_cast<std::uint8_t>(*tags.rating)});
        bytes(0x4749, {rating_percent(*tags.rating)});
    }
    const std::pair<std::uint16_t, const std::optional<std::string>*> texts[] = {
        {0x9C9B, &tags.title},    {0x9C9C, &tags.comment}, {0x9C9D, &tags.author},
        {0x9C9E, &tags.keywords}, {0x9C9F, &tags.subject},
    };
    for (const auto& [tag, value] : texts) {
        if (*value) bytes(tag, image_meta::write::string_to_utf16(**value));
    }
    return out;
}

// Checks that every entry of the three directories other than the edited ones (and the pointers
// to directories that moved) reads as it did, values included.
utils::Result<void> check_entries(std::string_view before, std::string_view after,
                                  const std::vector<tiff::TagChange>& changes) {
    std::set<std::string> edited{"0:8769", "0:8825"};
    for (const tiff::TagChange& c : changes) {
        edited.insert(fmt::format("{}:{:04X}", static_cast<int>(c.dir), c.tag));
    }
    auto others = [&edited](std::string_view block) -> std::optional<std::multiset<std::string>> {
        auto entries = tiff::entries_of(block);
        if (!entries) return std::nullopt;
        std::multiset<std::string> out;
        for (std::string& e : *entries) {
            if (!edited.contains(e.substr(0, 6))) out.insert(std::move(e));
        }
        return out;
    };
    const auto was = others(before);
    const auto now = others(after);
    if (!now) return utils::Error("the edited EXIF block does not read back");
    if (was && *was != *now) return utils::Error("the edit would also change other EXIF tags");
    return utils::ok();
}

constexpr std::string_view XMP_HEADER("http://ns.adobe.com/xap/1.0/\0", 29);
// A JPEG segment's length field counts itself; the EXIF block follows its 6-byte header.
constexpr std::size_t MAX_SEGMENT = 65535;
constexpr std::size_t MAX_EXIF_BLOCK = MAX_SEGMENT - 2 - 6;

bool edits_xmp(const ExifTags& tags) {
    return (tags.rating && *tags.rating <= 5) || tags.description || tags.keywords;
}

std::map<std::string, std::string> xmp_properties(const Exiv2::XmpData& xmp) {
    std::map<std::string, std::string> out;
    for (const Exiv2::Xmpdatum& datum : xmp) {
        out[datum.key()] = fmt::format("{} {}", static_cast<int>(datum.typeId()), datum.toString());
    }
    return out;
}

// The value of an XML attribute (either quote), with where it starts and ends; none if absent.
std::optional<std::pair<std::size_t, std::size_t>> attribute(std::string_view xml, std::string_view name) {
    const std::size_t at = xml.find(name);
    if (at == std::string_view::npos || at + name.size() >= xml.size()) return std::nullopt;
    const char quote = xml[at + name.size()];
    if (quote != '"' && quote != '\'') return std::nullopt;
    const std::size_t end = xml.find(quote, at + name.size() + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::pair{at + name.size() + 1, end};
}

void keep_toolkit(std::string_view packet, std::string& out) {
    const auto theirs = attribute(packet, "x:xmptk=");
    const auto ours = attribute(out, "x:xmptk=");
    const std::string value =
        theirs ? std::string(packet.substr(theirs->first, theirs->second - theirs->first)) : "";
    if (ours) {
        if (theirs) {
            out.replace(ours->first, ours->second - ours->first, value);
        } else {
            // ' x:xmptk="..."' goes as a whole.
            const std::size_t from = ours->first - std::string_view("x:xmptk=\"").size();
            out.erase(from > 0 && out[from - 1] == ' ' ? from - 1 : from,
                      ours->second + 1 - (from > 0 && out[from - 1] == ' ' ? from - 1 : from));
        }
    } else if (theirs) {
        constexpr std::string_view META = "xmlns:x=\"adobe:ns:meta/\"";
        if (const std::size_t at = out.find(META); at != std::string::npos) {
            out.insert(at + META.size(), " x:xmptk=\"" + value + "\"");
        }
    }
}

// Each namespace prefix keeps the name the packet gave it (the encoder knows some under names
// of its own, without the closing slash readers expect).
void keep_namespaces(std::string_view packet, std::string& out) {
    std::size_t at = 0;
    while ((at = out.find("xmlns:", at)) != std::string::npos) {
        const std::size_t equals = out.find('=', at);
        if (equals == std::string::npos) break;
        const std::string name = out.substr(at, equals + 1 - at);
        const auto ours = attribute(std::string_view(out).substr(at), name);
        const auto theirs = attribute(packet, name);
        if (ours && theirs) {
            const std::string value(packet.substr(theirs->first, theirs->second - theirs->first));
            out.replace(at + ours->first, ours->second - ours->first, value);
        }
        at = equals + 1;
    }
}

// The packet with the rating, description and keywords of the edit; none when it does not
// decode or its other properties would not read back as they were (the packet is then kept).
std::optional<std::string> edit_xmp(const std::string& packet, const ExifTags& tags) {
    // A packet of the old form that names its document in rdf:about would be rewritten with
    // that name moved into a property: it is kept as it is.
    for (const std::string_view name : {"rdf:about=", " about="}) {
        for (std::size_t at = packet.find(name); at != std::string::npos; at = packet.find(name, at + 1)) {
            const auto about = attribute(std::string_view(packet).substr(at), name);
            if (about && about->second > about->first) return std::nullopt;
        }
    }
    // A packet in UTF-16 would come back in UTF-8: it too is kept as it is.
    if (packet.find('\0') != std::string::npos) return std::nullopt;
    image_ops::ExifWarnings warnings;
    try {
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, packet) != 0 || !warnings.messages().empty()) {
            return std::nullopt;
        }
        const auto before = xmp_properties(xmp);
        std::set<std::string> edited;
        auto set_text = [&](const char* key, const std::string& value) {
            xmp[key] = value;
            edited.insert(key);
        };
        if (tags.rating && *tags.rating <= 5) {
            set_text("Xmp.xmp.Rating", std::to_string(*tags.rating));
            if (before.contains("Xmp.MicrosoftPhoto.Rating")) {
                set_text("Xmp.MicrosoftPhoto.Rating", std::to_string(rating_percent(*tags.rating)));
            }
        }
        if (tags.description) {
            const Exiv2::XmpKey key("Xmp.dc.description");
            if (auto it = xmp.findKey(key); it != xmp.end()) xmp.erase(it);
            if (!tags.description->empty()) {
                Exiv2::LangAltValue value;
                value.value_["x-default"] = *tags.description;
                xmp.add(key, &value);
            }
            edited.insert(key.key());
        }
        if (tags.keywords) {
            const Exiv2::XmpKey key("Xmp.dc.subject");
            if (auto it = xmp.findKey(key); it != xmp.end()) xmp.erase(it);
            Exiv2::XmpArrayValue value(Exiv2::xmpBag);
            std::size_t start = 0;
            while (start <= tags.keywords->size()) {
                const std::size_t end = std::min(tags.keywords->find(';', start), tags.keywords->size());
                const std::string word = tags.keywords->substr(start, end - start);
                if (!utils::text::trim(word).empty()) value.read(word);
                start = end + 1;
            }
            if (value.count() > 0) xmp.add(key, &value);
            edited.insert(key.key());
        }
        std::string out;
        if (Exiv2::XmpParser::encode(out, xmp, Exiv2::XmpParser::useCompactFormat) != 0) {
            return std::nullopt;
        }
        Exiv2::XmpData back;
        if (Exiv2::XmpParser::decode(back, out) != 0 || !warnings.messages().empty()) {
            return std::nullopt;
        }
        auto after = xmp_properties(back);
        auto was = before;
        for (const std::string& key : edited) {
            was.erase(key);
            after.erase(key);
        }
        if (was != after) return std::nullopt;
        // The toolkit that wrote the packet is the camera's or the editor's, not ours.
        keep_toolkit(packet, out);
        keep_namespaces(packet, out);
        return out;
    } catch (const Exiv2::AnyError&) {
        return std::nullopt;
    }
}

struct Segment {
    std::size_t at = 0;
    std::size_t size = 0;  // marker and length included
    unsigned char marker = 0;
};

// The segments of a JPEG before its image data; none when the structure does not read.
std::optional<std::vector<Segment>> jpeg_segments(std::string_view bytes) {
    if (bytes.size() < 4 || bytes.substr(0, 2) != "\xFF\xD8") return std::nullopt;
    std::vector<Segment> out;
    std::size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(bytes[at + 1]);
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return out;
        const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
                                   static_cast<unsigned char>(bytes[at + 3]);
        if (length < 2 || at + 2 + length > bytes.size()) return std::nullopt;
        out.push_back({at, 2 + length, marker});
        at += 2 + length;
    }
    return std::nullopt;
}

std::string app1(std::string_view header, std::string_view body) {
    const std::size_t length = 2 + header.size() + body.size();
    std::string out = "\xFF\xE1";
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(header);
    out.append(body);
    return out;
}

utils::Result<std::string> edit_jpeg(const std::string& bytes, const ExifTags& tags) {
    const auto segments = jpeg_segments(bytes);
    if (!segments) return utils::Error("the JPEG structure does not read");

    constexpr std::string_view EXIF_HEADER("Exif\0\0", 6);
    const Segment* exif = nullptr;
    const Segment* xmp = nullptr;
    std::size_t insert_at = 2;
    for (const Segment& seg : *segments) {
        const std::string_view body = std::string_view(bytes).substr(seg.at + 4, seg.size - 4);
        if (seg.marker == 0xE1 && !exif && body.substr(0, 6) == EXIF_HEADER) exif = &seg;
        if (seg.marker == 0xE1 && !xmp && body.substr(0, XMP_HEADER.size()) == XMP_HEADER) xmp = &seg;
        // A new EXIF block goes after the JFIF header, where readers look for it.
        if (seg.marker == 0xE0 && insert_at == seg.at) insert_at = seg.at + seg.size;
    }
    const std::string block =
        exif ? bytes.substr(exif->at + 10, exif->size - 10) : tiff::empty_block();
    const auto changes = tiff_changes(tags, block);
    auto edited = tiff::edit(block, changes, MAX_EXIF_BLOCK);
    if (!edited) return std::move(edited).error();
    if (auto checked = check_entries(block, *edited, changes); !checked) return checked.error();

    // Replacements from the end of the file backwards, so that the earlier places stay valid.
    std::vector<std::tuple<std::size_t, std::size_t, std::string>> parts;
    parts.emplace_back(exif ? exif->at : insert_at, exif ? exif->size : 0, app1(EXIF_HEADER, *edited));
    if (xmp && edits_xmp(tags)) {
        const std::string packet = bytes.substr(xmp->at + 4 + XMP_HEADER.size(), xmp->size - 4 - XMP_HEADER.size());
        if (auto written = edit_xmp(packet, tags); written && 4 + XMP_HEADER.size() + written->size() <= MAX_SEGMENT + 2) {
            parts.emplace_back(xmp->at, xmp->size, app1(XMP_HEADER, *written));
        }
    }
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
    std::string out = bytes;
    for (const auto& [at, size, segment] : parts) out.replace(at, size, segment);
    // An AFCP trailer holds offsets from the start of the file, which a longer block moves.
    if (out.size() != bytes.size() && bytes.size() >= 12) {
        const std::string_view tail = std::string_view(bytes).substr(bytes.size() - 12, 4);
        if (tail == "AXS!" || tail == "AXS*") {
            return utils::Error("the file ends with an AFCP trailer whose offsets the edit would move");
        }
    }
    return out;
}

utils::Result<std::string> edit_tiff_file(const std::string& bytes, const ExifTags& tags) {
    auto changes = tiff_changes(tags, bytes);
    if (edits_xmp(tags)) {
        if (auto packet = tiff::value_of(bytes, tiff::Dir::ifd0, 0x02BC)) {
            if (auto written = edit_xmp(*packet, tags)) {
                changes.push_back({tiff::Dir::ifd0, 0x02BC, tiff::BYTE,
                                   std::vector<std::uint8_t>(written->begin(), written->end()), {}});
            }
        }
    }
    auto edited = tiff::edit(bytes, changes, UINT32_MAX);
    if (!edited) return std::move(edited).error();
    if (auto checked = check_entries(bytes, *edited, changes); !checked) return checked.error();
    return edited;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<unsigned char>(b[at + 3]);
}

std::string be32_bytes(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

std::string le32_bytes(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A PNG's EXIF is its eXIf chunk, edited in place like a JPEG's block; a new one goes before the
// image data. None when the file keeps its EXIF another way (an old text profile), which the EXIF
// library then writes.
std::optional<utils::Result<std::string>> edit_png(const std::string& bytes, const ExifTags& tags) {
    std::size_t at = 8;
    std::optional<std::pair<std::size_t, std::size_t>> exif;  // chunk start, data size
    std::optional<std::size_t> first_idat;
    while (at + 12 <= bytes.size()) {
        const std::size_t size = be32(bytes, at);
        const std::string_view type = std::string_view(bytes).substr(at + 4, 4);
        if (at + 12 + size > bytes.size()) return std::nullopt;
        if (type == "eXIf" && !exif) exif = std::pair{at, size};
        if (type == "IDAT" && !first_idat) first_idat = at;
        if ((type == "zTXt" || type == "tEXt" || type == "iTXt") &&
            std::string_view(bytes).substr(at + 8, std::min<std::size_t>(size, 24)).find("Raw profile type exif") != std::string_view::npos) {
            return std::nullopt;
        }
        if (type == "IEND") break;
        at += 12 + size;
    }
    if (!first_idat) return std::nullopt;
    const std::string block = exif ? bytes.substr(exif->first + 8, exif->second) : tiff::empty_block();
    const auto changes = tiff_changes(tags, block);
    auto edited = tiff::edit(block, changes, 0x7FFFFFFF);
    if (!edited) return utils::Result<std::string>(std::move(edited).error());
    if (auto checked = check_entries(block, *edited, changes); !checked) {
        return utils::Result<std::string>(checked.error());
    }
    const std::string body = "eXIf" + *edited;
    const std::uint32_t crc =
        utils::crc32({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    const std::string chunk =
        be32_bytes(static_cast<std::uint32_t>(edited->size())) + body + be32_bytes(crc);
    std::string out = bytes;
    if (exif) {
        out.replace(exif->first, 12 + exif->second, chunk);
    } else {
        out.insert(*first_idat, chunk);
    }
    return utils::Result<std::string>(std::move(out));
}

// A WebP's EXIF is its EXIF chunk; a new one needs the extended header's flag. None when the file
// has no extended header (the EXIF library then writes it).
std::optional<utils::Result<std::string>> edit_webp(const std::string& bytes, const ExifTags& tags) {
    if (bytes.size() < 12 || le32(bytes, 4) + 8 > bytes.size()) return std::nullopt;
    std::size_t at = 12;
    std::optional<std::pair<std::size_t, std::size_t>> exif;
    std::optional<std::size_t> vp8x;
    std::optional<std::size_t> xmp;
    while (at + 8 <= bytes.size()) {
        const std::string_view type = std::string_view(bytes).substr(at, 4);
        const std::size_t size = le32(bytes, at + 4);
        if (at + 8 + size > bytes.size()) return std::nullopt;
        if (type == "VP8X") vp8x = at;
        if (type == "EXIF" && !exif) exif = std::pair{at, size};
        if (type == "XMP " && !xmp) xmp = at;
        at += 8 + size + (size & 1);
    }
    if (!vp8x) return std::nullopt;
    std::string block = exif ? bytes.substr(exif->first + 8, exif->second) : tiff::empty_block();
    // Some writers put the JPEG's "Exif\0\0" header before the block.
    std::string header;
    if (block.rfind(std::string("Exif\0\0", 6), 0) == 0) {
        header = block.substr(0, 6);
        block.erase(0, 6);
    }
    const auto changes = tiff_changes(tags, block);
    auto edited = tiff::edit(block, changes, 0x7FFFFFF0);
    if (!edited) return utils::Result<std::string>(std::move(edited).error());
    if (auto checked = check_entries(block, *edited, changes); !checked) {
        return utils::Result<std::string>(checked.error());
    }
    const std::string data = header + *edited;
    std::string chunk = "EXIF" + le32_bytes(static_cast<std::uint32_t>(data.size())) + data;
    if (data.size() & 1) chunk.push_back('\0');
    std::string out = bytes;
    if (exif) {
        out.replace(exif->first, 8 + exif->second + (exif->second & 1), chunk);
    } else {
        out.insert(xmp ? *xmp : bytes.size(), chunk);
        out[*vp8x + 8] = static_cast<char>(out[*vp8x + 8] | 0x08);
    }
    out.replace(4, 4, le32_bytes(static_cast<std::uint32_t>(out.size() - 8)));
    return utils::Result<std::string>(std::move(out));
}

// Puts the bytes `edit` makes of the file's content in its place, through a temporary copy.
template <typename Edit>
utils::Result<void> rewrite_bytes(const fs::path& path, Edit&& edit) {
    Turn turn;
    if (auto r = take_turn(path, turn); !r) return r;
    auto edited = edit(turn.original);
    if (!edited) return std::move(edited).error();
    if (*edited == turn.original) return utils::ok();
    if (auto r = turn.temp.write(*edited); !r) return r;
    return turn.temp.replace(turn.real, turn.st, turn.original);
}

}  // namespace

std::vector<Rational> gps_rationals(double value) {
    const double a = std::fabs(value);
    const double d = std::floor(a);
    const double r = (a - d) * 60.0;
    const double m = std::floor(r);
    const double s = std::round((r - m) * 60.0 * 100.0);
    auto to_u32 = [](double x) -> std::uint32_t {
        if (!(x >= 0)) return 0;
        if (x >= 4294967295.0) return UINT32_MAX;
        return static_cast<std::uint32_t>(x);
    };
    return {{to_u32(d), 1}, {to_u32(m), 1}, {to_u32(s), 100}};
}

std::uint8_t rating_percent(std::uint32_t rating) {
    static constexpr std::array<std::uint8_t, 6> percents{0, 1, 25, 50, 75, 99};
    return rating < percents.size() ? percents[rating] : 99;
}

std::optional<std::string> detect_format(std::span<const std::uint8_t> head) {
    if (starts_with(head, 0, "\xFF\xD8\xFF")) return "jpeg";
    if (starts_with(head, 0, "\x89PNG\r\n\x1A\n")) return "png";
    if (starts_with(head, 0, std::string_view("II*\0", 4)) ||
        starts_with(head, 0, std::string_view("MM\0*", 4))) {
        return "tiff";
    }
    if (starts_with(head, 0, "RIFF") && starts_with(head, 8, "WEBP")) return "webp";
    if (starts_with(head, 0, "GIF87a") || starts_with(head, 0, "GIF89a")) return "gif";
    if (starts_with(head, 0, "BM")) return "bmp";
    if (starts_with(head, 4, "ftyp")) {
        if (starts_with(head, 8, "avif") || starts_with(head, 8, "avis")) return "avif";
        for (std::string_view brand : {"heic", "heix", "hevc", "hevx", "mif1", "msf1"}) {
            if (starts_with(head, 8, brand)) return "heif";
        }
    }
    if (starts_with(head, 0, std::string_view("\0\0\1\0", 4))) return "ico";
    return std::nullopt;
}

utils::Result<void> write_exif_tags(const fs::path& path, const ExifTags& tags) {
    std::vector<std::uint8_t> head(FORMAT_PROBE_BYTES);
    {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return errno_error("open");
        auto n = read_at(fd.get(), head, 0);
        if (!n) return std::move(n).error();
        head.resize(*n);
    }
    const auto format = detect_format(head);
    if (!format) return utils::Error("无法获取文件类型名称");
    if (*format != "jpeg" && *format != "png" && *format != "tiff" && *format != "webp") {
        return utils::Error("不支持的文件类型");
    }
    if (*format == "jpeg") {
        return rewrite_bytes(path, [&tags](const std::string& bytes) { return edit_jpeg(bytes, tags); });
    }
    if (*format == "tiff") {
        return rewrite_bytes(path, [&tags](const std::string& bytes) { return edit_tiff_file(bytes, tags); });
    }
    if (*format == "png" || *format == "webp") {
        // Read once to see whether the file's structure is one edited in place.
        auto bytes = read_whole(path.string());
        if (!bytes) return std::move(bytes).error();
        const auto in_place = *format == "png" ? edit_png(*bytes, tags) : edit_webp(*bytes, tags);
        if (in_place) {
            return rewrite_bytes(path, [&tags, &format](const std::string& content) {
                auto edited = *format == "png" ? edit_png(content, tags) : edit_webp(content, tags);
                if (!edited) return utils::Result<std::string>(utils::Error("the file changed while it was edited"));
                return std::move(*edited);
            });
        }
    }
    return rewrite(path, [&tags](Exiv2::Image& image) {
        Exiv2::ExifData exif = image.exifData();
        Intent intent = apply_tags(exif, tags);
        image.setExifData(exif);
        return intent;
    });
}

utils::Result<void> clear_exif_tags(const fs::path& path) {
    return rewrite(path, [](Exiv2::Image& image) {
        // How the photo looks stays: its orientation and its colour space (the tag and the
        // interoperability index that name Adobe RGB); the ICC profile, XMP, IPTC and comment
        // are not EXIF and are not touched.
        Intent intent{
            {"Exif.Image.Orientation", "Exif.Photo.ColorSpace", "Exif.Iop.InteroperabilityIndex"},
            true};
        Exiv2::ExifData kept;
        for (const Exiv2::Exifdatum& datum : image.exifData()) {
            if (intent.keys.contains(datum.key())) kept.add(datum);
        }
        image.setExifData(kept);
        return intent;
    });
}

bool remove_edit_leftover(const fs::path& path) {
    if (!utils::dir::walker::is_edit_leftover(path.filename().native())) return false;
    if (live_temps().contains(path.string())) return false;
    return ::unlink(path.c_str()) == 0;
}

utils::Result<std::string> content_hash(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno_error("open");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_error("stat");
    const auto size = static_cast<std::uint64_t>(st.st_size);

    std::array<std::uint8_t, 8> size_bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        size_bytes[7 - i] = static_cast<std::uint8_t>((size >> (8 * i)) & 0xFF);
    }
    std::uint64_t h = t1ha::t1ha0(size_bytes.data(), size_bytes.size(), HASH_SEED);
    if (size <= WHOLE_CONTENT_LIMIT) {
        std::vector<std::uint8_t> content(size);
        auto n = read_at(fd.get(), content, 0);
        if (!n) return std::move(n).error();
        h = t1ha::t1ha0(content.data(), *n, h);
    } else {
        // Both chunks are hashed whole, zero-filled past a short read.
        for (const std::uint64_t offset : {std::uint64_t{0}, size - CHUNK_SIZE}) {
            std::vector<std::uint8_t> chunk(CHUNK_SIZE, 0);
            auto n = read_at(fd.get(), chunk, offset);
            if (!n) return std::move(n).error();
            h = t1ha::t1ha0(chunk.data(), chunk.size(), h);
        }
    }
    return utils::hash::to_hex(h);
}

}  // namespace tesvani::database::items::images
