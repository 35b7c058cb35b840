/*
 * Writes new albums in two ways, each inside a single transaction on the given connection. A ready
 * list of rows goes straight to a bulk insert. An album made from image ids first collects one
 * image per distinct content, then inserts the album row, and last inserts the members, because
 * each member needs the new album's id as its parent. Errors gain a context on the way out that
 * tells which step failed.
 */
#include "database/items/virtual_directories.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/entity/images.h"
#include "database/entity/virtual_files.h"
#include "database/items/id_lists.h"
#include "database/items/text.h"
#include "database/items/virtual_files.h"

#include <fmt/core.h>

#include <unordered_set>

// Album creation: a batch of albums, and an album made from a list of images.
namespace tesvani::database::items::virtual_directories {

namespace {

// Members of the album made from images are written this many per statement.
constexpr std::size_t MEMBER_BATCH = 200;

// What a member row needs from an image, copied out of the query's rows so that it outlives the
// chunk it was read in.
struct ImageRef {
    std::string name;
    std::string path;
    std::string file_hash;
};

}  // namespace

utils::Result<std::int32_t> VirtualDirectory::create_many(
    const std::vector<entity::virtual_directories::ActiveModel>& rows,
    const Connection& connection) {
    auto id = connection.transaction([&](Session& tx) {
        return entity::virtual_directories::insert_many(tx, rows);
    });
    if (!id) return std::move(id).error().context("create albums");
    return id;
}

utils::Result<std::int32_t> VirtualDirectory::create_with_id(const Connection& connection,
                                                             const std::string& name,
                                                             const std::vector<std::int32_t>& ids) {
    const auto trimmed = trim(name);
    if (trimmed.empty()) return utils::Error("文件夹名称不能为空");
    // Repeated ids are dropped before the list is split into chunks, so no image is looked up
    // twice.
    const auto unique = id_lists::distinct(ids);
    // The image read and the writes share one transaction, so that a long id list, read in
    // chunks, sees one state.
    auto created = connection.transaction([&](Session& tx) -> utils::Result<std::int32_t> {
        std::vector<ImageRef> images;
        std::unordered_set<std::string> seen;
        auto read = id_lists::for_each_chunk(
            unique, [&](const std::string& in_list, const Params& params) -> utils::Result<void> {
                // GROUP BY leaves one row per content within this chunk, with the name and path of
                // one image of that group. Chunks know nothing of each other, so the same content
                // can still come back from a later one.
                auto rows = tx.query(
                    "SELECT name, path, file_hash FROM images WHERE id IN " + in_list +
                        " GROUP BY file_hash",
                    params);
                if (!rows) return std::move(rows).error();
                for (const auto& row : *rows) {
                    const std::string* hash = row.at(2).text();
                    // The set spans all chunks and catches those repeats: if ids 1 and 900 share a
                    // hash and fall into different chunks, the second is skipped here. Images
                    // without a hash are skipped too, as a member is made per content.
                    if (hash == nullptr || !seen.insert(*hash).second) continue;
                    images.push_back({row.at(0).text() ? *row.at(0).text() : std::string(),
                                      row.at(1).text() ? *row.at(1).text() : std::string(),
                                      *hash});
                }
                return utils::ok();
            });
        if (!read) return std::move(read).error().context("read the images of the new album");
        // Leaves before the first write, so ids that match nothing, or an empty list, create no
        // empty album.
        if (images.empty()) return 0;

        VirtualDirectory album;
        album.name = std::string(trimmed);
        album.cover = images.front().path;
        album.files = static_cast<std::int32_t>(ids.size());
        album.images = static_cast<std::int32_t>(images.size());
        album.parent_id = 0;
        album.auto_ = false;
        auto row = album.to_model();
        // The record's row carries no timestamps, so the creation time has to be set by hand, here
        // and for each member below.
        row.created_at = entity::DateTime::now_utc();
        // Goes through the open transaction's session, so the album row and its members belong to
        // the same transaction.
        auto album_id = create(row, tx);
        if (!album_id) return std::move(album_id).error();

        const auto now = entity::DateTime::now_utc();
        // Bounds the size of each insert: 450 images are written as 200, 200 and 50, with `start`
        // at 0, 200 and 400. The inner `std::min` cuts the last batch short.
        for (std::size_t start = 0; start < images.size(); start += MEMBER_BATCH) {
            std::vector<entity::virtual_files::ActiveModel> members;
            for (std::size_t i = start; i < std::min(images.size(), start + MEMBER_BATCH); ++i) {
                virtual_files::VirtualFile member;
                member.parent_id = *album_id;
                member.name = images[i].name;
                member.path = images[i].path;
                member.file_hash = images[i].file_hash;
                auto member_row = member.to_model();
                member_row.created_at = now;
                members.push_back(std::move(member_row));
            }
            auto written = entity::virtual_files::insert_many(tx, members);
            if (!written) {
                // Leaving the callback here means no later batch is tried; the context names the
                // half-open range of members that failed, such as 200 to 400.
                return std::move(written).error().context(
                    fmt::format("add members {} to {} of album {}", start,
                                start + members.size(), *album_id));
            }
        }
        return *album_id;
    });
    if (!created) return std::move(created).error().context("create an album from images");
    return created;
}

}  // namespace tesvani::database::items::virtual_directories
