/*
 * Adds, lists, renames and removes library folders, and keeps the rows derived from their photos
 * in step with the image rows. A removal reads the content hashes below the folder, deletes the
 * folder and image rows, and hands the hashes to purge_uncarried, which drops what no image row
 * carries. The hashes must be read before the image rows go, since those rows are their source.
 * chain_remove takes this path for folder records and remove_dir for a bare directory path; both
 * kinds of removal then end in try_reset_database. Rows below a folder are selected by a text
 * range, while the overlap checks for a new folder compare resolved paths.
 */
#include "database/items/folders.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/items/json_fields.h"
#include "database/items/persons.h"
#include "database/items/virtual_directories.h"
#include "database/row_sinks.h"
#include "native/task/fs.h"
#include "utils/folder_path.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace tesvani::database::items::folders {

namespace {

// Values per IN list: well under SQLite's limit on bound values, so a folder of any size can
// be removed in one transaction.
constexpr std::size_t IN_CHUNK = 500;

// Builds the inside of an IN list: 3 gives "?, ?, ?". A count of 0 would give an empty list, but
// the chunk loops that call this do not run for an empty vector.
std::string placeholders(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

// Runs `sql` (holding one "{}" for the IN list) once per chunk of `values`.
template <typename T>
utils::Result<void> execute_chunked(Session& tx, std::string_view sql,
                                    const std::vector<T>& values) {
    // 1200 values run as three statements of 500, 500 and 200; with no values nothing is executed
    // and the result is ok. Chunks that ran before a failing one are undone only by the caller's
    // transaction.
    for (std::size_t start = 0; start < values.size(); start += IN_CHUNK) {
        const std::size_t count = std::min(IN_CHUNK, values.size() - start);
        Params params(values.begin() + start, values.begin() + start + count);
        // The statement text is rebuilt for each chunk because the last one may be shorter, and
        // the number of "?" must equal the number of bound values.
        auto done = tx.execute(fmt::format(fmt::runtime(sql), placeholders(count)), params);
        if (!done) return std::move(done).error();
    }
    return utils::ok();
}

namespace fs = std::filesystem;

// The prefix that every image path inside the folder starts with.
std::string folder_prefix(const std::string& path) {
    // The root stays "/" instead of turning into "//", which no stored path would start with. An
    // empty path also yields "/".
    if (!path.empty() && path.back() == '/') return path;
    return path + "/";
}

// The texts that start with `prefix` (ending in "/") are exactly those in [low, high): the
// prefix with its last byte raised bounds them. A range the path indexes can serve, and exact:
// "_" and "%" are plain characters, case counts, and "/p/a" never takes "/p/ab".
struct PrefixRange {
    // Inclusive bound, the prefix itself: "/p/a/" for the folder "/p/a".
    std::string low;
    // Exclusive bound: "/p/a0" for the folder "/p/a", because "0" is the character right after
    // "/".
    std::string high;
};

PrefixRange prefix_range(const std::string& folder) {
    PrefixRange range{folder_prefix(folder), folder_prefix(folder)};
    // folder_prefix ends its result in "/", so the string is not empty here and raising the last
    // byte cannot overflow.
    range.high.back() = static_cast<char>(range.high.back() + 1);
    return range;
}

// The content hashes of the image rows below `folder`.
utils::Result<std::vector<std::string>> hashes_under(Session& session, const std::string& folder) {
    // Soft-deleted image rows are included, as the query does not look at deleted_at. Photos with
    // the same content give the same hash several times; purge_uncarried removes the repeats.
    const auto range = prefix_range(folder);
    auto rows = session.query("SELECT file_hash FROM images WHERE path >= ? AND path < ? AND file_hash IS NOT NULL",
                              {range.low, range.high});
    if (!rows) return std::move(rows).error().context(fmt::format("hashes of the images under {}", folder));
    std::vector<std::string> hashes;
    hashes.reserve(rows->size());
    for (const auto& row : *rows) {
        if (const auto* hash = row.at(0).text()) hashes.push_back(*hash);
    }
    return hashes;
}

// Whether canonical `path` is `root` or lies below it.
bool lies_under(const std::string& path, const std::string& root) {
    // The root needs its own case: for "/p" the character after the one-byte root is "p", not "/",
    // so the general test below would fail.
    if (root == "/") return true;
    // The separator test keeps siblings apart: "/p/ab" starts with "/p/a", but the next character
    // is "b", so it is not below it. Both arguments must come without a trailing slash, the root
    // excepted.
    return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// A stored folder as a canonical path; one that no longer resolves is taken as written.
std::string resolved(const std::string& stored) {
    std::error_code ec;
    // weakly_canonical follows links in the part of the path that exists and appends the
    // remainder, so a folder that has since been deleted can still be compared with a new one.
    auto path = fs::weakly_canonical(stored, ec);
    if (ec) path = fs::absolute(stored, ec).lexically_normal();
    auto text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Trailing slashes are gone by now except for the root itself, which is the form lies_under
    // expects of its root argument.
    return text;
}

// The checks of a new folder's path, each following links.
utils::Result<std::string> checked_directory(const std::string& path) {
    // The error_code overloads report failures through ec instead of throwing, so a bad path comes
    // back as an ordinary error result.
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return utils::Error("path not exists");
    if (!fs::is_directory(status)) return utils::Error("path is not dir");
    // Indexing lists and enters every folder below: both rights are needed.
    if (::access(path.c_str(), R_OK | X_OK) != 0) return utils::Error("path is not readable");
    // Links and dot segments are resolved for the overlap checks of insert; the row itself keeps
    // the path as the caller wrote it.
    auto canonical = fs::canonical(path, ec);
    if (ec) return utils::Error("path not exists");
    return canonical.string();
}

utils::Result<std::vector<entity::folders::Model>> folders_where(Session& session, const query::Condition& condition) {
    // The condition's text and its bound values travel together, so params has to be passed
    // unchanged in the order the clause was built.
    auto rows = session.query(fmt::format("SELECT {} FROM folders{}", entity::folders::select_list(),
                                          query::where_clause(condition)),
                              condition.params);
    if (!rows) return std::move(rows).error().context("select folders");
    std::vector<entity::folders::Model> folders;
    for (const auto& row : *rows) {
        auto folder = entity::folders::from_row(row);
        if (!folder) return std::move(folder).error();
        folders.push_back(std::move(*folder));
    }
    return folders;
}

// Removes what was derived from the content in `file_hashes` that no image row carries any more:
// embeddings, faces and the members of automatic albums; then the automatic albums and the
// unnamed automatic persons left empty. What the user made stays: their own albums keep their
// members and their persons their faces, which name the content and so come back with the photo
// (recounted meanwhile), and persons keep their names.
utils::Result<void> purge_uncarried(Session& tx, std::vector<std::string>& file_hashes) {
    // Sorting brings equal hashes together so that unique can drop them, and each hash is bound in
    // one chunk only. The caller's vector is changed in place.
    std::sort(file_hashes.begin(), file_hashes.end());
    file_hashes.erase(std::unique(file_hashes.begin(), file_hashes.end()), file_hashes.end());
    constexpr std::string_view uncarried = "NOT EXISTS (SELECT 1 FROM images WHERE images.file_hash = {0}.file_hash)";
    // The doubled braces survive this formatting as a single "{}", the slot that later takes the
    // placeholders. For "faces" the result is "file_hash IN ({}) AND NOT EXISTS (SELECT 1 FROM
    // images WHERE images.file_hash = faces.file_hash)". A photo stored in both "/p/a" and "/p/b"
    // therefore keeps its faces when only "/p/a" is removed.
    const auto where = [&](std::string_view table) {
        return fmt::format("file_hash IN ({{}}) AND {}", fmt::format(fmt::runtime(uncarried), table));
    };
    constexpr std::string_view automatic = "parent_id IN (SELECT id FROM virtual_directories WHERE auto = 1)";
    std::vector<std::int32_t> albums;
    std::vector<std::int32_t> owners;
    // The affected albums and persons are collected before any delete: once a face row is gone,
    // nothing here would tell which person has to be recounted.
    for (std::size_t start = 0; start < file_hashes.size(); start += IN_CHUNK) {
        const std::size_t count = std::min(IN_CHUNK, file_hashes.size() - start);
        Params params(file_hashes.begin() + start, file_hashes.begin() + start + count);
        const auto in = placeholders(count);
        // NOT before the automatic test selects the albums the user made. Their member rows stay,
        // but their photos are no longer present, so the albums need a recount.
        auto kept = tx.query(fmt::format("SELECT DISTINCT parent_id FROM virtual_files WHERE {} AND NOT {}",
                                         fmt::format(fmt::runtime(where("virtual_files")), in), automatic),
                             params);
        if (!kept) return std::move(kept).error().context("read albums of removed photos");
        for (const auto& row : *kept) albums.push_back(static_cast<std::int32_t>(row.at(0).integer().value_or(0)));
        auto found = tx.query(fmt::format("SELECT DISTINCT person_id FROM faces WHERE person_id IS NOT NULL AND {}",
                                          fmt::format(fmt::runtime(where("faces")), in)),
                              params);
        if (!found) return std::move(found).error().context("read persons of removed photos");
        for (const auto& row : *found) owners.push_back(static_cast<std::int32_t>(row.at(0).integer().value_or(0)));
    }
    // Each delete repeats the NOT EXISTS test in SQL instead of relying on the hash list, which
    // may name content that an image row elsewhere still carries.
    if (auto done = execute_chunked(tx, "DELETE FROM embeddings WHERE " + where("embeddings"), file_hashes); !done) {
        return std::move(done).error().context("delete embeddings");
    }
    // The faces of the user's persons stay with the content, like the user's album members.
    const auto faces = fmt::format("DELETE FROM faces WHERE {} AND {}", where("faces"), persons::NOT_USERS_FACE);
    if (auto done = execute_chunked(tx, faces, file_hashes); !done) {
        return std::move(done).error().context("delete faces");
    }
    auto members = fmt::format("DELETE FROM virtual_files WHERE {} AND {}", where("virtual_files"), automatic);
    if (auto done = execute_chunked(tx, members, file_hashes); !done) {
        return std::move(done).error().context("delete members of automatic albums");
    }
    // DISTINCT works within one chunk, so an album with members in two chunks is listed twice and
    // simply recounted twice.
    for (const auto album : albums) {
        if (auto done = virtual_directories::VirtualDirectory::update_files(tx, album); !done) return done;
    }
    // The recount and both clean-ups follow the deletes, because only then are the albums and
    // persons that lost their last row empty.
    if (auto done = persons::update_stats_of(tx, owners); !done) return done;
    if (auto emptied = persons::Person::auto_clean(tx); !emptied) return emptied;
    return virtual_directories::VirtualDirectory::auto_clean(tx);
}

// Must run inside the caller's transaction, with file_hashes read beforehand. The image rows go
// before purge_uncarried is called; in the reverse order its NOT EXISTS test would still find them
// and keep every derived row.
utils::Result<void> remove_in(Session& tx, std::vector<std::string>& file_hashes,
                              const std::vector<entity::folders::Model>& folders) {
    std::vector<std::int32_t> ids;
    ids.reserve(folders.size());
    for (const auto& folder : folders) ids.push_back(folder.id);
    if (auto done = execute_chunked(tx, "DELETE FROM folders WHERE id IN ({})", ids); !done) {
        return std::move(done).error().context("delete folder rows");
    }
    // With nested folders in the list, the inner one may find its image rows already deleted by
    // the outer one; deleting zero rows is not an error.
    for (const auto& folder : folders) {
        const auto range = prefix_range(folder.path);
        auto done = tx.execute("DELETE FROM images WHERE path >= ? AND path < ?", {range.low, range.high});
        if (!done) {
            return std::move(done).error().context(fmt::format("delete images under {}", range.low));
        }
    }
    return purge_uncarried(tx, file_hashes);
}

}  // namespace

// name and path are required, type and images may be missing. The single reads return nothing that
// is checked here; their outcome is taken once, from finish.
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

// An absent type or images leaves that column unset in the row rather than writing a value for it.
entity::folders::ActiveModel Folder::to_model() const {
    entity::folders::ActiveModel row;
    row.name = name;
    if (type) row.type = *type;
    row.path = path;
    if (images) row.images = *images;
    return row;
}

// Streams one page of matching folders into out, without building a vector of them first.
utils::Result<void> Folder::find(Session& session, const query::Condition& condition,
                                const query::pagination::Pagination& pagination, RowSink& out) {
    // A column name cannot be a bound value, so the order goes into the SQL as text and is chosen
    // against the table's column names.
    const auto order = pagination.order_column({}, entity::folders::COLUMN_NAMES);
    Params params = condition.params;
    // These two follow the condition's values because LIMIT and OFFSET stand after the WHERE
    // clause and "?" binds by position.
    params.emplace_back(pagination.page_size());
    params.emplace_back(pagination.offset());
    auto read = rows_read(session.query_into(
        fmt::format("SELECT {} FROM folders{} ORDER BY {} LIMIT ? OFFSET ?",
                    entity::folders::select_list(), query::where_clause(condition), order.sql()),
        params, out));
    if (!read) {
        return std::move(read).error().context(fmt::format("list folders page {}", pagination.page_index()));
    }
    return utils::ok();
}

// The same page as models: the rows are collected by a sink that builds each model, and taken out
// once the read has succeeded.
utils::Result<std::vector<entity::folders::Model>> Folder::find(
    Session& session, const query::Condition& condition,
    const query::pagination::Pagination& pagination) {
    ModelRows<entity::folders::Model, entity::folders::from_view> rows;
    if (auto read = find(session, condition, pagination, rows); !read) return std::move(read).error();
    return std::move(rows).take();
}

// Leaves out soft-deleted folders, unlike holds, which looks at every row.
utils::Result<std::vector<std::string>> Folder::live_paths(Session& session) {
    auto rows = session.query("SELECT path FROM folders WHERE deleted_at IS NULL ORDER BY id");
    if (!rows) return std::move(rows).error().context("list library folder paths");
    std::vector<std::string> paths;
    for (const auto& row : *rows) {
        if (const auto* path = row.at(0).text()) paths.push_back(*path);
    }
    return paths;
}

// Removes the given folders with their images and derived rows in one transaction. file_hashes
// must have been read before the call; it is taken by value since the purge sorts and shortens it.
utils::Result<void> Folder::chain_remove(std::vector<std::string> file_hashes,
                                         const std::vector<entity::folders::Model>& folders,
                                         const Connection& connection, const Unwatch& unwatch) {
    auto removed = connection.transaction(
        [&](Session& tx) { return remove_in(tx, file_hashes, folders); });
    if (!removed) {
        return std::move(removed).error().context(fmt::format("remove {} folders", folders.size()));
    }
    // Watching ends only after the transaction has succeeded, so a failed removal leaves the
    // folders watched. An empty callback skips this step.
    if (unwatch) {
        for (const auto& folder : folders) unwatch(folder.path);
    }
    return utils::ok();
}

// Compares text only, so path must already be in the normalised form given to the stored folders
// here. With "/p/a" stored, "/p/a/x.jpg" is held and "/p/ab/x.jpg" is not.
utils::Result<bool> Folder::holds(Session& session, const std::string& path) {
    auto rows = session.query("SELECT path FROM folders");
    if (!rows) return std::move(rows).error().context("list library folder paths");
    for (const auto& row : *rows) {
        const auto* stored = row.at(0).text();
        if (!stored) continue;
        // A stored path that cannot be normalised is skipped and does not fail the whole check.
        auto folder = utils::folder_path::normalise(*stored);
        // Only the root spelled some way would hold everything; a row like that holds nothing.
        if (!folder || *folder == "/") continue;
        if (lies_under(path, *folder)) return true;
    }
    return false;
}

utils::Result<void> Folder::try_reset_database(const Connection& connection) {
    // Soft-deleted folders count too, so one such row is enough to keep the derived rows.
    auto count = connection.query_value("SELECT COUNT(*) FROM folders");
    if (!count) return std::move(count).error().context("count folders");
    if (*count && (*count)->integer().value_or(0) > 0) return utils::ok();
    // With no folder left only derived rows that no image reaches go; albums, persons, the task
    // journal, settings and the id counters stay, so a folder added back finds them as they were.
    auto done = connection.transaction([](Session& tx) -> utils::Result<void> {
        // UNION yields each hash once across the three tables. The list covers all derived
        // content, and purge_uncarried spares whatever an image row still carries.
        auto rows = tx.query(
            "SELECT file_hash FROM embeddings UNION SELECT file_hash FROM faces "
            "UNION SELECT file_hash FROM virtual_files");
        if (!rows) return std::move(rows).error();
        std::vector<std::string> hashes;
        for (const auto& row : *rows) {
            if (const auto* hash = row.at(0).text()) hashes.push_back(*hash);
        }
        return purge_uncarried(tx, hashes);
    });
    if (!done) return std::move(done).error().context("clear derived rows of an empty library");
    return utils::ok();
}

// Gives the new row's id, or 0 when exactly this path is already stored. A folder that overlaps a
// stored one is an error.
utils::Result<std::int32_t> Folder::insert(const Connection& connection, const Folder& folder) {
    auto canonical = checked_directory(folder.path);
    if (!canonical) return std::move(canonical).error();
    // Checked and inserted in one write transaction: two nested folders added at once cannot
    // both pass.
    return connection.transaction([&](Session& tx) -> utils::Result<std::int32_t> {
        auto stored = tx.query("SELECT path FROM folders");
        if (!stored) return std::move(stored).error().context("read library folders");
        // The exact match is looked for in a pass of its own. lies_under is true for equal paths,
        // so the overlap loop would otherwise report an already stored folder as an error instead
        // of 0.
        for (const auto& row : *stored) {
            const auto* path = row.at(0).text();
            if (path && *path == folder.path) return 0;
        }
        for (const auto& row : *stored) {
            const auto* path = row.at(0).text();
            if (!path) continue;
            // Both sides are compared with links resolved, so a link pointing into a library
            // folder is recognised as being inside it.
            const auto other = resolved(*path);
            // A folder inside another would index its photos twice.
            if (lies_under(*canonical, other)) return utils::Error(fmt::format("path is inside library folder {}", *path));
            // The opposite direction: adding "/p" while "/p/a" is stored.
            if (lies_under(other, *canonical)) return utils::Error(fmt::format("path contains library folder {}", *path));
        }
        auto changed = tx.execute(
            "INSERT INTO folders (name, type, path, images, created_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(path) DO NOTHING",
            {folder.name, folder.type, folder.path, folder.images, entity::DateTime::now_utc().to_rfc3339()});
        if (!changed) return std::move(changed).error().context(fmt::format("insert folder {}", folder.path));
        // After DO NOTHING no row was inserted, and last_insert_rowid would still name some
        // earlier insert.
        if (*changed == 0) return 0;
        return static_cast<std::int32_t>(tx.last_insert_rowid());
    });
}

utils::Result<void> Folder::remove_ext(const Connection& connection, std::int32_t id, const Unwatch& unwatch) {
    std::vector<entity::folders::Model> folders;
    std::vector<std::string> hashes;
    {
        // The block ends the session's life before chain_remove starts its transaction on the same
        // connection.
        auto session = connection.acquire();
        if (!session) return std::move(session).error();
        auto folder = entity::folders::find_by_id(*session, id);
        if (!folder) return std::move(folder).error();
        // The lookup distinguishes a failed query from a query that found nothing; an unknown id
        // is reported as an error.
        if (!*folder) return utils::Error("Folder not found");
        auto found = hashes_under(*session, (*folder)->path);
        if (!found) return std::move(found).error();
        hashes = std::move(*found);
        folders.push_back(std::move(**folder));
    }
    // A folder without image rows goes too: answering ok and keeping it would lie.
    if (auto removed = chain_remove(std::move(hashes), folders, connection, unwatch); !removed) return removed;
    return try_reset_database(connection);
}

// Removes every folder the filter matches in one transaction. Since to_condition adds a type term
// even when no type is given, such a filter reaches only folders without a type.
utils::Result<void> Folder::remove_by_ext(const Connection& connection, const Query& filter, const Unwatch& unwatch) {
    std::vector<entity::folders::Model> folders;
    std::vector<std::string> hashes;
    {
        auto session = connection.acquire();
        if (!session) return std::move(session).error();
        auto found = folders_where(*session, filter.to_condition());
        if (!found) return std::move(found).error();
        folders = std::move(*found);
        for (const auto& folder : folders) {
            auto under = hashes_under(*session, folder.path);
            if (!under) return std::move(under).error();
            hashes.insert(hashes.end(), under->begin(), under->end());
        }
    }
    // Matching nothing counts as success, and the clearing of an empty library is skipped as well.
    if (folders.empty()) return utils::ok();
    if (auto removed = chain_remove(std::move(hashes), folders, connection, unwatch); !removed) return removed;
    return try_reset_database(connection);
}

// Makes a single path component from any text. "a/b?." becomes "a-b?.", then "a-b_.", and finally
// "a-b_" once the trailing dot is dropped; ".." is stripped to nothing and becomes "_".
std::string clean_folder_name(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '\\', '-');
    std::replace(out.begin(), out.end(), '/', '-');
    // A bare drive such as "C:" keeps its colon, which the loop below would turn into "_".
    const bool drive = out.size() == 2 && ((out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z')) &&
                       out[1] == ':';
    if (drive) return out;
    for (char& c : out) {
        // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass as
        // control characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' || c == ':') c = '_';
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty()) return "_";
    return out;
}

// Renames a directory in place, on disk and in the rows that name it, and returns the new path.
// The rows are rewritten first, then the directory is moved, and the commit comes last.
utils::Result<std::string> Folder::rename_dir(const Connection& connection, const std::string& file,
                                              const std::string& target_name) {
    const std::string name = clean_folder_name(target_name);
    std::error_code ec;
    // A missing path, a plain file and a failed lookup all end here, before a transaction is
    // opened.
    if (!fs::is_directory(file, ec)) return utils::Error("file not found");
    std::string base = file;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") return utils::Error("the root folder cannot be renamed");
    const auto slash = base.rfind('/');
    // Only the last component changes. With the name "b", "a" becomes "b", "/a" becomes "/b" and
    // "/p/a" becomes "/p/b".
    const std::string target = slash == std::string::npos ? name
                               : slash == 0              ? "/" + name
                                                         : base.substr(0, slash + 1) + name;
    const auto range = prefix_range(file);
    const std::string new_prefix = target + "/";
    // substr() of SQL counts from 1: the rest of a path after the old prefix.
    const auto rest = static_cast<std::int64_t>(range.low.size()) + 1;
    const auto prefix_length = static_cast<std::int64_t>(range.low.size());
    const auto context = [&] { return fmt::format("rename {} to {}", file, target); };

    auto tx = connection.begin();
    if (!tx) return std::move(tx).error().context(context());
    // Only the leading prefix is rewritten: a path repeating the old text further on keeps it.
    const std::pair<std::string_view, Params> statements[] = {
        {"UPDATE folders SET path = ?, name = ? WHERE path = ? OR path = ?", {target, name, base, base + "/"}},
        {"UPDATE images SET path = ? || substr(path, ?), "
         "folder = CASE WHEN substr(folder, 1, ?) = ? THEN ? || substr(folder, ?) ELSE folder END "
         "WHERE path >= ? AND path < ?",
         {new_prefix, rest, prefix_length, range.low, new_prefix, rest, range.low, range.high}},
        {"UPDATE images SET folder = ? WHERE folder = ? OR folder = ?", {target, file, base}},
        {"UPDATE virtual_files SET path = ? || substr(path, ?) WHERE path >= ? AND path < ?",
         {new_prefix, rest, range.low, range.high}},
        {"UPDATE virtual_directories SET cover = ? || substr(cover, ?) WHERE cover >= ? AND cover < ?",
         {new_prefix, rest, range.low, range.high}},
    };
    // In images, the CASE rewrites folder values that start with the old prefix including its
    // slash; the statement after it handles values that are the folder itself, without that slash.
    // A failing statement returns before the disk is touched.
    for (const auto& [sql, params] : statements) {
        if (auto done = tx->execute(sql, params); !done) return std::move(done).error().context(context());
    }
    // The move runs while the transaction is still open, so a failure here returns without
    // committing the rewritten rows.
    fs::rename(file, target, ec);
    if (ec) return utils::Error(ec.message()).context(context());
    if (auto committed = tx->commit(); !committed) {
        // The rows still name the old path: the folder goes back to it.
        std::error_code back;
        fs::rename(target, file, back);
        auto error = std::move(committed).error().context(context());
        // When the move back fails too, the error carries both causes, because rows and disk then
        // disagree about the folder's name.
        if (back) return std::move(error).context(fmt::format("and moving it back failed: {}", back.message()));
        return error;
    }
    return target;
}

// Works from a path instead of a folder record, so it also serves a directory below a library
// folder. with_local decides whether the directory on disk goes too.
utils::Result<void> Folder::remove_dir(const Connection& connection, const std::string& path, bool with_local) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Something that exists but is not a directory is refused; a path that is already gone passes,
    // so its rows can still be removed.
    if (fs::exists(status) && !fs::is_directory(status)) return utils::Error("file not found");
    const auto range = prefix_range(path);
    auto removed = connection.transaction([&](Session& tx) -> utils::Result<void> {
        auto folder = tx.execute("DELETE FROM folders WHERE path = ? OR path = ?", {path, folder_prefix(path)});
        if (!folder) return std::move(folder).error();
        // Read inside the transaction and ahead of the image delete, which would leave nothing to
        // read.
        auto hashes = hashes_under(tx, path);
        if (!hashes) return std::move(hashes).error();
        auto images = tx.execute("DELETE FROM images WHERE path >= ? AND path < ?", {range.low, range.high});
        if (!images) return std::move(images).error();
        if (auto done = purge_uncarried(tx, *hashes); !done) return done;
        // The disk comes last: an error in any earlier step returns before a file is removed, and
        // a failure here becomes the callback's own error.
        if (with_local) return native::task::fs::remove(path);
        return utils::ok();
    });
    if (!removed) return std::move(removed).error().context(fmt::format("remove {}", path));
    return try_reset_database(connection);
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
    // search wins when both are given, and either one is matched anywhere in the path: "a" binds
    // as "%a%".
    if (const auto& text = search ? search : path) {
        terms.push_back({"path LIKE ?", {fmt::format("%{}%", *text)}});
    }
    // An absent type does not mean any type: it narrows the result to rows whose type is NULL.
    if (type) {
        terms.push_back({"type = ?", {*type}});
    } else {
        terms.push_back({"type IS NULL", {}});
    }
    // Without deleted the term is left out, and live and soft-deleted folders both match.
    if (deleted) terms.push_back({*deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL", {}});
    if (auto range_term = range.to_query()) terms.push_back(std::move(*range_term));
    return query::all_of(std::move(terms));
}

}  // namespace tesvani::database::items::folders
