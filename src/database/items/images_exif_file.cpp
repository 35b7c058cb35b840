#include "database/items/images_exif_file.h"

#include "image_meta/write.h"
#include "utils/hash.h"

#include <exiv2/exiv2.hpp>
#include <fmt/core.h>
#include <t1ha/t1ha.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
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

// A temporary file beside the target that is removed unless it was renamed over the target.
class TempSibling {
public:
    ~TempSibling() {
        if (!path_.empty()) ::unlink(path_.c_str());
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
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno_error("set permissions");
        return copy_fd(in.get(), out.get(), "write temporary file");
    }

    // Puts the rewritten content in the place of `target`, whose status is `st`. A file with
    // one name, which we can give its owner, is replaced in one rename: readers see the old or
    // the new file. A file with more names (hard links), or one we cannot give its owner back,
    // is rewritten in place so that every name and the owner stay; the complete copy stays
    // beside it until that is done.
    utils::Result<void> replace(const fs::path& target, const struct stat& st) {
        Fd temp(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (temp.get() < 0) return errno_error("open temporary file");
        if (::fsync(temp.get()) != 0) return errno_error("flush temporary file");
        bool in_place = st.st_nlink > 1;
        if (!in_place && ::fchown(temp.get(), st.st_uid, st.st_gid) != 0) in_place = true;
        if (in_place) {
            Fd out(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
            if (out.get() < 0) return errno_error("open for writing");
            if (auto r = copy_fd(temp.get(), out.get(), "write file"); !r) return r;
            const off_t size = ::lseek(temp.get(), 0, SEEK_CUR);
            if (size < 0 || ::ftruncate(out.get(), size) != 0) return errno_error("set file size");
            if (::fsync(out.get()) != 0) return errno_error("flush file");
            return utils::ok();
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

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

utils::Error exiv2_error(const Exiv2::AnyError& e) { return utils::Error(e.what()); }

void put_ascii(Exiv2::ExifData& exif, const char* key, const std::string& text) {
    Exiv2::AsciiValue value(text);
    exif[key].setValue(&value);
}

// Replaces the tag of this number in IFD0 by raw little-endian bytes.
void put_bytes(Exiv2::ExifData& exif, std::uint16_t tag, const std::vector<std::uint8_t>& bytes) {
    const Exiv2::ExifKey key(tag, "Image");
    if (auto it = exif.findKey(key); it != exif.end()) exif.erase(it);
    Exiv2::DataValue value(Exiv2::unsignedByte);
    value.read(bytes.data(), static_cast<long>(bytes.size()), Exiv2::littleEndian);
    exif.add(key, &value);
}

void put_gps(Exiv2::ExifData& exif, const char* key, double coordinate) {
    Exiv2::URationalValue value;
    for (const Rational& r : gps_rationals(coordinate)) {
        value.value_.emplace_back(r.numerator, r.denominator);
    }
    exif[key].setValue(&value);
}

void apply_tags(Exiv2::ExifData& exif, const ExifTags& tags) {
    if (tags.description) put_ascii(exif, "Exif.Image.ImageDescription", *tags.description);
    if (tags.position) {
        put_gps(exif, "Exif.GPSInfo.GPSLatitude", tags.position->latitude);
        put_gps(exif, "Exif.GPSInfo.GPSLongitude", tags.position->longitude);
        put_ascii(exif, "Exif.GPSInfo.GPSLatitudeRef", tags.position->latitude < 0 ? "S" : "N");
        put_ascii(exif, "Exif.GPSInfo.GPSLongitudeRef", tags.position->longitude < 0 ? "W" : "E");
    }
    if (tags.datetime_original) put_ascii(exif, "Exif.Photo.DateTimeOriginal", *tags.datetime_original);
    if (tags.model) put_ascii(exif, "Exif.Image.Model", *tags.model);
    if (tags.make) put_ascii(exif, "Exif.Image.Make", *tags.make);
    if (tags.rating && *tags.rating <= 4) {
        put_bytes(exif, 0x4746, {static_cast<std::uint8_t>(*tags.rating)});
        put_bytes(exif, 0x4749, {rating_percent(*tags.rating)});
    }
    if (tags.title) put_bytes(exif, 0x9C9B, image_meta::write::string_to_utf16(*tags.title));
    if (tags.comment) put_bytes(exif, 0x9C9C, image_meta::write::string_to_utf16(*tags.comment));
    if (tags.author) put_bytes(exif, 0x9C9D, image_meta::write::string_to_utf16(*tags.author));
    if (tags.keywords) put_bytes(exif, 0x9C9E, image_meta::write::string_to_utf16(*tags.keywords));
    if (tags.subject) put_bytes(exif, 0x9C9F, image_meta::write::string_to_utf16(*tags.subject));
}

// Rewrites a temporary copy of the file with `edit` and renames it over the file; any failure
// leaves the file as it was.
template <typename Edit>
utils::Result<void> rewrite(const fs::path& path, Edit&& edit) {
    // Through a link the real file gets the tags; the link stays a link.
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return utils::Error(ec.message()).context("resolve");
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return errno_error("stat");
    if (!S_ISREG(st.st_mode)) return utils::Error("not a regular file");
    auto turn = file_turns().take(real, st);
    // Another writer may have replaced the file while we waited.
    if (::stat(real.c_str(), &st) != 0) return errno_error("stat");
    TempSibling temp;
    if (auto r = temp.copy_of(real, st); !r) return r;
    try {
        auto image = Exiv2::ImageFactory::open(temp.path());
        if (image.get() == nullptr) return utils::Error("cannot open image");
        if (auto r = edit(*image); !r) return r;
        image->writeMetadata();
    } catch (const Exiv2::AnyError& e) {
        return exiv2_error(e);
    } catch (const std::exception& e) {
        return utils::Error(e.what());
    }
    return temp.replace(real, st);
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
    static constexpr std::array<std::uint8_t, 5> percents{0, 25, 50, 75, 99};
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
    return rewrite(path, [&tags](Exiv2::Image& image) -> utils::Result<void> {
        // Starting from an empty set would wipe every tag the file had, so an unreadable file
        // is refused instead.
        try {
            image.readMetadata();
        } catch (const Exiv2::AnyError& e) {
            return exiv2_error(e).context("read existing metadata");
        }
        Exiv2::ExifData exif = image.exifData();
        apply_tags(exif, tags);
        image.setExifData(exif);
        return utils::ok();
    });
}

utils::Result<void> clear_exif_tags(const fs::path& path) {
    return rewrite(path, [](Exiv2::Image& image) -> utils::Result<void> {
        image.clearMetadata();
        return utils::ok();
    });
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
