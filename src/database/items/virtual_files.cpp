#include "database/items/virtual_files.h"

#include "database/connection.h"
#include "database/items/json_fields.h"
#include "database/items/virtual_directories.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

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

entity::virtual_files::ActiveModel VirtualFile::to_model() const {
    entity::virtual_files::ActiveModel row;
    row.parent_id = parent_id;
    row.name = name;
    row.path = path;
    if (type) row.type = *type;
    if (extra) row.extra = *extra;
    row.file_hash = file_hash;
    return row;
}

utils::Result<std::int32_t> VirtualFile::create(const entity::virtual_files::ActiveModel& row,
                                                Session& session) {
    auto id = entity::virtual_files::insert(session, row);
    if (!id) return std::move(id).error().context("add album member");
    return id;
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

utils::Result<Query> Query::from_query(const query_fields::Pairs& pairs) {
    Query query;
    query_fields::Reader reader(pairs);
    reader.read("name", query.name);
    reader.read("parent_id", query.parent_id);
    reader.read("type", query.type);
    reader.read("deleted", query.deleted);
    reader.read("search", query.search);
    reader.read_range(query.range);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return query;
}

query::Condition Query::to_condition() const {
    std::vector<query::Condition> terms;
    if (const auto& text = search ? search : name) {
        terms.push_back({"name LIKE ?", {fmt::format("%{}%", *text)}});
    }
    if (parent_id) terms.push_back({"parent_id = ?", {*parent_id}});
    if (type) terms.push_back({"type = ?", {*type}});
    if (deleted) terms.push_back({*deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL", {}});
    if (auto range_term = range.to_query()) terms.push_back(std::move(*range_term));
    return query::all_of(std::move(terms));
}

}  // namespace tesvani::database::items::virtual_files
