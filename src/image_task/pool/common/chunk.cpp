/*
 * Turns a chunk of file paths into image rows. Reader threads take the paths one at a time and
 * test each against the cache of known files, first by a hash of path, size and times, then by
 * content. A file that is not known is matched to an analysed row by that hash, or else read for
 * its metadata. Once the readers have joined, the calling thread writes the records, marks the
 * matched rows as processed, hands the record paths over for thumbnails and returns them for
 * analysis. The readers share an index, result slots and one read-only pool.
 */
#include "image_task/pool/common/chunk.h"

#include "database/connection.h"
#include "database/database.h"
#include "database/items/images_meta.h"
#include "image_meta/exif_data.h"
#include "image_meta/metadata.h"
#include "image_raw/image_raw.h"
#include "image_raw/libraw.h"
#include "image_task/event.h"
#include "image_task/pool/analysed.h"
#include "image_task/pool/common/preprocessing.h"
#include "image_task/pool/common/thumbnails.h"
#include "image_task/status.h"
#include "utils/hash.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace tesvani::image_task::pool::common::preprocessing {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::common::preprocessing";

using database::items::images::Image;

// One text form for the metadata hash, the cache lookup and the stored path and folder; if one of
// them built its text differently, unchanged files would no longer match. The file itself is
// opened by its native path, not by this text.
std::string path_text(const std::filesystem::path& path) { return utils::text::lossy_utf8(path.generic_string()); }

// The extension as the walk reads it: after the last dot, not a leading one.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    // ".jpg" has no extension, "a.tar.gz" has "gz", and a name ending in a dot has an empty
    // extension rather than none.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!utils::text::is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

std::optional<database::entity::DateTime> to_entity(const std::optional<image_meta::DateTime>& taken) {
    if (!taken) return std::nullopt;
    // The entity takes its offset in whole minutes: 19800 seconds become 330.
    return database::entity::DateTime::from(taken->utc, static_cast<std::int32_t>(taken->nanoseconds),
                                            taken->offset_seconds / 60);
}

// Decides whether build_record stores the EXIF data as JSON; with none of these fields set the
// record's exif stays unset.
bool has_any_field(const image_meta::ExifData& exif) {
    return exif.focal_length || exif.f_number || exif.make || exif.model || exif.description ||
           exif.exposure_time || exif.gps || exif.windows || exif.iso || exif.datetime_original;
}

// What the chunk does with one file: nothing (known or unreadable), mark the analysed row found
// by its metadata hash as processed, or write its record.
struct Found {
    // The content hash of the analysed row, later given to update_processed. When it is set,
    // `record` stays empty.
    std::optional<std::string> rematched;
    std::optional<Image> record;
};

}  // namespace

// Takes the size and all the times from one statx call, so that the hash and the change time
// describe the same moment. An absolute `name` makes `folder` irrelevant.
utils::Result<FileStamp> get_file_stamp_at(int folder, const char* name, std::string_view text) {
    struct statx st {};
    if (::statx(folder, name, 0, STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_CTIME, &st) != 0) {
        return utils::Error(std::error_code(errno, std::generic_category()).message());
    }
    // The kernel reports in stx_mask which fields it filled in; a time it did not supply counts as
    // 0 instead of whatever the field holds.
    const std::int64_t created = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : 0;
    const std::int64_t modified = (st.stx_mask & STATX_MTIME) ? st.stx_mtime.tv_sec : 0;
    // "/p/a.jpg" with 2048 bytes, no creation time and a modification time of 1700000000 is hashed
    // as "/p/a.jpg,2048, 0,1700000000". The space after the second comma is part of the text:
    // changing the format would make every stored hash miss. Times before 1970 count as 0.
    FileStamp out;
    // Times since 1970, not ages: an unchanged file keeps its hash from one pass to the next.
    out.meta_hash = database::items::images::meta_hash_of_text(
        fmt::format("{},{}, {},{}", text, st.stx_size, std::max<std::int64_t>(created, 0),
                    std::max<std::int64_t>(modified, 0)));
    // The change time stays out of the hash and travels beside it, since a mere change of
    // permissions moves it too. A double still resolves today's times to well under a microsecond.
    if (st.stx_mask & STATX_CTIME) {
        out.changed = static_cast<double>(st.stx_ctime.tv_sec) + static_cast<double>(st.stx_ctime.tv_nsec) * 1e-9;
    }
    return out;
}

