/*
 * Stores album members and keeps them in step with the photo library. A member names its picture
 * by path and by content hash, and the repair methods use the hash to find where the picture is
 * now. They go through change_and_recount, so the albums touched get new counts in the same
 * transaction. Input passes from from_json through to_model to create or update. Listing and
 * counting share Query::to_condition, so that a page and its total follow the same filter. In
 * insert_dir, the pair returned by insert carries the album id from one image to the next.
 */
#include "database/items/virtual_files.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/entity/images.h"
#include "database/items/images.h"
#include "database/items/json_fields.h"
#include "database/items/virtual_directories.h"
#include "database/row_sinks.h"
#include "utils/time.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tesvani::database::items::virtual_files {

namespace {

// Inside a library folder, with content that no image row carries.
constexpr std::string_view MISSING =
    "file_hash NOT IN (SELECT file_hash FROM images) AND EXISTS (SELECT 1 FROM folders WHERE "
    "substr(virtual_files.path, 1, length(rtrim(folders.path, '/')) + 1) = rtrim(folders.path, '/') || '/')";
// Whose path no image row holds, while a live image carries its content.
constexpr std::string_view DETACHED =
    "NOT EXISTS (SELECT 1 FROM images WHERE images.path = virtual_files.path) AND EXISTS "
    "(SELECT 1 FROM images WHERE images.file_hash = virtual_files.file_hash AND images.deleted_at IS NULL)";
// Takes path and name from the live image with the lowest id, so with copies 12 and 40 the member
// follows 12. The filter put in for {} has to guarantee such an image, as DETACHED does; otherwise
// the subquery is empty and both columns become NULL.
constexpr std::string_view REATTACH =
    "UPDATE virtual_files SET (path, name) = (SELECT images.path, images.name FROM images WHERE "
    "images.file_hash = virtual_files.file_hash AND images.deleted_at IS NULL ORDER BY images.id LIMIT 1) "
    "WHERE {}";
// Content hashes bound per statement.
constexpr std::size_t CHUNK_HASHES = 10000;

// Stops at the first row that cannot be read, so callers get the full list or an error.
utils::Result<std::vector<entity::virtual_files::Model>> read_members(const Rows& rows) {
    std::vector<entity::virtual_files::Model> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto model = entity::virtual_files::from_row(row);
        if (!model) return std::move(model).error().context("read an album member row");
        out.push_back(std::move(*model));
    }
    return out;
}

}  // namespace

// The reads return nothing to check one by one; problems with the fields come out of finish(), so
// `file` must not be used before that call has succeeded.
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

// An absent type or extra is left unset on the row and not assigned an empty value.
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

namespace {

// Runs `change` on the members matching `where`, then recounts the albums they belong to.
utils::Result<void> change_and_recount(Session& tx, std::string_view where, std::string_view change) {
    // Read first, so that the albums recounted are those whose members change.
    auto albums = tx.query(fmt::format("SELECT parent_id FROM virtual_files WHERE {} GROUP BY parent_id", where));
    if (!albums) return std::move(albums).error().context("read albums of the members");
    // No member matches, so neither the change nor a recount has anything to do.
    if (albums->empty()) return utils::ok();
    // `change` is known only at run time, which is why it needs fmt::runtime. It has to contain a
    // {} for the filter, so that the statement hits the same members as the query above.
    auto changed = tx.execute(fmt::format(fmt::runtime(change), where));
    if (!changed) return std::move(changed).error();
    for (const auto& row : *albums) {
        const auto id = row.at(0).integer();
        // Members without a parent_id form a group of their own, and there is no album to recount
        // for them.
        if (!id) continue;
        auto counted = virtual_directories::VirtualDirectory::update_files(tx, static_cast<std::int32_t>(*id));
        if (!counted) return counted;
    }
    return utils::ok();
}

}  // namespace

