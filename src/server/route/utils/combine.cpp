/*
 * Composes several pictures into one collage, encodes it and writes it to a new file whose path is
 * returned. The two readers turn the query string and the JSON body into the arguments of
 * combine_images, which checks the format word and the folder, gathers the picture paths, weighs
 * their total size, and only then composes and encodes. The output file is created last, under a
 * name no other file holds, and is removed again if writing it fails.
 */
#include "server/route/utils/combine.h"

#include "database/items/images.h"
#include "image_ops/collage.h"
#include "image_ops/fmt/to_buff.h"
#include "image_ops/header_size.h"
#include "server/database_ext.h"
#include "server/route/utils/body.h"
#include "server/read/query.h"
#include "server/route/record.h"
#include "utils/block_file.h"
#include "utils/dir.h"
#include "utils/text.h"
#include "utils/time.h"

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tesvani::server::route::utils {
namespace {

namespace stdfs = std::filesystem;
using ::tesvani::utils::Error;

Error errno_error(int code) { return Error(std::error_code(code, std::generic_category()).message()); }

// Text of blanks alone comes back empty, which combine_images treats like an output that was not
// given.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// The format word names the file, so it is kept to a plain extension.
bool is_format_word(std::string_view word) {
    // Capitals fail here, so the caller lowers the word first. Dots and slashes fail too, which
    // keeps the word from changing the folder or adding a second extension.
    return !word.empty() && word.size() <= 10 && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Words other than png and webp get JPEG bytes, so "jpg" and "jpeg" are encoded alike, while the
// file keeps the word as its extension.
image_ops::fmt::EncodeFormat encoder_of(std::string_view word) {
    if (word == "png") return image_ops::fmt::EncodeFormat::Png;
    if (word == "webp") return image_ops::fmt::EncodeFormat::WebP;
    return image_ops::fmt::EncodeFormat::Jpeg;
}

// The composer holds every picture at full size: the headers tell the cost before anything is
// decoded. A picture whose header does not read is left to the composer to refuse.
std::optional<error::Error> too_large(const image_merge::layout::GridConfig& grid) {
    // Checked first, so that the number of files opened below is bounded. The background is not
    // part of this count, but its pixels are added further down.
    if (grid.images.size() > MAX_COMBINE_PICTURES) {
        return error::status(413, fmt::format("a collage takes at most {} pictures", MAX_COMBINE_PICTURES));
    }
    std::uint64_t pixels = 0;
    // The header reader works on the file's first block, read here.
    std::array<std::uint8_t, 64 * 1024> head{};
    // A file that cannot be opened, read or recognised adds nothing to the sum. The one buffer is
    // reused for each picture in turn.
    auto add = [&](const std::string& path) {
        auto file = ::tesvani::utils::BlockFile::open(path);
        if (!file) return;
        if (!file->read_block(0, head)) return;
        auto size = image_ops::read_header_size(path, *file);
        // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which would wrap in 32 bits
        // and slip under the limit.
        if (size) pixels += std::uint64_t{size->first} * size->second;
    };
    for (const auto& path : grid.images) add(path);
    if (grid.bg_image) add(*grid.bg_image);
    if (pixels > MAX_COMBINE_PIXELS) {
        return error::status(413, fmt::format("the pictures hold {} pixels, more than the {} a collage takes",
                                              pixels, MAX_COMBINE_PIXELS));
    }
    return std::nullopt;
}

::tesvani::utils::Result<void> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes: if 65536 of 100000 go out, the next round
        // starts there and asks for the other 34464.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return ::tesvani::utils::ok();
}

}  // namespace

::tesvani::utils::Result<CombineImagesQuery, error::Error> read_combine_query(const Request& request) {
    // Parameters that are absent stay empty in the result; their defaults are chosen in
    // combine_images.
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    CombineImagesQuery out;
    auto output = query->text("output");
    if (!output) return std::move(output).error();
    out.output = std::move(*output);
    auto format = query->text("fmt");
    if (!format) return std::move(format).error();
    out.fmt = std::move(*format);
    auto quality = query->u64("quality");
    if (!quality) return std::move(quality).error();
    if (*quality) {
        // Checked before the cast to eight bits, which would silently turn 300 into 44.
        if (**quality > 255) {
            return error::status(400, "Failed to deserialize query string: quality: number too large to fit in target type");
        }
        out.quality = static_cast<std::uint8_t>(**quality);
    }
    return out;
}

::tesvani::utils::Result<CombineImagesConfig, error::Error> read_combine_config(const Request& request) {
    return object_body<CombineImagesConfig>(request, [](const nlohmann::json& body, CombineImagesConfig& out) {
        read::optional_field(body, "id", out.id);
        auto grid = image_merge::layout::read_grid_config(body);
        // The grid reader returns its error, while object_body catches only FieldError. Throwing
        // it as one gives a bad grid the same kind of answer as a bad field.
        if (!grid) throw read::FieldError(grid.error());
        out.grid = std::move(*grid);
    });
}

::tesvani::utils::Result<std::pair<int, std::string>> create_exclusive(const std::string& folder,
                                                                       const std::string& stem,
                                                                       const std::string& extension) {
    constexpr int attempts = 10000;
    for (int k = 0; k < attempts; ++k) {
        // The names tried are "a.png", "a_1.png", "a_2.png" and so on, up to "a_9999.png".
        const std::string name = k == 0 ? fmt::format("{}.{}", stem, extension)
                                        : fmt::format("{}_{}.{}", stem, k, extension);
        const std::string path = (stdfs::path(folder) / name).string();
        // O_EXCL makes the test for a free name and the creation a single step, so two requests in
        // the same instant cannot get the same file. The caller owns the returned descriptor and
        // must close it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return std::pair{fd, path};
        // Only a taken name is worth another try; a missing folder or a lack of permission would
        // fail for the next name as well.
        if (errno != EEXIST) return errno_error(errno);
    }
    return Error(fmt::format("no free file name for {}.{} in {}", stem, extension, folder));
}

error::HandlerResult combine_images(const DatabaseConnectionExt* db, CombineImagesQuery query,
                                    CombineImagesConfig config) {
    std::string word = query.fmt.value_or("jpeg");
    // Lowered before the check, so "PNG" is accepted as "png". The unsigned parameter matters
    // because tolower is undefined for negative values other than EOF.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!is_format_word(word)) {
        return error::status(400, "fmt must be 1 to 10 letters or digits");
    }
    const std::string stem =
        fmt::format("{}-{}", ::tesvani::utils::file_name_today(), ::tesvani::utils::timestamp());

    const std::string output = trim(query.output.value_or(""));
    const bool own_folder = !output.empty();
    std::string folder;
    // A folder named by the client must already exist, whereas the default one is created when
    // missing.
    if (own_folder) {
        struct stat info {};
        if (::stat(output.c_str(), &info) != 0) return Error("目录不存在");
        folder = output;
    } else {
        const auto temp = ::tesvani::utils::dir::cache("./temp");
        std::error_code ec;
        stdfs::create_directories(temp, ec);
        if (ec) return Error(ec.message());
        folder = temp.string();
    }

    // Pictures found by id are appended after the paths given in the body. This has to come before
    // the two checks below, which must see the complete list.
    if (config.id) {
        auto rows = database::items::images::Image::find_by_id_list(*config.id, db->read_only);
        if (!rows) return std::move(rows).error();
        for (auto& row : *rows) config.grid.images.push_back(std::move(row.path));
    }
    if (config.grid.images.empty()) return Error("没有图片");
    if (auto refused = too_large(config.grid)) return std::move(*refused);

    // The grid is moved away here, so config.grid must not be read after this line.
    auto picture = image_merge::layout::grid(std::move(config.grid), image_ops::collage_opener());
    if (!picture) return Error(picture.error().message());
    image_ops::Image image;
    image.width = picture->width;
    image.height = picture->height;
    image.layout = picture->channels == 4 ? image_ops::PixelLayout::Rgba8 : image_ops::PixelLayout::Rgb8;
    image.data = std::move(picture->data);
    auto bytes = image_ops::fmt::to_buff(static_cast<std::uint8_t>(encoder_of(word)), image,
                                         query.quality.value_or(80));
    if (!bytes) return std::move(bytes).error();

    // Nothing is created until the encoded bytes are ready, so a failure to compose or encode
    // leaves no empty file behind.
    auto created = create_exclusive(folder, stem, word);
    if (!created) return std::move(created).error();
    auto [fd, path] = std::move(*created);
    auto written = write_all(fd, *bytes);
    // close stands first in the condition so that it runs even after a failed write. Its own error
    // counts only when the write succeeded, as some file systems report a lost write only on
    // closing; otherwise the earlier error is kept.
    if (::close(fd) != 0 && written) written = errno_error(errno);
    if (!written) {
        // A half-written collage is no collage.
        ::unlink(path.c_str());
        return std::move(written).error();
    }
    nlohmann::ordered_json out;
    out["message"] = "ok";
    // The page shows the collage from this path wherever it was written.
    out["path"] = ::tesvani::utils::text::lossy_utf8(stdfs::path(path).lexically_normal().generic_string());
    return record::json_reply(out);
}

}  // namespace tesvani::server::route::utils