utils::Result<std::string> get_meta_hash_at(int folder, const char* name, std::string_view text) {
    auto stamp = get_file_stamp_at(folder, name, text);
    if (!stamp) return std::move(stamp).error();
    return std::move(stamp->meta_hash);
}

utils::Result<std::string> get_meta_hash(const std::filesystem::path& path) {
    return get_meta_hash_at(AT_FDCWD, path.c_str(), path_text(path));
}

// Goes from cheap to costly: one status call and a cache lookup first, and the file's content only
// when its path is cached under another metadata hash.
utils::Result<Indexed> is_indexed(const std::filesystem::path& path) {
    auto stamp = get_file_stamp_at(AT_FDCWD, path.c_str(), path_text(path));
    if (!stamp) return std::move(stamp).error();
    Indexed out{false, std::move(stamp->meta_hash)};
    switch (meta_hash_state(out.meta_hash, stamp->changed)) {
        case MetaHashState::Known: out.known = true; return out;
        // Read again: the sampled content hash may not cover what changed.
        case MetaHashState::Rewritten: out.rewritten = true; return out;
        case MetaHashState::Unknown: break;
    }
    // A path with no analysed row cannot be known by its content, so its file is not read here.
    const auto cached = cached_file_hash(path_text(path));
    if (!cached) return out;
    auto content = utils::hash::quick_content_hash(path);
    // Content that cannot be read leaves the file not known, so the caller goes on to read it and
    // reports the failure there.
    if (!content) return out;
    // A file that was only touched has a new metadata hash but the same content, and counts as
    // known.
    out.known = *content == *cached;
    return out;
}

std::optional<Image> get_image_by_meta_hash(const database::Connection& read_only, const std::string& meta_hash,
                                            const std::string& analysed) {
    // read_file passes an empty hash when the file's status could not be read; such a hash
    // identifies no row.
    if (utils::text::trim(meta_hash).empty()) return std::nullopt;
    auto lease = read_only.acquire();
    if (!lease) return std::nullopt;
    // Only the hash is bound as a parameter. `analysed` becomes part of the statement, so it must
    // be SQL made by analysed::condition, not text from outside.
    auto rows = database::items::images::find_rows(
        *lease, " WHERE meta_hash = ? AND " + analysed + " LIMIT 1", {meta_hash});
    if (!rows || rows->empty()) return std::nullopt;
    auto& row = rows->front();
    if (!row.meta_hash || utils::text::trim(*row.meta_hash).empty()) return std::nullopt;
    return Image::from_model(std::move(row));
}

std::string mime_of(std::string_view extension) {
    // Built once on first use and only read afterwards, so the reader threads can share it. The
    // keys must be lower case, as the lookup lowers its argument first.
    static const std::map<std::string, std::string, std::less<>> TABLE = {
        {"3fr", "image/x-hasselblad-3fr"},
        {"ari", "image/x-arriflex-ari"},
        {"arw", "image/x-sony-arw"},
        {"avif", "image/avif"},
        {"bmp", "image/bmp"},
        {"cr2", "image/x-canon-cr2"},
        {"cr3", "image/x-canon-cr3"},
        {"crw", "image/x-canon-crw"},
        {"dcr", "image/x-kodak-dcr"},
        {"dcs", "image/x-kodak-dcs"},
        {"dds", "image/vnd.ms-dds"},
        {"dng", "image/x-adobe-dng"},
        {"erf", "image/x-epson-erf"},
        {"exr", "image/x-exr"},
        {"gif", "image/gif"},
        {"heic", "image/heic"},
        {"heif", "image/heif"},
        {"ico", "image/x-icon"},
        {"iiq", "image/x-phaseone-iiq"},
        {"jfif", "image/jpeg"},
        {"jp2", "image/jp2"},
        {"jpe", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"jxl", "image/jxl"},
        {"kdc", "image/x-kodak-kdc"},
        {"mef", "image/x-mamiya-mef"},
        {"mos", "image/x-leaf-mos"},
        {"mrw", "image/x-minolta-mrw"},
        {"nef", "image/x-nikon-nef"},
        {"nrw", "image/x-nikon-nrw"},
        {"orf", "image/x-olympus-orf"},
        {"pef", "image/x-pentax-pef"},
        {"png", "image/png"},
        {"qoi", "image/qoi"},
        {"raf", "image/x-fuji-raf"},
        {"rw2", "image/x-panasonic-rw2"},
        {"sr2", "image/x-sony-sr2"},
        {"srf", "image/x-sony-srf"},
        {"srw", "image/x-samsung-srw"},
        {"svg", "image/svg+xml"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"webp", "image/webp"},
    };
    std::string lower(extension);
    // std::tolower is undefined for negative values other than EOF, and a plain char can be
    // negative for non-ASCII bytes; hence the unsigned char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = TABLE.find(lower);
    return it == TABLE.end() ? "application/octet-stream" : it->second;
}

