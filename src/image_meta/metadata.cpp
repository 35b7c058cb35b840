#include "image_meta/metadata.h"

#include "image_meta/exif.h"
#include "image_meta/text.h"
#include "image_meta/timeparser.h"
#include "image_ops/decode.h"
#include "image_ops/header_size.h"
#include "image_raw/libraw.h"
#include "utils/block_file.h"
#include "utils/hash.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <rgeo/rgeo.h>
#include <sys/stat.h>
#include <t1ha/t1ha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

namespace tesvani::image_meta {
namespace {

namespace chr = std::chrono;

constexpr std::uint64_t WHOLE_FILE_LIMIT = utils::hash::WHOLE_CONTENT_LIMIT;
constexpr std::size_t BLOCK = utils::hash::CHUNK_SIZE;
constexpr std::uint64_t HASH_SEED = 42;
constexpr std::uint16_t CHINA = 156;
constexpr int EARLIEST_YEAR = 1981;

// The blocks a file's hash reads, kept per thread so that no call allocates them anew; the
// EXIF and size readers take their bytes from them too.
struct Blocks {
    std::vector<std::uint8_t> head = std::vector<std::uint8_t>(WHOLE_FILE_LIMIT);
    std::vector<std::uint8_t> tail = std::vector<std::uint8_t>(BLOCK);
};

// Reads the head and tail blocks (or the whole of a small file) and hashes them: the length
// seeds the hash, then the whole content or the two 128 KiB blocks follow.
utils::Result<std::string> read_and_hash(utils::BlockFile& file, Blocks& blocks) {
    const std::uint64_t length = file.length();
    std::array<std::uint8_t, 8> be{};
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    const std::uint64_t seed0 = t1ha::t1ha1_le(be.data(), be.size(), HASH_SEED);
    std::uint64_t hash;
    if (length <= WHOLE_FILE_LIMIT) {
        auto n = file.read_block(0, std::span(blocks.head).first(static_cast<std::size_t>(length)));
        if (!n) return std::move(n).error();
        hash = t1ha::t1ha1_le(blocks.head.data(), *n, seed0);
    } else {
        const std::span<std::uint8_t> head = std::span(blocks.head).first(BLOCK);
        auto got = file.read_block(0, head);
        if (!got) return std::move(got).error();
        // A file that shrank since it was opened: the block is hashed whole, zeros after the end.
        std::fill(head.begin() + static_cast<std::ptrdiff_t>(*got), head.end(), 0);
        const std::uint64_t h1 = t1ha::t1ha1_le(head.data(), BLOCK, seed0);
        auto at = file.offset_from_end(BLOCK);
        if (!at) return std::move(at).error();
        auto tail = file.read_block(*at, blocks.tail);
        if (!tail) return std::move(tail).error();
        // A short tail read leaves the head's bytes behind it, as one shared buffer would.
        std::copy(head.begin() + static_cast<std::ptrdiff_t>(*tail), head.end(),
                  blocks.tail.begin() + static_cast<std::ptrdiff_t>(*tail));
        hash = t1ha::t1ha1_le(blocks.tail.data(), BLOCK, h1);
    }
    return utils::hash::to_hex(hash);
}

// Header dimensions, else the rendered size of a camera raw file.
std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions(const std::filesystem::path& path,
                                                                  const utils::BlockFile& file) {
    if (auto size = image_ops::read_header_size(path, file)) return *size;
    auto raw = image_raw::libraw::raw_size(path);
    if (!raw) return std::nullopt;
    return *raw;
}

std::optional<DateTime> date_from_rule(const std::string& name, const std::filesystem::path& path) {
    const auto now = chr::system_clock::now();
    if (auto from_name = timeparser::try_get_time_inline(name)) {
        const chr::sys_seconds local = from_name->utc + chr::seconds(from_name->offset_seconds);
        const chr::year_month_day ymd{chr::floor<chr::days>(local)};
        if (static_cast<int>(ymd.year()) >= EARLIEST_YEAR && from_name->utc < now) return *from_name;
    }
    return get_date_time(path);
}

// As photographers write it: "1/96" below a quarter second, else seconds with at most one
// decimal ("0.3", "2", "1.5"); "1/0" for a zero denominator.
std::optional<std::string> exposure_text(const exif::Field* field) {
    if (!field || field->kind != exif::ValueKind::Rational || field->rationals.empty()) return std::nullopt;
    const auto [n, d] = field->rationals.front();
    if (n == 0) return std::nullopt;
    if (d == 0) return std::string("1/0");
    const double seconds = static_cast<double>(n) / static_cast<double>(d);
    if (seconds <= 0.25) return fmt::format("1/{}", static_cast<std::uint64_t>(std::llround(1.0 / seconds)));
    std::string text = fmt::format("{:.1f}", seconds);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

std::optional<double> rational_value(const exif::Field* field) {
    if (!field) return std::nullopt;
    if (field->kind != exif::ValueKind::Rational) return 0.0;
    if (field->rationals.empty()) return std::nullopt;
    const auto [n, d] = field->rationals.front();
    return static_cast<double>(n) / static_cast<double>(d);
}

}  // namespace

std::optional<std::string> place_text(double latitude, double longitude) {
    const auto found = rgeo::built_in_index().match(static_cast<float>(latitude), static_cast<float>(longitude));
    if (!found) return std::nullopt;
    const rgeo::record::Place& place = *found->chain[0];
    const std::string* country =
        place.country_id == CHINA ? nullptr : rgeo::country_name_zh(rgeo::built_in(), place.country_id);
    std::string text;
    text.reserve(96);
    if (country && !country->empty()) {
        text += *country;
        text += ',';
    }
    rgeo::append_full_name(*found, text);
    return text;
}

std::optional<DateTime> get_date_time(const std::filesystem::path& path) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &info) != 0) return std::nullopt;
    std::optional<std::int64_t> earliest;
    const auto consider = [&](bool known, std::int64_t seconds) {
        if (!known || seconds < 0) return;
        if (!earliest || seconds < *earliest) earliest = seconds;
    };
    consider((info.stx_mask & STATX_MTIME) != 0, info.stx_mtime.tv_sec);
    consider((info.stx_mask & STATX_BTIME) != 0, info.stx_btime.tv_sec);
    // At the local offset, so that its date and clock are those the user's machine showed.
    return in_zone(chr::sys_seconds(chr::seconds(earliest.value_or(0))));
}

