#include "database/items/folders.h"

#include "database/connection.h"
#include "database/items/json_fields.h"
#include "database/database.h"
#include "database/items/persons.h"
#include "database/items/virtual_directories.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tesvani::database::items::folders {

namespace {

// Values per IN list: well under SQLite's limit on bound values, so a folder of any size can
// be removed in one transaction.
constexpr std::size_t IN_CHUNK = 500;

std::string placeholders(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

// Runs `sql` (holding one "{}" for the IN list) once per chunk of `values`.
template <typename T>
utils::Result<void> execute_chunked(Session& tx, std::string_view sql,
                                    const std::vector<T>& values) {
    for (std::size_t start = 0; start < values.size(); start += IN_CHUNK) {
        const std::size_t count = std::min(IN_CHUNK, values.size() - start);
        Params params(values.begin() + start, values.begin() + start + count);
        auto done = tx.execute(fmt::format(fmt::runtime(sql), placeholders(count)), params);
        if (!done) return std::move(done).error();
    }
    return utils::ok();
}

// The prefix that every image path inside the folder starts with.
std::string folder_prefix(const std::string& path) {
    if (!path.empty() && path.back() == '/') return path;
    return path + "/";
}

utils::Result<void> remove_in(Session& tx, std::vector<std::string>& file_hashes,
                              const std::vector<entity::folders::Model>& folders) {
    std::vector<std::int32_t> ids;
    ids.reserve(folders.size());
    for (const auto& folder : folders) ids.push_back(folder.id);
    if (auto done = execute_chunked(tx, "DELETE FROM folders WHERE id IN ({})", ids); !done) {
        return std::move(done).error().context("delete folder rows");
    }
    for (const auto& folder : folders) {
        // An exact, case-sensitive prefix: "_" and "%" in folder names are plain characters,
        // and "/p/a" never takes the images of "/p/ab".
        const std::string prefix = folder_prefix(folder.path);
        auto done = tx.execute("DELETE FROM images WHERE substr(path, 1, length(?)) = ?",
                               {prefix, prefix});
        if (!done) {
            return std::move(done).error().context(fmt::format("delete images under {}", prefix));
        }
    }
    // Content that another library file still carries keeps its derived rows.
    std::sort(file_hashes.begin(), file_hashes.end());
    file_hashes.erase(std::unique(file_hashes.begin(), file_hashes.end()), file_hashes.end());
    constexpr std::string_view orphaned_embeddings =
        "DELETE FROM embeddings WHERE file_hash IN ({}) AND NOT EXISTS "
        "(SELECT 1 FROM images WHERE images.file_hash = embeddings.file_hash)";
    constexpr std::string_view orphaned_faces =
        "DELETE FROM faces WHERE file_hash IN ({}) AND NOT EXISTS "
        "(SELECT 1 FROM images WHERE images.file_hash = faces.file_hash)";
    constexpr std::string_view orphaned_members =
        "DELETE FROM virtual_files WHERE file_hash IN ({}) AND NOT EXISTS "
        "(SELECT 1 FROM images WHERE images.file_hash = virtual_files.file_hash)";
    if (auto done = execute_chunked(tx, orphaned_embeddings, file_hashes); !done) {
        return std::move(done).error().context("delete embeddings");
    }
    if (auto done = execute_chunked(tx, orphaned_faces, file_hashes); !done) {
        return std::move(done).error().context("delete faces");
    }
    if (auto done = execute_chunked(tx, orphaned_members, file_hashes); !done) {
        return std::move(done).error().context("delete album members");
    }
    if (auto done = persons::Person::auto_clean(tx); !done) return done;
    return virtual_directories::VirtualDirectory::auto_clean(tx);
}

}  // namespace

utils::Result<Folder> Folder::from_json(const nlohmann::json& body) {
    Folder folder;
    json_fields::Reader reader(body);
    reader.required("name", folder.name);
    reader.optional("type", folder.type);
    reader.required("path", folder.path);
    reader.optional("images", folder.images);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return folder;
}

entity::folders::ActiveModel Folder::to_model() const {
    entity::folders::ActiveModel row;
    row.name = name;
    if (type) row.type = *type;
    row.path = path;
    if (images) row.images = *images;
    return row;
}

utils::Result<std::vector<entity::folders::Model>> Folder::find(
    Session& session, const query::Condition& condition,
    const query::pagination::Pagination& pagination) {
    const auto order = pagination.order_column({}, entity::folders::COLUMN_NAMES);
    Params params = condition.params;
    params.emplace_back(pagination.page_size());
    params.emplace_back(pagination.offset());
    auto rows = session.query(
        fmt::format("SELECT {} FROM folders{} ORDER BY {} LIMIT ? OFFSET ?",
                    entity::folders::select_list(), query::where_clause(condition), order.sql()),
        params);
    const auto context = [&] { return fmt::format("list folders page {}", pagination.page_index()); };
    if (!rows) return std::move(rows).error().context(context());
    std::vector<entity::folders::Model> folders;
    folders.reserve(rows->size());
    for (const auto& row : *rows) {
        auto folder = entity::folders::from_row(row);
        if (!folder) return std::move(folder).error().context(context());
        folders.push_back(std::move(*folder));
    }
    return folders;
}

utils::Result<std::vector<std::string>> Folder::live_paths(Session& session) {
    auto rows = session.query("SELECT path FROM folders WHERE deleted_at IS NULL ORDER BY id");
    if (!rows) return std::move(rows).error().context("list library folder paths");
    std::vector<std::string> paths;
    for (const auto& row : *rows) {
        if (const auto* path = row.at(0).text()) paths.push_back(*path);
    }
    return paths;
}

utils::Result<void> Folder::chain_remove(std::vector<std::string> file_hashes,
                                         const std::vector<entity::folders::Model>& folders,
                                         const Connection& connection, const Unwatch& unwatch) {
    auto removed = connection.transaction(
        [&](Session& tx) { return remove_in(tx, file_hashes, folders); });
    if (!removed) {
        return std::move(removed).error().context(fmt::format("remove {} folders", folders.size()));
    }
    if (unwatch) {
        for (const auto& folder : folders) unwatch(folder.path);
    }
    return utils::ok();
}

utils::Result<void> Folder::try_reset_database(const Connection& connection) {
    auto count = connection.query_value("SELECT COUNT(*) FROM folders");
    if (!count) return std::move(count).error().context("count folders");
    if (*count && (*count)->integer().value_or(0) > 0) return utils::ok();
    return database::reset();
}

utils::Result<Query> Query::from_query(const query_fields::Pairs& pairs) {
    Query query;
    query_fields::Reader reader(pairs);
    reader.read("path", query.path);
    reader.read("type", query.type);
    reader.read("deleted", query.deleted);
    reader.read("search", query.search);
    reader.read_range(query.range);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return query;
}

query::Condition Query::to_condition() const {
    std::vector<query::Condition> terms;
    if (const auto& text = search ? search : path) {
        terms.push_back({"path LIKE ?", {fmt::format("%{}%", *text)}});
    }
    if (type) {
        terms.push_back({"type = ?", {*type}});
    } else {
        terms.push_back({"type IS NULL", {}});
    }
    if (deleted) terms.push_back({*deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL", {}});
    if (auto range_term = range.to_query()) terms.push_back(std::move(*range_term));
    return query::all_of(std::move(terms));
}

}  // namespace tesvani::database::items::folders