// Checks run before the record is filled in: parent folder, metadata, then picture size. Each
// failing check returns none, and the files dropped for their metadata or size are also counted in
// the status.
std::optional<Image> build_record(const std::filesystem::path& path, const std::string& meta_hash,
                                  std::uint32_t image_size_min) {
    Image image;
    image.path = path_text(path);
    // "unknown" is not in the table, so a file without an extension gets
    // "application/octet-stream".
    image.mime = mime_of(extension_of(path).value_or("unknown"));
    // A bare name such as "photo.jpg" has no parent path, and the record needs a folder.
    if (!path.has_parent_path()) {
        utils::log::error(LOG_TARGET, "read_image读取失败: {}: 无法获取父目录", image.path);
        return std::nullopt;
    }
    image.folder = path_text(path.parent_path());
    auto meta = image_meta::get_metadata(path);
    if (!meta) {
        utils::log::warn(LOG_TARGET, "skipped {}: {}", image.path, meta.error().describe());
        status::skip_file();
        return std::nullopt;
    }
    auto width = meta->width;
    auto height = meta->height;
    // For a RAW file the size LibRaw reports replaces the one from the metadata; when LibRaw
    // cannot tell, the metadata's size stays.
    if (image_raw::is_raw(path)) {
        if (auto raw = image_raw::libraw::raw_size(path); raw) {
            width = raw->first;
            height = raw->second;
        }
    }
    if (!width || !height) {
        utils::log::warn(LOG_TARGET, "skipped {}: its picture size cannot be read (not a picture, or damaged)",
                         image.path);
        status::skip_file();
        return std::nullopt;
    }
    // With a minimum of 500, a picture of 800 x 250 is kept, while 800 x 249 and 499 x 499 are
    // passed over. The half is an integer division, so a minimum of 501 also asks for 250 across.
    if (std::max(*width, *height) < image_size_min || std::min(*width, *height) < image_size_min / 2) {
        utils::log::info(LOG_TARGET, "passed over {}: {} x {} is below the minimum size ({} px, half of it across)",
                         image.path, *width, *height, image_size_min);
        status::pass_over(status::PassedOver::Small);
        return std::nullopt;
    }

    image.name = meta->name;
    image.size = static_cast<std::int64_t>(meta->size);
    // The record holds signed 32-bit sizes; without the cap a larger value would turn negative.
    image.width = static_cast<std::int32_t>(std::min<std::uint32_t>(*width, INT32_MAX));
    image.height = static_cast<std::int32_t>(std::min<std::uint32_t>(*height, INT32_MAX));
    image.file_hash = meta->hash;
    // An empty hash is left unset, so that files whose status could not be read do not all share
    // one value.
    if (!meta_hash.empty()) image.meta_hash = meta_hash;
    image.date_time = to_entity(meta->date_time);
    const auto& exif = meta->exif;
    image.description = exif.description;
    if (exif.windows) {
        if (exif.windows->rating) image.rating = static_cast<std::int32_t>(*exif.windows->rating);
        image.keywords = exif.windows->keywords;
    }
    image.camera = exif.camera;
    if (exif.gps) {
        auto latitude = database::entity::Decimal::from_double(exif.gps->latitude);
        auto longitude = database::entity::Decimal::from_double(exif.gps->longitude);
        // Coordinates and place name are stored together or not at all: if either number has no
        // decimal form, all three stay unset.
        if (latitude && longitude) {
            image.latitude = latitude;
            image.longitude = longitude;
            image.location = exif.gps->location;
        }
    }
    if (has_any_field(exif)) {
        // EXIF data that cannot be turned into JSON does not cost the file its record; only this
        // field stays unset.
        if (auto json = image_meta::to_json(exif); json) image.exif = database::entity::Json::of(*json);
    }
    return image;
}