// Gives members whose path is gone the path and name of a live image with the same content.
// Members whose content has no live image are left alone.
utils::Result<void> VirtualFile::reattach(const Connection& connection) {
    auto done = connection.transaction([](Session& tx) -> utils::Result<void> {
        if (auto moved = change_and_recount(tx, DETACHED, REATTACH); !moved) return moved;
        // Photos back at the paths their members name need a recount too.
        return virtual_directories::VirtualDirectory::update_stale_files(tx);
    });
    if (!done) return std::move(done).error().context("point album members at their photos");
    return utils::ok();
}

// The folder test in MISSING compares whole path parts: for the folder "/photos/" it takes the
// first 8 characters of the member's path and compares them with "/photos/", so "/photos/a.jpg"
// matches and "/photos2/a.jpg" does not. A soft-deleted image row still counts as carrying the
// content, so its members are kept.
utils::Result<void> VirtualFile::delete_missing(const Connection& connection) {
    auto done = connection.transaction([](Session& tx) -> utils::Result<void> {
        // A member whose file moved or has a copy follows its content instead of pointing at
        // nothing.
        if (auto moved = change_and_recount(tx, DETACHED, REATTACH); !moved) return moved;
        // The user's albums keep theirs: they name the content, which comes back with the photo.
        auto removed = change_and_recount(tx, MISSING,
                                          "DELETE FROM virtual_files WHERE {} AND parent_id IN "
                                          "(SELECT id FROM virtual_directories WHERE auto = 1)");
        // The albums were picked by MISSING alone, so a user's album holding such members is
        // recounted too, although its members stay.
        if (!removed) return removed;
        return virtual_directories::VirtualDirectory::update_stale_files(tx);
    });
    if (!done) return std::move(done).error().context("remove album members of missing images");
    return utils::ok();
}

// Streams one page of members into `out`, without building a list here.
utils::Result<void> VirtualFile::find_ext(const Query& filter,
                                         const query::pagination::Pagination& page,
                                         Session& session, RowSink& out) {
    const auto condition = filter.to_condition();
    // The sort column becomes part of the SQL text and cannot be bound, so it is resolved against
    // the table's column names.
    const auto order = page.order_column("", entity::virtual_files::COLUMN_NAMES);
    // The order must follow the placeholders: first the filter's values, then the page size for
    // LIMIT, then the offset.
    Params params = condition.params;
    params.emplace_back(page.page_size());
    params.emplace_back(page.offset());
    auto read = session.query_into(
        fmt::format("SELECT {} FROM virtual_files{} ORDER BY {} LIMIT ? OFFSET ?",
                    entity::virtual_files::select_list(), query::where_clause(condition),
                    order.sql()),
        params, out);
    if (!read) return std::move(read).error().context("list album members");
    // The query itself succeeded, but the inner optional holds an error that arose while a row was
    // being read.
    if (*read) return std::move(**read).context("read an album member row");
    return utils::ok();
}

// Collects the page by handing the streaming overload a sink that turns each row into a model.
utils::Result<std::vector<entity::virtual_files::Model>> VirtualFile::find_ext(
    const Query& filter, const query::pagination::Pagination& page, Session& session) {
    ModelRows<entity::virtual_files::Model, entity::virtual_files::from_view> rows;
    if (auto read = find_ext(filter, page, session, rows); !read) return std::move(read).error();
    return std::move(rows).take();
}

utils::Result<std::int64_t> VirtualFile::count(const Query& filter, Session& session) {
    const auto condition = filter.to_condition();
    auto value = session.query_value(
        "SELECT COUNT(*) FROM virtual_files" + query::where_clause(condition), condition.params);
    if (!value) return std::move(value).error().context("count album members");
    // No value and a NULL value both count as 0.
    return *value ? (*value)->integer().value_or(0) : 0;
}

// As with albums, the id comes from the argument and the update time is stamped here, whatever
// `file` holds.
utils::Result<void> VirtualFile::update(const Connection& connection, std::int32_t id,
                                        const VirtualFile& file) {
    auto row = file.to_model();
    row.id = id;
    row.updated_at = std::optional(entity::DateTime::now_utc());
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error();
    auto updated = entity::virtual_files::update(*lease, row);
    if (!updated) return std::move(updated).error();
    return utils::ok();
}

