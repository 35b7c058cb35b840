/*
 * Cuts face crops out of their photos again and writes them over the stored crop files as WebP.
 * `run` selects face ids and submits them to the queue in `running`, whose loops call `execute`
 * until it is empty. Each step reads the face and its photo from the database, works out the
 * wanted rectangle with `crop_box` from the two environment settings, and leaves a crop of
 * matching size alone. Otherwise it limits the rectangle to the photo, copies the pixels, encodes
 * them and writes the file.
 */
#include "image_task/micro_task/face_crop_worker.h"

#include "database/connection.h"
#include "database/database.h"
#include "image_ops/fmt/to_buff.h"
#include "image_ops/open.h"
#include "utils/env.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tesvani::image_task::micro_task::face_crop_worker {
namespace {

namespace fs = std::filesystem;
using nn::face::utils::saturate_u32;

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::micro_task::face_crop_worker";
constexpr std::uint8_t WEBP = 3;
constexpr std::uint8_t QUALITY = 90;
// A crop within this many pixels of the expected size counts as current.
constexpr std::uint32_t SIZE_SLACK = 2;

// NaN is tested on its own because NaN < 0 is false and would let it through.
float not_negative(float v) { return (std::isnan(v) || v < 0) ? 0.0f : v; }

std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// Precondition: the rectangle lies wholly inside the photo; `execute` limits it before the call.
image_ops::Image copy_rect(const image_ops::Image& photo, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                           std::uint32_t h) {
    image_ops::Image out{w, h, photo.layout, {}};
    const std::size_t pixel = photo.pixel_bytes();
    out.data.resize(std::size_t(w) * h * pixel);
    for (std::uint32_t row = 0; row < h; ++row) {
        // Rows of the photo are photo.width pixels apart but rows of the crop only w, so each is
        // copied by itself; the size_t casts keep the offsets from overflowing 32 bits.
        std::memcpy(out.data.data() + std::size_t(row) * w * pixel,
                    photo.data.data() + (std::size_t(y + row) * photo.width + x) * pixel, std::size_t(w) * pixel);
    }
    return out;
}

utils::Result<void> write_all(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return utils::Error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so a full disk shows up in the check below instead of being lost
    // in the destructor.
    out.close();
    if (!out) return utils::Error(fmt::format("cannot write {}", path));
    return utils::ok();
}

}  // namespace

worker::Worker<std::int32_t>& running() {
    static worker::Worker<std::int32_t> worker(NAME);
    return worker;
}

float box_scale() {
    const auto text = utils::env::get("TESVANI_FACE_BBOX_SCALE");
    if (!text) return 1.0f;
    try {
        // stof throws on text without a number or out of range, which the catch turns into 1; 0.5
        // is raised to 1 and 1.5 stays.
        const float value = std::stof(*text);
        return std::isnan(value) ? 1.0f : std::max(value, 1.0f);
    } catch (const std::exception&) {
        return 1.0f;
    }
}

bool box_square() {
    auto text = utils::env::get("TESVANI_FACE_BBOX_SQUARE");
    if (!text || text->empty()) return false;
    std::string lower = *text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower != "0" && lower != "no" && lower != "false";
}

// Example: x 100 to 200 and y 100 to 140 at scale 1.5 give 75 to 225 by 90 to 150; squared, the
// side is 150 and y becomes 45 to 195. Right and bottom may pass the photo's edge, which `execute`
// cuts off.
CropBox crop_box(const nn::face::utils::Bbox& box, float scale, bool square) {
    const float w = box.x2 - box.x1;
    const float h = box.y2 - box.y1;
    const float cx = box.x1 + w / 2;
    const float cy = box.y1 + h / 2;
    CropBox out{not_negative(cx - scale * w / 2), not_negative(cy - scale * h / 2), cx + scale * w / 2,
                cy + scale * h / 2};
    if (square) {
        const float width = out.right - out.left;
        const float height = out.bottom - out.top;
        const float side = std::isnan(width) ? height : std::max(width, height);
        const float centre_x = out.left + width / 2;
        const float centre_y = out.top + height / 2;
        out.left = not_negative(centre_x - side / 2);
        out.top = not_negative(centre_y - side / 2);
        // Measured from the limited left and top, so a box pushed back to the edge moves instead
        // of losing part of its side: centre 20 with side 150 gives 0 to 150, not 0 to 95.
        out.right = out.left + side;
        out.bottom = out.top + side;
    }
    return out;
}