namespace {

// The chunk's read-only pool, opened by the first file that is not known: a chunk of unchanged
// files never opens one.
class LazyReadOnly {
public:
    // Called by several readers at once: call_once lets one of them open the pool while the others
    // wait. A failed open is kept and not tried again, so the rest of the chunk gets null and
    // skips the row lookup.
    const database::Connection* get() {
        std::call_once(once_, [this] { pool_ = database::readonly(); });
        return pool_ && *pool_ ? &**pool_ : nullptr;
    }
    // Does nothing when no file needed the pool. Call it only after the readers have joined, as
    // they use the pool without a lock.
    void close() {
        if (pool_ && *pool_) (void)(*pool_)->close();
    }

private:
    std::once_flag once_;
    std::optional<utils::Result<database::Connection>> pool_;
};

Found read_file(const std::string& text, LazyReadOnly& read_only, const std::string& analysed,
                std::uint32_t image_size_min) {
    const std::filesystem::path path(text);
    auto indexed = is_indexed(path);
    // A failed status call becomes "not known" with an empty hash, and build_record then decides
    // what happens to the file.
    Indexed state = indexed ? std::move(*indexed) : Indexed{};
    if (state.known) return {};
    // A rewritten file still has the hash of its old row, so a lookup would bring back the
    // analysis of the former content. It goes straight to build_record instead.
    if (const auto* pool = read_only.get(); pool && !state.rewritten) {
        if (auto row = get_image_by_meta_hash(*pool, state.meta_hash, analysed)) return {row->file_hash, {}};
    }
    return {{}, build_record(path, state.meta_hash, image_size_min)};
}

}  // namespace

std::vector<FileImage> process_chunk(const std::vector<std::string>& paths, std::uint32_t image_size_min,
                                     std::size_t readers, std::stop_token stop,
                                     std::shared_ptr<thumbnails::Pending> pending) {
    if (!pending) pending = thumbnails::pending();
    event::ExtractEvent::working().at(event::Stage::Scanning).send();
    LazyReadOnly read_only;
    // Built once, so that all the readers look rows up by the same condition.
    const auto analysed_now = analysed::condition_now();
    // Each file's outcome lands in its own slot, so the rows keep the order of the walk whatever
    // reader took them.
    std::vector<Found> found(paths.size());
    std::atomic<std::size_t> next = 0;
    auto read = [&] {
        // The atomic increment gives out each index once, so no two readers write the same slot,
        // and a reader held up by a large file simply takes fewer paths.
        for (std::size_t i = next++; i < paths.size(); i = next++) {
            found[i] = read_file(paths[i], read_only, analysed_now, image_size_min);
        }
    };
    // The calling thread reads too: 4 readers mean 3 helpers, while 0 or 1 mean none. The vector
    // has its full size before the helpers start, because each keeps a reference to its slot.
    std::vector<std::exception_ptr> failures(std::max<std::size_t>(readers, 1) - 1);
    {
        // The jthreads join at the end of this block, also when the calling thread's own read()
        // throws. Past it, `found` and `failures` are complete and belong to one thread.
        std::vector<std::jthread> helpers;
        for (auto& failure : failures) {
            helpers.emplace_back([&read, &failure] {
                // An exception that left the thread function would end the whole process, so it is
                // kept and thrown again after the join.
                try {
                    read();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        }
        read();
    }
    // Comes before the writes: a chunk whose reading threw stores no rows.
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    std::vector<std::string> rematched;
    std::vector<Image> records;
    for (auto& file : found) {
        if (file.rematched) rematched.push_back(std::move(*file.rematched));
        if (file.record) records.push_back(std::move(*file.record));
    }
    read_only.close();

    if (auto conn = database::writeable(); conn) {
        if (auto written = Image::upserts(*conn, records, analysed::condition_now); !written) {
            utils::log::error(LOG_TARGET, "数据插入失败：{}", written.error().describe());
        }
        if (!rematched.empty()) {
            // Copies of one picture share a content hash. std::unique drops only neighbouring
            // equals, hence the sort: A, B, A becomes A, A, B and then A, B.
            std::sort(rematched.begin(), rematched.end());
            rematched.erase(std::unique(rematched.begin(), rematched.end()), rematched.end());
            (void)Image::update_processed(std::move(rematched), *conn);
        }
    }
    event::ExtractEvent::working().at(event::Stage::Thumbnails).send();

    std::vector<FileImage> out;
    std::vector<std::string> written;
    out.reserve(records.size());
    written.reserve(records.size());
    // Only files with a new record go on to thumbnails and analysis; known and rematched files
    // already have their results.
    for (const auto& record : records) {
        out.push_back(FileImage{record.path, record.file_hash});
        written.push_back(record.path);
    }
    // Before the chunk's photos can reach a model step: the library shows them at once, after
    // the rows of the chunks still queued.
    pending->written(std::move(written), stop);
    return out;
}

}  // namespace tesvani::image_task::pool::common::preprocessing
