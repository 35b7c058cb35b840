#include "image_meta/metadata.h"

#include "image_meta/exif.h"
#include "image_meta/text.h"
#include "image_meta/timeparser.h"
#include "image_ops/decode.h"
#include "image_raw/libraw.h"
#include "utils/hash.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <rgeo/rgeo.h>
#include <sys/stat.h>
#include <t1ha/t1ha.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace tesvani::image_meta {
namespace {

namespace chr = std::chrono;

constexpr std::uint64_t WHOLE_FILE_LIMIT = 262144;
constexpr std::size_t BLOCK = 131072;
constexpr std::size_t SNIFF = 4096;
constexpr std::uint64_t HASH_SEED = 42;
constexpr std::uint16_t CHINA = 156;
constexpr int EARLIEST_YEAR = 1981;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

utils::Error os_error(int code) { return utils::Error(fmt::format("{} (os error {})", std::strerror(code), code)); }

// Reads exactly `size` bytes unless the file ends first; a read error is an error.
utils::Result<std::size_t> read_some(std::FILE* file, std::uint8_t* out, std::size_t size) {
    const std::size_t n = std::fread(out, 1, size, file);
    if (n < size && std::ferror(file)) return os_error(errno ? errno : EIO);
    return n;
}

utils::Result<void> rewind_file(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_SET) != 0) return os_error(errno);
    return utils::ok();
}

// Header dimensions, else the rendered size of camera raw bytes.
std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions(const std::filesystem::path& path, std::FILE* file,
                                                                  utils::Result<void>& io) {
    std::vector<std::uint8_t> head(SNIFF);
    auto got = read_some(file, head.data(), head.size());
    if (got) {
        head.resize(*got);
        if (auto size = image_ops::read_dimensions(path, head)) return *size;
    }
    if (auto r = rewind_file(file); !r) {
        io = std::move(r);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> chunk;
    for (;;) {
        auto n = read_some(file, chunk.data(), chunk.size());
        if (!n) return std::nullopt;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        if (*n < chunk.size()) break;
    }
    if (!rewind_file(file)) return std::nullopt;
    auto raw = image_raw::libraw::raw_rgb8(bytes);
    if (!raw) return std::nullopt;
    const unsigned __int128 needed = static_cast<unsigned __int128>(raw->width) * raw->height * 3u;
    if (raw->pixels.size() < needed) return std::nullopt;
    return std::pair{raw->width, raw->height};
}

utils::Result<std::string> content_hash(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return os_error(errno);
    const long end = std::ftell(file);
    if (end < 0) return os_error(errno);
    if (auto r = rewind_file(file); !r) return std::move(r).error();
    const auto length = static_cast<std::uint64_t>(end);
    std::array<std::uint8_t, 8> be{};
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    const std::uint64_t seed0 = t1ha::t1ha1_le(be.data(), be.size(), HASH_SEED);
    std::uint64_t hash;
    if (length <= WHOLE_FILE_LIMIT) {
        std::vector<std::uint8_t> all(static_cast<std::size_t>(length));
        auto n = read_some(file, all.data(), all.size());
        if (!n) return std::move(n).error();
        all.resize(*n);
        hash = t1ha::t1ha1_le(all.data(), all.size(), seed0);
    } else {
        std::vector<std::uint8_t> block(BLOCK, 0);
        auto head = read_some(file, block.data(), BLOCK);
        if (!head) return std::move(head).error();
        const std::uint64_t h1 = t1ha::t1ha1_le(block.data(), BLOCK, seed0);
        if (std::fseek(file, -static_cast<long>(BLOCK), SEEK_END) != 0) return os_error(errno);
        auto tail = read_some(file, block.data(), BLOCK);
        if (!tail) return std::move(tail).error();
        hash = t1ha::t1ha1_le(block.data(), BLOCK, h1);
    }
    return utils::hash::to_hex(hash);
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

// "n/d", reduced to "1/(d/n)" when n divides d.
std::optional<std::string> exposure_text(const exif::Field* field) {
    if (!field || field->kind != exif::ValueKind::Rational || field->rationals.empty()) return std::nullopt;
    const auto [n, d] = field->rationals.front();
    if (n == 0) return std::nullopt;
    if (d % n != 0) return fmt::format("{}/{}", n, d);
    return fmt::format("1/{}", d / n);
}

std::optional<double> rational_value(const exif::Field* field) {
    if (!field) return std::nullopt;
    if (field->kind != exif::ValueKind::Rational) return 0.0;
    if (field->rationals.empty()) return std::nullopt;
    const auto [n, d] = field->rationals.front();
    return static_cast<double>(n) / static_cast<double>(d);
}

}  // namespace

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
    return DateTime{chr::sys_seconds(chr::seconds(earliest.value_or(0))), 0, 0};
}

utils::Result<Metadata> get_metadata(const std::filesystem::path& path) {
    Metadata meta;
    meta.name = text::to_utf8_lossy(path.filename().string());
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return os_error(errno);
    meta.size = static_cast<std::uint64_t>(status.st_size);
    File file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return os_error(errno);
    std::setvbuf(file.get(), nullptr, _IOFBF, 8192);

    utils::Result<void> io = utils::ok();
    if (const auto size = dimensions(path, file.get(), io)) {
        meta.width = size->first;
        meta.height = size->second;
    }
    if (!io) return std::move(io).error();

    auto hash = content_hash(file.get());
    if (!hash) return std::move(hash).error();
    meta.hash = std::move(*hash);

    const auto reader = rewind_file(file.get()) ? exif::ExifReader::from_file(path.string()) : std::nullopt;
    if (!reader) {
        meta.date_time = date_from_rule(meta.name, path);
        return meta;
    }
    ExifData& data = meta.exif;
    if (const auto position = reader->gps_lat_lon()) {
        GPS gps{std::nullopt, position->first, position->second};
        if (const auto found = rgeo::search(static_cast<float>(position->first), static_cast<float>(position->second))) {
            const rgeo::record::Location& place = found->second;
            const std::string& full = place.full_name();
            const std::string country = place.country_id == CHINA ? std::string() : place.country;
            gps.location = country.empty() ? full : country + "," + full;
        }
        data.gps = std::move(gps);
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
    meta.date_time = data.datetime_original ? data.datetime_original : date_from_rule(meta.name, path);
    data.windows = reader->windows_meta();
    data.focal_length = rational_value(reader->field(exif::Context::Exif, 37386));
    data.f_number = rational_value(reader->field(exif::Context::Exif, 33437));
    if (const exif::Field* iso = reader->field(exif::Context::Exif, 34855)) data.iso = exif::first_uint(*iso);
    data.description = reader->description();
    return meta;
}

}  // namespace tesvani::image_meta
