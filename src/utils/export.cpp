#include "utils/export.h"

#include "image_ops/fmt/to_buff.h"
#include "image_ops/fmt/webp.h"
#include "image_ops/image.h"
#include "image_ops/open.h"
#include "image_ops/open_fit.h"
#include "image_ops/resize.h"
#include "image_ops/thread_memory.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>

namespace tesvani::utils::export_ {
namespace fs = std::filesystem;
namespace {

// An archive being written; discarded (nothing left on disk) unless `finish` succeeds.
class ZipArchive {
public:
    static Result<ZipArchive> create(const fs::path& path) {
        int code = 0;
        zip_t* handle = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (handle == nullptr) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            Error e(zip_error_strerror(&error));
            zip_error_fini(&error);
            return e.context(fmt::format("create {}", path.string()));
        }
        return ZipArchive(handle);
    }
    ZipArchive(ZipArchive&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), entries_(other.entries_), mtime_(other.mtime_) {}
    ~ZipArchive() {
        if (handle_ != nullptr) zip_discard(handle_);
    }

    //! Adds one entry holding the file at `path`, which must stay until `finish`. The file is
    //! read only while the archive is finished, one entry at a time, so memory stays flat
    //! whatever the export's size.
    Result<void> add(const std::string& entry, const fs::path& path) {
        zip_source_t* source = zip_source_file(handle_, path.c_str(), 0, -1);
        if (source == nullptr) return Error(zip_strerror(handle_)).context(fmt::format("add {}", entry));
        const auto index = zip_file_add(handle_, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return Error(zip_strerror(handle_)).context(fmt::format("add {}", entry));
        }
        zip_file_set_mtime(handle_, static_cast<zip_uint64_t>(index), mtime_, 0);
        ++entries_;
        return ok();
    }

    Result<void> finish(const fs::path& path) {
        if (zip_close(handle_) != 0) return Error(zip_strerror(handle_)).context("finish the archive");
        handle_ = nullptr;
        if (entries_ == 0) {
            // libzip writes no file for an archive without entries; the caller was promised one.
            static constexpr char EMPTY_ARCHIVE[22] = {'P', 'K', 5, 6};
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(EMPTY_ARCHIVE, sizeof EMPTY_ARCHIVE);
            if (!out) return Error(fmt::format("write {}", path.string())).context("finish the archive");
        }
        return ok();
    }

private:
    explicit ZipArchive(zip_t* handle) : handle_(handle), mtime_(std::time(nullptr)) {}
    zip_t* handle_;
    std::size_t entries_ = 0;
    std::time_t mtime_;  // one time for every entry, taken when the archive starts
};

// Whether the file is a regular file that can be opened for reading now.
bool is_readable_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    return in && fs::is_regular_file(path, ec);
}

// A hidden folder beside the archive for re-encoded pictures until the archive is finished;
// removed with them afterwards.
class Staging {
public:
    explicit Staging(fs::path archive) : archive_(std::move(archive)) {}
    ~Staging() {
        if (folder_.empty()) return;
        std::error_code ignored;
        fs::remove_all(folder_, ignored);  // only our own re-encoded copies are in it
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    //! Writes `bytes` to a new file in the folder and returns its path.
    Result<fs::path> write(const std::vector<std::uint8_t>& bytes) {
        if (folder_.empty()) {
            std::string pattern = (archive_.parent_path() / ("." + archive_.filename().string() + ".parts-XXXXXX")).string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                return Error(std::error_code(errno, std::generic_category()).message()).context("create a staging folder");
            }
            folder_ = pattern;
        }
        auto path = folder_ / std::to_string(count_++);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) return Error("write error").context(fmt::format("write {}", path.string()));
        return path;
    }

private:
    fs::path archive_;
    fs::path folder_;
    std::size_t count_ = 0;
};