void run(const std::vector<std::int32_t>& person_ids) {
    if (running().running()) return;
    auto readonly = database::readonly();
    if (!readonly) return;
    std::string sql = "SELECT id FROM faces";
    database::Params params;
    if (!person_ids.empty()) {
        sql += " WHERE person_id IN (";
        for (std::size_t i = 0; i < person_ids.size(); ++i) {
            sql += i ? ", ?" : "?";
            params.emplace_back(person_ids[i]);
        }
        sql += ")";
    }
    auto rows = readonly->query(sql, params);
    if (!rows || rows->empty()) return;
    std::vector<std::int32_t> ids;
    for (const auto& row : *rows) {
        if (auto id = row.at(0).integer()) ids.push_back(static_cast<std::int32_t>(*id));
    }
    // Failures are silent to the caller; a worker that cannot start leaves nothing queued.
    if (auto started = running().submit(ids, [] { worker::run_task(LOG_TARGET, execute); }); !started) {
        utils::log::error(LOG_TARGET, "{}", started.error().describe());
    }
}

utils::Result<worker::Step> execute() {
    // The item leaves the queue here, so a later error drops this face and does not retry it.
    auto item = running().take();
    if (!item) {
        running().on_done();
        return worker::Step::Stop;
    }
    auto readonly = database::readonly();
    if (!readonly) return std::move(readonly).error();
    auto face = readonly->query_one("SELECT path, file_hash, b_box FROM faces WHERE id = ?", {*item});
    if (!face) return std::move(face).error().context(fmt::format("read face {}", *item));
    if (!*face) return worker::Step::Next;
    const std::string path = (*face)->at(0).text() ? *(*face)->at(0).text() : "";
    const std::string file_hash = (*face)->at(1).text() ? *(*face)->at(1).text() : "";
    const std::string b_box = (*face)->at(2).text() ? *(*face)->at(2).text() : "null";
    const float scale = box_scale();
    const bool square = box_square();
    auto photo_row = readonly->query_one("SELECT path FROM images WHERE file_hash = ?", {file_hash});
    if (!photo_row) return std::move(photo_row).error().context(fmt::format("read the photo of face {}", *item));
    if (!*photo_row || !(*photo_row)->at(0).text()) return worker::Step::Next;
    const std::string photo_path = *(*photo_row)->at(0).text();
    auto box = nn::face::utils::from_json_text(b_box);
    if (!box) return std::move(box).error().context(fmt::format("face {} has no box", *item));
    const CropBox crop = crop_box(*box, scale, square);

    const std::uint32_t expected_width = saturate_u32(crop.right - crop.left);
    const std::uint32_t expected_height = saturate_u32(crop.bottom - crop.top);
    std::error_code ec;
    if (!path.empty() && fs::exists(path, ec)) {
        if (auto existing = image_ops::image_open(path)) {
            // With 150 by 60 expected, 149 by 62 is kept and 149 by 63 is rebuilt. A crop that
            // does not open is rebuilt too.
            if (distance(existing->width, expected_width) <= SIZE_SLACK &&
                distance(existing->height, expected_height) <= SIZE_SLACK) {
                return worker::Step::Next;
            }
        }
    }
    auto photo = image_ops::image_open(photo_path);
    if (!photo) return std::move(photo).error().context(fmt::format("open {}", photo_path));
    const std::uint32_t x = saturate_u32(crop.left);
    const std::uint32_t y = saturate_u32(crop.top);
    // The far edge is limited to the photo and measured from the whole-pixel x: 75 to 225 in a
    // photo 200 wide gives 125.
    const std::uint32_t width = saturate_u32(std::min(crop.right, float(photo->width)) - float(x));
    const std::uint32_t height = saturate_u32(std::min(crop.bottom, float(photo->height)) - float(y));
    // Must come before the subtractions below, which would wrap for an x or y beyond the photo.
    if (x > photo->width || y > photo->height) return utils::Error(fmt::format("face {} lies outside its photo", *item));
    auto bytes = image_ops::fmt::to_buff(WEBP, copy_rect(*photo, x, y, std::min(width, photo->width - x),
                                                         std::min(height, photo->height - y)),
                                         QUALITY);
    if (!bytes) return std::move(bytes).error().context(fmt::format("encode the crop of face {}", *item));
    // Written to the path the face row already holds, so the database needs no update.
    if (auto written = write_all(path, *bytes); !written) return std::move(written).error();
    return worker::Step::Next;
}

}  // namespace tesvani::image_task::micro_task::face_crop_worker