utils::Result<Metadata> get_metadata(const std::filesystem::path& path) {
    Metadata meta;
    meta.name = text::to_utf8_lossy(path.filename().string());
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return utils::os_error(errno);
    meta.size = static_cast<std::uint64_t>(status.st_size);
    auto file = utils::BlockFile::open(path);
    if (!file) return std::move(file).error();

    thread_local Blocks blocks;
    auto hash = read_and_hash(*file, blocks);
    if (!hash) return std::move(hash).error();
    meta.hash = std::move(*hash);

    if (const auto size = dimensions(path, *file)) {
        meta.width = size->first;
        meta.height = size->second;
    }

    auto reader = exif::ExifReader::from_block_file(*file, path.string());
    const std::span<const std::uint8_t> head =
        std::span(blocks.head).first(static_cast<std::size_t>(std::min<std::uint64_t>(meta.size, 32)));
    const bool heif = image_ops::guess_format(head) == image_ops::ImageFormat::Heif;
    // The HEIF decoder finds the EXIF item of files whose item table the EXIF reader cannot follow.
    if (heif && (!reader || reader->fields().empty())) {
        if (const auto block = image_ops::heif_exif(path)) {
            const std::string shown = path.string();
            const exif::WarningSubject subject(shown);
            if (auto from_item = exif::ExifReader::from_bytes(*block)) {
                reader = exif::ExifReader(from_item->fields(), reader ? reader->xmp_date_time() : std::nullopt);
            }
        }
    }
    if (!reader) {
        meta.date_time = date_from_rule(meta.name, path);
        return meta;
    }
    // Orientations 5 to 8 store the picture on its side: the size is the one shown. The HEIF
    // decoder gives the shown size already, and turns by the container, not by this tag.
    const auto orientation = reader->orientation();
    if (meta.width && meta.height && orientation && *orientation >= 5 && *orientation <= 8 && !heif) {
        std::swap(*meta.width, *meta.height);
    }
    ExifData& data = meta.exif;
    if (const auto position = reader->gps_lat_lon()) {
        data.gps = GPS{place_text(position->first, position->second), position->first, position->second};
    }
    data.make = reader->make();
    data.model = reader->model();
    if (data.make && data.model) {
        data.camera = *data.make + " " + *data.model;
    } else if (data.make || data.model) {
        data.camera = data.make ? data.make : data.model;
    }
    data.exposure_time = exposure_text(reader->field(exif::Context::Exif, 33434));
    data.datetime_original = reader->date_time();
    // Scans and edited exports may carry their date only in XMP, which beats a copy's file time.
    meta.date_time = data.datetime_original ? data.datetime_original
                     : reader->xmp_date_time() ? reader->xmp_date_time()
                                               : date_from_rule(meta.name, path);
    data.windows = reader->windows_meta();
    data.focal_length = rational_value(reader->field(exif::Context::Exif, 37386));
    data.f_number = rational_value(reader->field(exif::Context::Exif, 33437));
    if (const exif::Field* iso = reader->field(exif::Context::Exif, 34855)) data.iso = exif::first_uint(*iso);
    data.description = reader->description();
    // Cameras fill unused texts with blanks: such a description says nothing.
    if (data.description && data.description->empty()) data.description.reset();
    return meta;
}

}  // namespace tesvani::image_meta