// The file's last path component as text; none when it has none or it is not valid UTF-8.
std::optional<std::string> entry_name_of(const fs::path& path) {
    const auto name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// Adds one file unchanged under a unique name; an unreadable file is left out.
void add_unchanged(ZipArchive& archive, const fs::path& path, std::vector<std::string>& taken) {
    auto name = entry_name_of(path);
    if (!name || !is_readable_file(path)) return;
    auto entry = unique_entry_name(*name, taken);
    if (archive.add(entry, path)) taken.push_back(std::move(entry));
}

image_ops::ResizeMode resize_mode_of(ExportMode mode) {
    switch (mode) {
        case ExportMode::Contain: return image_ops::ResizeMode::Contain;
        case ExportMode::Cover: return image_ops::ResizeMode::Cover;
        case ExportMode::Fill: return image_ops::ResizeMode::Stretch;
        case ExportMode::Width: return image_ops::ResizeMode::FixedWidth;
        case ExportMode::Height: return image_ops::ResizeMode::FixedHeight;
        case ExportMode::None: break;
    }
    return image_ops::ResizeMode::KeepSize;
}

// The centred width x height part of `image` (no change when it is not larger).
image_ops::Image crop_centre(const image_ops::Image& image, std::uint32_t width, std::uint32_t height) {
    width = std::min(width, image.width);
    height = std::min(height, image.height);
    if (width == image.width && height == image.height) return image;
    const auto x = (image.width - width) / 2;
    const auto y = (image.height - height) / 2;
    const auto px = image.pixel_bytes();
    image_ops::Image out;
    out.width = width;
    out.height = height;
    out.layout = image.layout;
    out.data.resize(std::size_t{width} * height * px);
    for (std::uint32_t row = 0; row < height; ++row) {
        const auto* from = image.data.data() + ((std::size_t{y} + row) * image.width + x) * px;
        std::copy(from, from + std::size_t{width} * px, out.data.data() + std::size_t{row} * width * px);
    }
    return out;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The encoder of a target extension, and the extension its bytes really deserve: everything
// without an encoder of its own becomes JPEG and is named so.
std::pair<image_ops::fmt::EncodeFormat, std::string> encoding_for(const std::string& target) {
    using image_ops::fmt::EncodeFormat;
    if (target == "png") return {EncodeFormat::Png, "png"};
    if (target == "webp") return {EncodeFormat::WebP, "webp"};
    if (target == "avif") return {EncodeFormat::Avif, "avif"};
    if (target == "jpeg") return {EncodeFormat::Jpeg, "jpeg"};
    return {EncodeFormat::Jpeg, "jpg"};
}

// Bytes an encoder holds per pixel of the picture it encodes, beside the picture: a converted
// copy where the layout asks for one, its working planes, and the output as it grows and is
// copied out (PNG tries two filters and keeps the smaller). Lossless WebP (quality 100) keeps
// an ARGB copy, a hash chain and backward references of every pixel: about 34 bytes measured on
// noise, which compresses worst, and 21 for lossy at high quality.
std::uint64_t encoder_bytes_per_pixel(image_ops::fmt::EncodeFormat format, std::uint8_t quality) {
    using image_ops::fmt::EncodeFormat;
    switch (format) {
        case EncodeFormat::Png: return 18;
        case EncodeFormat::WebP: return quality >= 100 || quality == 0 ? 40 : 26;
        case EncodeFormat::Avif: return 24;
        default: return 5;
    }
}

bool has_alpha(image_ops::PixelLayout layout) {
    const auto channels = image_ops::channel_count(layout);
    return channels == 2 || channels == 4;
}

// The picture's bytes in `format`. The WebP encoder takes 8-bit RGB and RGBA only: other layouts
// are converted first, alpha kept. `stop` may end a WebP encode part-way.
Result<std::vector<std::uint8_t>> encode_as(image_ops::fmt::EncodeFormat format, image_ops::Image& picture,
                                            std::uint8_t quality, const std::function<bool()>& stop) {
    using image_ops::PixelLayout;
    if (format != image_ops::fmt::EncodeFormat::WebP) {
        return image_ops::fmt::to_buff(static_cast<std::uint8_t>(format), picture, quality);
    }
    if (picture.layout != PixelLayout::Rgb8 && picture.layout != PixelLayout::Rgba8) {
        picture = has_alpha(picture.layout) ? image_ops::to_rgba8(picture) : image_ops::to_rgb8(picture);
    }
    auto bytes = image_ops::fmt::webp::image_convert(picture, quality, stop);
    if (!bytes && stop && stop()) return Error(std::string(STOPPED));
    return bytes;
}

// Names a file that goes in as it is though a re-encode was asked.
void note_unconverted(const Watch& watch, const fs::path& path, std::string reason) {
    if (watch.unconverted != nullptr) watch.unconverted->push_back({path.string(), std::move(reason)});
}

// What a picture whose size no header tells (camera raw) is counted for, beside its file.
constexpr std::uint64_t UNKNOWN_SIZE_BYTES = 256ull << 20;

// The size the options scale a width x height picture to, and the centred part of it kept.
struct Sizing {
    std::uint32_t width, height;
    std::uint32_t box_width, box_height;
};

Sizing sizing_of(const ExportOption& option, std::uint32_t width, std::uint32_t height) {
    const Sizing same{width, height, width, height};
    if (!option.size || option.size->width == 0 || option.size->height == 0 || !option.mode ||
        *option.mode == ExportMode::None) {
        return same;
    }
    const auto [box_width, box_height] = *option.size;
    // As `resize_image_opts` does: a picture of the box's size stays.
    if (width == box_width && height == box_height) return same;
    const bool no_enlarge = option.ignore_small.has_value() && !*option.ignore_small;
    const auto size = image_ops::get_size(resize_mode_of(*option.mode), width, height, box_width, box_height,
                                          no_enlarge);
    if (*option.mode != ExportMode::Cover) return {size.width, size.height, size.width, size.height};
    return {size.width, size.height, std::min(box_width, size.width), std::min(box_height, size.height)};
}

// The header of a picture and the bytes its re-encode as `format` holds.
struct Cost {
    std::optional<image_ops::ScaledSource> source;
    Sizing sizing{};
    std::uint64_t bytes = 0;
};

Cost cost_of(const fs::path& path, const ExportOption& option, image_ops::fmt::EncodeFormat format) {
    Cost cost;
    auto source = image_ops::probe_scaled(path);
    if (!source) {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        cost.bytes = UNKNOWN_SIZE_BYTES + (ec ? 0 : size);
        return cost;
    }
    cost.sizing = sizing_of(option, source->width, source->height);
    cost.bytes = image_ops::scaled_decode_bytes(*source, cost.sizing.width, cost.sizing.height) +
                 std::uint64_t{cost.sizing.box_width} * cost.sizing.box_height *
                     encoder_bytes_per_pixel(format, option.quality.value_or(100));
    cost.source = std::move(*source);
    return cost;
}

// Gives back the memory the image library keeps for this thread, when destroyed.
struct ThreadMemory {
    ThreadMemory() = default;
    ThreadMemory(ThreadMemory&&) noexcept {}
    ThreadMemory& operator=(ThreadMemory&&) noexcept { return *this; }
    ~ThreadMemory() { image_ops::release_thread_memory(); }
};

// A picture decoded for re-encoding, with the share of the budget it holds until encoded: the
// picture and the library's buffers of this thread go before the share is given back.
struct Decoded {
    MemoryBudget::Share share;
    ThreadMemory buffers;
    image_ops::Image picture;
};

// The picture of `path` sized by the options, decoded at that size where the format allows,
// once its share of `memory` (when given) for the decode and the encoding as `format` is taken.
// None when it cannot be decoded; fails when the budget refuses it.
Result<std::optional<Decoded>> decode_resized(const fs::path& path, const ExportOption& option,
                                              image_ops::fmt::EncodeFormat format, MemoryBudget* memory,
                                              const std::function<bool()>& stop = {}) {
    auto cost = cost_of(path, option, format);
    Decoded out;
    if (memory != nullptr) {
        auto share = memory->take(cost.bytes, stop);
        if (!share) return std::move(share).error().context(fmt::format("re-encode {}", path.filename().string()));
        out.share = std::move(*share);
    }
    if (cost.source && cost.source->scalable) {
        const auto& size = cost.sizing;
        auto picture = image_ops::open_scaled(path, *cost.source, size.width, size.height, size.box_width,
                                              size.box_height);
        if (!picture) return std::optional<Decoded>{};
        out.picture = std::move(*picture);
        return std::optional(std::move(out));
    }
    auto picture = image_ops::image_open(path);
    if (!picture) return std::optional<Decoded>{};
    if (auto resized = option.resize(*picture); !resized) return std::optional<Decoded>{};
    out.picture = std::move(*picture);
    return std::optional(std::move(out));
}

// The extension a file of the archive export is encoded to by the options, beside its own ("",
// when it has none), and whether nothing would change it: no size, its own format, quality 100.
struct ZipTarget {
    std::string source_ext;
    std::string target_ext;
    bool unchanged = false;
};

ZipTarget zip_target_of(const fs::path& path, const ExportOption& option) {
    ZipTarget out;
    const auto extension = path.extension().native();
    if (extension.size() > 1) out.source_ext = text::is_valid_utf8(extension) ? lower(extension.substr(1)) : "jpg";
    out.target_ext = out.source_ext;
    if (option.format && lower(*option.format) != "none") out.target_ext = lower(*option.format);
    const bool keeps_size = !option.size || option.size->width == 0 || option.size->height == 0 || !option.mode ||
                            *option.mode == ExportMode::None;
    out.unchanged = keeps_size && out.target_ext == out.source_ext && option.quality.value_or(100) == 100;
    return out;
}

// Adds the re-encoded picture of one file; false when the caller should add it unchanged. Fails
// when the budget refuses the picture.
Result<bool> add_converted(ZipArchive& archive, Staging& staging, const std::string& file, const ExportOption& option,
                           MemoryBudget* memory, const Watch& watch, std::vector<std::string>& taken) {
    const fs::path path(file);
    auto name = entry_name_of(path);
    if (!name) return true;  // nothing to name it by: left out, like an unreadable file
    const auto target = zip_target_of(path, option);
    // Nothing would change: copied without decoding it.
    if (target.unchanged) return false;
    const auto [format, entry_ext] = encoding_for(target.target_ext);
    auto decoded = decode_resized(path, option, format, memory, watch.stop);
    if (!decoded) return std::move(decoded).error();
    if (!*decoded) {
        if (is_readable_file(path)) note_unconverted(watch, path, "it could not be decoded");
        return false;
    }
    auto bytes = encode_as(format, (*decoded)->picture, option.quality.value_or(100), watch.stop);
    if (!bytes && bytes.error().message() == STOPPED) return std::move(bytes).error();
    if (!bytes) {
        note_unconverted(watch, path, bytes.error().describe());
        return false;
    }
    if (bytes->empty()) return true;  // left out
    const auto stem = fs::path(*name).has_extension() ? fs::path(*name).stem().native() : *name;
    auto staged = staging.write(*bytes);
    if (!staged) return false;
    auto entry = unique_entry_name(stem + "." + entry_ext, taken);
    if (archive.add(entry, *staged)) taken.push_back(std::move(entry));
    return true;
}

// Creates the destination folder with its parents when missing; fails when it is no folder.
Result<void> ensure_destination(const fs::path& destination) {
    std::error_code ec;
    if (!fs::exists(destination, ec)) {
        fs::create_directories(destination, ec);
        if (ec) return Error(ec.message()).context(fmt::format("create {}", destination.string()));
    }
    if (!fs::is_directory(destination, ec)) return Error("Destination folder does not exist");
    return ok();
}

// What a file of the folder export becomes: re-encoded bytes under a new extension, or the
// source copied under its own name.
struct Output {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string name;
};

// `why` receives the reason when a re-encode was asked but could not be made.
Output converted_output(const fs::path& path, const std::string& name, const ExportOption& option,
                        std::optional<std::string>& why) {
    Output unchanged{std::nullopt, name};
    const auto extension = path.extension().native();
    const std::string source_ext =
        extension.size() > 1 && text::is_valid_utf8(extension) ? extension.substr(1) : "jpg";
    std::string target_ext = lower(source_ext);
    if (option.format && lower(*option.format) != "none") target_ext = lower(*option.format);
    const auto quality = option.quality.value_or(100);
    const bool keeps_size = !option.size || option.size->width == 0 || option.size->height == 0 ||
                            !option.mode || *option.mode == ExportMode::None;
    // Nothing would change: the file is copied without decoding it.
    if (keeps_size && quality == 100 && target_ext == source_ext) return unchanged;
    const auto [format, file_ext] = encoding_for(target_ext);
    auto decoded = decode_resized(path, option, format, nullptr);
    if (!decoded || !*decoded) {
        if (is_readable_file(path)) why = "it could not be decoded";
        return unchanged;
    }
    auto bytes = encode_as(format, (*decoded)->picture, quality, {});
    if (!bytes) why = bytes.error().describe();
    if (!bytes || bytes->empty()) return unchanged;
    const auto stem = fs::path(name).has_extension() ? fs::path(name).stem().native() : name;
    return Output{std::move(*bytes), stem + "." + file_ext};
}

// The next candidate after a taken name: the stem, "_n" and the extension of the candidate.
std::optional<fs::path> next_free_candidate(const fs::path& destination, const fs::path& taken, int n) {
    const auto stem = taken.stem().native();
    if (stem.empty()) return std::nullopt;
    const auto ext = taken.extension().native();
    return destination / (stem + "_" + std::to_string(n) + ext);
}

// Creates `target` only when no file has that name (O_EXCL); false when one has.
Result<bool> write_new(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return Error(std::error_code(errno, std::generic_category()).message())
            .context(fmt::format("create {}", target.string()));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const auto message = std::error_code(errno, std::generic_category()).message();
            ::close(fd);
            std::error_code ignored;
            fs::remove(target, ignored);
            return Error(message).context(fmt::format("write {}", target.string()));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return Error("close failed").context(fmt::format("write {}", target.string()));
    return true;
}

// Copies `source` to `target` only when no file has that name; false when one has.
Result<bool> copy_new(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    if (fs::copy_file(source, target, fs::copy_options::none, ec)) return true;
    if (ec == std::errc::file_exists) return false;
    return Error(ec.message()).context(fmt::format("copy {} to {}", source.string(), target.string()));
}

Result<void> export_one(const std::string& file, const fs::path& destination,
                        const std::optional<ExportOption>& option, std::optional<std::string>& unconverted) {
    if (auto ready = ensure_destination(destination); !ready) return ready.error();
    const fs::path source(file);
    const auto name = source.filename().native();
    if (name.empty() || name == "." || name == "..") {
        return Error("Source path does not have a valid file name");
    }
    Output output = option ? converted_output(source, name, *option, unconverted) : Output{std::nullopt, name};
    fs::path target = destination / output.name;
    for (int n = 1;; ++n) {
        auto written = output.bytes ? write_new(target, *output.bytes) : copy_new(source, target);
        if (!written) return std::move(written).error();
        if (*written) return ok();
        auto next = next_free_candidate(destination, target, n);
        if (!next) return Error("Failed to extract file stem");
        target = std::move(*next);
    }
}

}  // namespace

std::vector<Failure> copy_files_to_dir(const std::vector<std::string>& files, const fs::path& destination,
                                       const std::optional<ExportOption>& option,
                                       std::vector<Failure>* unconverted) {
    std::vector<Failure> failed;
    for (const auto& file : files) {
        std::optional<std::string> why;
        if (auto done = export_one(file, destination, option, why); !done) {
            log::error("tesvani_lib::utils::export", "export of {} failed: {}", file,
                       done.error().describe());
            failed.push_back({file, done.error().describe()});
        } else if (why && unconverted != nullptr) {
            unconverted->push_back({file, std::move(*why)});
        }
    }
    return failed;
}

Result<bool> ExportOption::resize(image_ops::Image& picture) const {
    if (!size || size->width == 0 || size->height == 0 || !mode || *mode == ExportMode::None) return true;
    const bool no_enlarge = ignore_small.has_value() && !*ignore_small;
    auto scaled = image_ops::resize_image_opts(picture, size->width, size->height, resize_mode_of(*mode), 1,
                                               no_enlarge);
    if (!scaled) return std::move(scaled).error().context("resize the picture");
    picture = *mode == ExportMode::Cover ? crop_centre(*scaled, size->width, size->height) : std::move(*scaled);
    return false;
}

Result<MemoryBudget::Share> MemoryBudget::take(std::uint64_t bytes, const std::function<bool()>& stop) {
    std::unique_lock hold(mutex_);
    if (bytes > budget_) {
        return Error(fmt::format("it needs about {} MiB, more than the {} MiB that exports may hold at once",
                                 (bytes + (1 << 20) - 1) >> 20, budget_ >> 20));
    }
    const auto ticket = next_ticket_++;
    const auto turn = [&] { return ticket == serving_ && held_ + bytes <= budget_; };
    while (!turn()) {
        if (!stop) {
            free_.wait(hold, turn);
            break;
        }
        if (free_.wait_for(hold, std::chrono::milliseconds(100), turn)) break;
        hold.unlock();
        const bool stopped = stop();
        hold.lock();
        if (!stopped || turn()) continue;
        // Those behind it need not wait for a turn that is never taken.
        if (ticket == serving_) {
            ++serving_;
            while (abandoned_.erase(serving_) != 0) ++serving_;
        } else {
            abandoned_.insert(ticket);
        }
        hold.unlock();
        free_.notify_all();
        return Error(std::string(STOPPED));
    }
    ++serving_;
    while (abandoned_.erase(serving_) != 0) ++serving_;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    hold.unlock();
    // The next in line may fit as well.
    free_.notify_all();
    return Share(this, bytes);
}

void MemoryBudget::give(std::uint64_t bytes) {
    {
        std::lock_guard hold(mutex_);
        held_ -= std::min(held_, bytes);
    }
    free_.notify_all();
}

std::uint64_t MemoryBudget::budget() {
    std::lock_guard hold(mutex_);
    return budget_;
}

std::uint64_t MemoryBudget::held() {
    std::lock_guard hold(mutex_);
    return held_;
}

std::uint64_t MemoryBudget::peak() {
    std::lock_guard hold(mutex_);
    return peak_;
}

std::size_t MemoryBudget::waiting() {
    std::lock_guard hold(mutex_);
    return static_cast<std::size_t>(next_ticket_ - serving_ - abandoned_.size());
}

void MemoryBudget::reset(std::uint64_t bytes) {
    std::lock_guard hold(mutex_);
    budget_ = bytes;
    peak_ = held_;
}

MemoryBudget::Share& MemoryBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        if (budget_ != nullptr) budget_->give(bytes_);
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

MemoryBudget::Share::~Share() {
    if (budget_ != nullptr) budget_->give(bytes_);
}

std::uint64_t conversion_bytes(const std::string& file, const ExportOption& option) {
    const fs::path path(file);
    if (!entry_name_of(path)) return 0;
    const auto target = zip_target_of(path, option);
    if (target.unchanged) return 0;
    return cost_of(path, option, encoding_for(target.target_ext).first).bytes;
}

std::string archive_base_name(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    last = text::trim(last);
    if (last.empty() || last == "." || last == "..") return "export";
    return text::lossy_utf8(last);
}

std::string unique_entry_name(const std::string& name, const std::vector<std::string>& taken) {
    auto is_taken = [&](const std::string& candidate) {
        return std::find(taken.begin(), taken.end(), candidate) != taken.end();
    };
    if (!is_taken(name)) return name;
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot > 0;
    const auto stem = has_ext ? name.substr(0, dot) : name;
    const auto ext = has_ext ? name.substr(dot) : std::string();
    for (int k = 2;; ++k) {
        auto candidate = fmt::format("{} ({}){}", stem, k, ext);
        if (!is_taken(candidate)) return candidate;
    }
}

namespace {

// An archive name taken by creating its file empty and exclusively: "base.zip", else
// "base_1.zip", "base_2.zip" ..., so that no existing file, nor one another export takes at the
// same moment, is ever replaced. The file goes again unless `keep` is called.
class ReservedName {
public:
    static Result<ReservedName> take(const fs::path& destination, const std::string& base) {
        for (int n = 0;; ++n) {
            const auto path = destination / (n == 0 ? base + ".zip" : fmt::format("{}_{}.zip", base, n));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                return ReservedName(path);
            }
            if (errno != EEXIST) {
                return Error(std::error_code(errno, std::generic_category()).message())
                    .context(fmt::format("create {}", path.string()));
            }
        }
    }
    ReservedName(ReservedName&& other) noexcept : path_(std::move(other.path_)), kept_(std::exchange(other.kept_, true)) {}
    ~ReservedName() {
        if (kept_) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    explicit ReservedName(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
    bool kept_ = false;
};

}  // namespace

Result<std::string> copy_files_to_zip(std::vector<std::string> files, std::string_view name,
                                      const fs::path& destination,
                                      const std::optional<ExportOption>& option, MemoryBudget* memory,
                                      const Watch& watch) {
    if (auto ready = ensure_destination(destination); !ready) return ready.error();
    auto reserved = ReservedName::take(destination, archive_base_name(name));
    if (!reserved) return std::move(reserved).error();
    const auto archive_path = reserved->path();
    // Declared before the archive: the staged files must outlive its finishing.
    Staging staging(archive_path);
    auto archive = ZipArchive::create(archive_path);
    if (!archive) return std::move(archive).error();

    std::vector<std::string> taken;
    for (const auto& file : files) {
        if (watch.stop && watch.stop()) return Error(std::string(STOPPED));
        if (option) {
            auto converted = add_converted(*archive, staging, file, *option, memory, watch, taken);
            if (!converted) return std::move(converted).error();
            if (*converted) continue;
        }
        add_unchanged(*archive, file, taken);
    }
    if (auto finished = archive->finish(archive_path); !finished) return finished.error();
    reserved->keep();
    return text::lossy_utf8(archive_path.native());
}

}  // namespace tesvani::utils::export_
