#include "database/items/virtual_files.h"

#include "database/connection.h"
#include "database/items/json_fields.h"
#include "database/items/virtual_directories.h"

#include <fmt/core.h>

namespace tesvani::database::items::virtual_files {

namespace {

constexpr std::string_view MISSING = "file_hash NOT IN (SELECT file_hash FROM images)";

}  // namespace

utils::Result<VirtualFile> VirtualFile::from_json(const nlohmann::json& body) {
    VirtualFile file;
    json_fields::Reader reader(body);
    reader.required("parent_id", file.parent_id);
    reader.required("name", file.name);
    reader.required("path", file.path);
    reader.optional("type", file.type);
    reader.optional("extra", file.extra);
    reader.required("file_hash", file.file_hash);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return file;
}

utils::Result<void> VirtualFile::delete_missing(const Connection& connection) {
    auto done = connection.transaction([](Session& tx) -> utils::Result<void> {
        // Read inside the transaction, so that the albums recounted are those that lost members.
        auto albums = tx.query(fmt::format(
            "SELECT parent_id FROM virtual_files WHERE {} GROUP BY parent_id", MISSING));
        if (!albums) return std::move(albums).error().context("read albums of missing members");
        auto deleted = tx.execute(fmt::format("DELETE FROM virtual_files WHERE {}", MISSING));
        if (!deleted) return std::move(deleted).error().context("delete members without images");
        for (const auto& row : *albums) {
            const auto id = row.at(0).integer();
            if (!id) continue;
            auto counted = virtual_directories::VirtualDirectory::update_files(
                tx, static_cast<std::int32_t>(*id));
            if (!counted) return counted;
        }
        return utils::ok();
    });
    if (!done) return std::move(done).error().context("remove album members of missing images");
    return utils::ok();
}

}  // namespace tesvani::database::items::virtual_files
