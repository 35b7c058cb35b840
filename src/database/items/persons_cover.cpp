/*
 * Keeps face pictures as files in the cache folder "face", each named after a hash, and makes a
 * person's preview from one of that person's faces. `store_picture` names a file by its own bytes,
 * while `cover_preview` names it by the face's features and does the costly work of opening,
 * cropping and encoding only when no such file exists. Both write through `write_whole`, so a file
 * found under its final name is complete, and its presence alone is enough to reuse it.
 */
#include "database/items/persons.h"

#include "database/connection.h"
#include "image_ops/fmt/to_buff.h"
#include "image_ops/fmt/webp.h"
#include "image_ops/open.h"
#include "nn/face/utils.h"
#include "utils/dir.h"
#include "utils/hash.h"

#include <t1ha/t1ha.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <system_error>
#include <unistd.h>

// The pictures of persons kept in the cache folder "face".
namespace tesvani::database::items::persons {
namespace {

// Part of each cached file's name: with another seed, existing previews would no longer be found
// and would be made again.
constexpr std::uint64_t NAME_SEED = 42;
constexpr std::uint8_t PREVIEW_QUALITY = 90;

std::string hash_hex(const void* data, std::size_t size) {
    return utils::hash::to_hex(t1ha::t1ha0(data, size, NAME_SEED));
}

// Written under a temporary name and renamed, so a reader never sees half a file and a failed
// write leaves nothing under the final name.
utils::Result<void> write_whole(const std::filesystem::path& path,
                                const std::vector<std::uint8_t>& bytes) {
    // The process id and this counter keep concurrent writers of one path apart: the first write
    // by process 812 to `a.webp` goes to `a.webp.812.0.part`.
    static std::atomic<unsigned> serial{0};
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return utils::Error(ec.message());
    auto temp = path;
    temp += fmt::format(".{}.{}.part", ::getpid(), serial.fetch_add(1));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Closing flushes what is still buffered, so a full disk shows in the stream state tested
        // next; left to the destructor, that failure would go unnoticed.
        out.close();
        if (!out) {
            std::filesystem::remove(temp, ec);
            return utils::Error(fmt::format("cannot write {}", temp.string()));
        }
    }
    // The temporary file lies in the same folder, so this is a plain rename that replaces an older
    // file of that name.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        // A second error code, so that the clean-up cannot overwrite the rename's error, which is
        // reported below.
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return utils::Error(ec.message());
    }
    return utils::ok();
}

std::string text_of(const Value& value) { return value.text() ? *value.text() : std::string(); }

float or_zero(float v) { return std::isnan(v) ? 0.0f : v; }

}  // namespace

utils::Result<std::filesystem::path> Person::store_picture(const std::vector<std::uint8_t>& bytes) {
    auto path = utils::dir::cache("face") /
                fmt::format("usr_{}.webp", hash_hex(bytes.data(), bytes.size()));
    if (auto written = write_whole(path, bytes); !written) return std::move(written).error();
    return path;
}

utils::Result<std::filesystem::path> Person::cover_preview(Session& session, std::int32_t id) {
    // Without an ORDER BY, the database decides which of the person's faces is taken.
    auto face = session.query_one(
        "SELECT features, b_box, file_hash FROM faces WHERE person_id = ? LIMIT 1", {id});
    if (!face) return std::move(face).error();
    if (!*face) return utils::Error("face not found");
    const Row& row = **face;
    const std::string features = text_of(row.at(0));
    const std::string b_box = text_of(row.at(1));
    const std::string file_hash = text_of(row.at(2));

    // A hit here skips the image lookup, the decoding and the crop.
    auto path = utils::dir::cache("face") /
                (hash_hex(features.data(), features.size()) + "_x2.webp.ext");
    if (utils::dir::path_exists(path)) return path;

    auto image = session.query_value("SELECT path FROM images WHERE file_hash = ? LIMIT 1",
                                     {file_hash});
    if (!image) return std::move(image).error();
    if (!*image || !(*image)->text()) return utils::Error("image not found");
    auto photo = image_ops::image_open(std::filesystem::path(*(*image)->text()));
    if (!photo) return std::move(photo).error();
    auto box = nn::face::utils::from_json_text(b_box);
    if (!box) return std::move(box).error();

    // The preview shows the face with as much again around it.
    const float w = box->x2 - box->x1;
    const float h = box->y2 - box->y1;
    const float cx = box->x1 + w / 2;
    const float cy = box->y1 + h / 2;
    nn::face::utils::Bbox wide{or_zero(std::max(0.0f, cx - w)), or_zero(std::max(0.0f, cy - h)),
                               cx + w, cy + h, box->confidence};
    // Grey and deep photos crop in their own layout, which the WebP encoder does not take.
    auto crop = image_ops::fmt::webp::encodable(wide.crop(*photo));
    auto bytes = image_ops::fmt::to_buff(
        static_cast<std::uint8_t>(image_ops::fmt::EncodeFormat::WebP), crop, PREVIEW_QUALITY);
    if (!bytes) return std::move(bytes).error();
    if (auto written = write_whole(path, *bytes); !written) return std::move(written).error();
    return path;
}

}  // namespace tesvani::database::items::persons