// Deletes the row for good, in contrast to disable. An id that matches no member is not an error.
utils::Result<void> VirtualFile::remove(const Connection& connection, std::int32_t id) {
    auto done = connection.execute("DELETE FROM virtual_files WHERE id = ?", {id});
    if (!done) return std::move(done).error().context(fmt::format("remove album member {}", id));
    return utils::ok();
}

// Only sets the mark: the row stays in the table, and queries see it unless their `deleted` filter
// is false.
utils::Result<void> VirtualFile::disable(const Connection& connection, std::int32_t id) {
    auto done = connection.execute(
        "UPDATE virtual_files SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
    if (!done) return std::move(done).error().context(fmt::format("soft-delete album member {}", id));
    return utils::ok();
}

utils::Result<void> VirtualFile::restore(const Connection& connection, std::int32_t id) {
    auto done = connection.execute("UPDATE virtual_files SET deleted_at = NULL WHERE id = ?", {id});
    if (!done) return std::move(done).error().context(fmt::format("restore album member {}", id));
    return utils::ok();
}

// Reuses the list filter with `deleted` set to true. That setting is what confines the DELETE to
// rows with a deleted_at, so it must not be dropped.
utils::Result<void> VirtualFile::clean(const Connection& connection) {
    Query deleted;
    deleted.deleted = true;
    const auto condition = deleted.to_condition();
    auto done = connection.execute("DELETE FROM virtual_files" + query::where_clause(condition),
                                   condition.params);
    if (!done) return std::move(done).error().context("remove the soft-deleted album members");
    return utils::ok();
}

// Works in two steps: it finds the album linked to the given table and id, then reads that album's
// members. A missing album is an error, while an album without members gives an empty list.
utils::Result<std::vector<entity::virtual_files::Model>> VirtualFile::find_by_relational_id(
    Session& session, const std::string& table, std::int32_t id) {
    auto album = session.query_value(
        "SELECT id FROM virtual_directories WHERE relational_table = ? AND relational_id = ? "
        "LIMIT 1",
        {table, id});
    if (!album) return std::move(album).error().context("look up the related album");
    if (!*album) return utils::Error("not found");
    auto rows = session.query(
        fmt::format("SELECT {} FROM virtual_files WHERE parent_id = ?",
                    entity::virtual_files::select_list()),
        {(*album)->integer().value_or(0)});
    if (!rows) return std::move(rows).error().context("read the related album's members");
    return read_members(*rows);
}

// Adds the member and returns its album id and its own id, in that order. With parent_id 0 it
// first creates an album and writes the new id back into `file`, so the caller's object changes.
utils::Result<std::pair<std::int32_t, std::int32_t>> VirtualFile::insert(VirtualFile& file,
                                                                         Session& tx) {
    if (file.parent_id != 0) {
        // The same path is held once per album: if it is there already, the existing ids are
        // returned and nothing is written, which makes repeated calls harmless.
        auto held = tx.query_one(
            "SELECT parent_id, id FROM virtual_files WHERE parent_id = ? AND path = ? LIMIT 1",
            {file.parent_id, file.path});
        if (!held) return std::move(held).error().context("look for the member's path");
        if (*held) {
            return std::pair{static_cast<std::int32_t>((*held)->at(0).integer().value_or(0)),
                             static_cast<std::int32_t>((*held)->at(1).integer().value_or(0))};
        }
    } else {
        // The new album is named after the current time down to the second. It uses this picture
        // as its cover and starts with counts of 1, since the member is added right below.
        virtual_directories::VirtualDirectory album;
        album.name = utils::date(0, "[year][month][day][hour][minute][second]");
        album.cover = file.path;
        album.files = 1;
        album.images = 1;
        album.parent_id = 0;
        auto row = album.to_model();
        row.created_at = entity::DateTime::now_utc();
        auto id = virtual_directories::VirtualDirectory::create(row, tx);
        if (!id) return std::move(id).error();
        file.parent_id = *id;
    }
    auto row = file.to_model();
    row.created_at = entity::DateTime::now_utc();
    auto id = create(row, tx);
    if (!id) return std::move(id).error();
    return std::pair{file.parent_id, *id};
}

// Files images into an album, or into a new one when dir_id is 0. Images that the album already
// holds are not added again but are still marked as filed by hand, because insert returns their
// member id too.
utils::Result<void> VirtualFile::insert_dir(const Connection& connection,
                                            const std::vector<std::int32_t>& ids,
                                            std::int32_t dir_id) {
    // The image read shares the transaction, so that a long id list, read in chunks, sees one
    // state.
    auto done = connection.transaction([&](Session& tx) -> utils::Result<void> {
        auto images = images::Image::find_by_id_list(ids, tx);
        if (!images) return std::move(images).error();
        // The album's type is passed on to its members. If there is no such album the type stays
        // empty, which also rules out the place clean-up below.
        auto album = entity::virtual_directories::find_by_id(tx, dir_id);
        if (!album) return std::move(album).error().context(fmt::format("read album {}", dir_id));
        std::optional<std::string> type;
        if (*album) type = (*album)->type;

        std::int32_t target = dir_id;
        for (const auto& image : *images) {
            VirtualFile file;
            file.parent_id = target;
            file.name = image.name;
            file.path = image.path;
            file.file_hash = image.file_hash;
            file.type = type;
            auto added = insert(file, tx);
            if (!added) return std::move(added).error();
            // With dir_id 0 and three images, the first insert creates an album, say 57, and the
            // other two join it. Without this line each image would get an album of its own.
            target = added->first;
            // A member the grouping made becomes the user's once filed there by hand.
            auto marked = tx.execute("UPDATE virtual_files SET extra = ? WHERE id = ?", {FILED_BY_HAND, added->second});
            if (!marked) return std::move(marked).error().context("mark the member filed by hand");
        }
        // A photo filed into a place leaves its other places; filed into an album it stays in
        // every automatic album it is in.
        for (std::size_t start = 0; type == "geo" && start < images->size(); start += CHUNK_HASHES) {
            // With 25000 images the rounds cover 0 to 10000, 10000 to 20000 and 20000 to 25000.
            // The comparison with "geo" is false for an empty type, so the loop is then not
            // entered.
            const std::size_t end = std::min(images->size(), start + CHUNK_HASHES);
            // The target album is bound first because its placeholder comes before the hashes; it
            // is the one place that keeps the photos.
            Params params{target};
            std::string marks;
            for (std::size_t i = start; i < end; ++i) {
                params.emplace_back((*images)[i].file_hash);
                // Builds one placeholder per hash, so three hashes give "?, ?, ?".
                marks += i == start ? "?" : ", ?";
            }
            auto removed = tx.execute(
                "DELETE FROM virtual_files WHERE parent_id <> ? AND type = 'geo' AND file_hash IN (" +
                    marks + ")",
                params);
            if (!removed) return std::move(removed).error().context("remove place memberships");
        }
        // Counts `target` and not dir_id, since the album may have been created during the loop.
        return virtual_directories::VirtualDirectory::update_files(tx, target);
    });
    if (!done) return std::move(done).error().context(fmt::format("file images into album {}", dir_id));
    return utils::ok();
}

// Fields missing from the request stay empty and add no condition later. Values that cannot be
// read are reported by finish().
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

// Turns the filled fields into conditions that must all hold, each with its bound values beside
// it.
query::Condition Query::to_condition() const {
    std::vector<query::Condition> terms;
    // Both fields search the name column, and `search` wins if both are given. The text "cat" is
    // bound as "%cat%", so it matches anywhere in the name.
    if (const auto& text = search ? search : name) {
        terms.push_back({"name LIKE ?", {fmt::format("%{}%", *text)}});
    }
    if (parent_id) terms.push_back({"parent_id = ?", {*parent_id}});
    if (type) terms.push_back({"type = ?", {*type}});
    // Has three states: true gives only soft-deleted members, false only live ones, and leaving it
    // empty gives both.
    if (deleted) terms.push_back({*deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL", {}});
    if (auto range_term = range.to_query()) terms.push_back(std::move(*range_term));
    return query::all_of(std::move(terms));
}

}  // namespace tesvani::database::items::virtual_files
