/*
 * Keeps the library database in step with file edits and reads the data that edits are planned
 * from. Edits go through a transaction handed out by the store: the caller changes rows for the
 * files it renamed, copied or removed, runs the clean-up, then commits, and the changes stay
 * pending until that commit. Reads run straight on the connection and share two helpers that turn
 * rows into images or names. Database failures come back as error results for the caller to
 * handle.
 */
#include "native/task/library.h"

#include "database/connection.h"
#include "database/items/persons.h"
#include "database/items/tasks.h"
#include "database/items/virtual_directories.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace tesvani::native::task {
namespace {

using database::Params;
using database::Row;
using database::Session;
using database::Value;

// The order is a contract with `image_of`, which reads these columns by position 0 to 5; change
// both together.
constexpr const char* IMAGE_COLUMNS = "path, file_hash, location, camera, keywords, date_time";

// A value that holds no text, such as NULL, gives nullopt rather than an empty string.
std::optional<std::string> text_of(const Value& value) {
    if (const auto* text = value.text()) return *text;
    return std::nullopt;
}

// Path and hash fall back to an empty string, while location, camera and keywords stay absent, so
// callers can tell "no value" from an empty one. A stored date that `read_date_time` rejects
// leaves `date_time` unset and does not fail the row.
EditImage image_of(const Row& row) {
    EditImage image;
    image.path = text_of(row.at(0)).value_or("");
    image.file_hash = text_of(row.at(1)).value_or("");
    image.location = text_of(row.at(2));
    image.camera = text_of(row.at(3));
    image.keywords = text_of(row.at(4));
    if (auto stored = text_of(row.at(5))) image.date_time = read_date_time(*stored);
    return image;
}

// `sql` must select exactly `IMAGE_COLUMNS`, in that order.
utils::Result<std::vector<EditImage>> images_of(const database::Connection& connection, const std::string& sql,
                                                const Params& params) {
    auto rows = connection.query(sql, params);
    if (!rows) return std::move(rows).error();
    std::vector<EditImage> images;
    for (const auto& row : *rows) images.push_back(image_of(row));
    return images;
}

utils::Result<std::vector<std::string>> names_of(const database::Connection& connection, const std::string& sql,
                                                 const Params& params) {
    auto rows = connection.query(sql, params);
    if (!rows) return std::move(rows).error();
    std::vector<std::string> names;
    for (const auto& row : *rows) {
        // Rows whose name is not text are skipped, so the result can be shorter than the row set.
        if (auto name = text_of(row.at(0))) names.push_back(std::move(*name));
    }
    return names;
}

// Copies the row `id` of `table` with new path and name; every other column (the id aside) is
// taken as it is. The column names come from the schema itself.
utils::Result<void> copy_row(Session& session, const char* table, std::int64_t id, const std::string& to,
                             const std::string& name) {
    // The table name is formatted into the SQL, not bound, so pass only fixed names, as
    // `copy_rows` does.
    auto columns = session.query(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
    if (!columns) return std::move(columns).error();
    std::string insert, select;
    Params params;
    for (const auto& column : *columns) {
        const auto* column_name = column.at(0).text();
        // Leaving the id out keeps the new row from repeating the source row's key.
        if (column_name == nullptr || *column_name == "id") continue;
        if (!insert.empty()) {
            insert += ", ";
            select += ", ";
        }
        insert += fmt::format("\"{}\"", *column_name);
        // With columns id, path, name, camera this builds INSERT INTO images ("path", "name",
        // "camera") SELECT ?, ?, "camera" FROM images WHERE id = ?. Parameters are added in the
        // same pass as their marks, so they match whichever of path and name comes first in the
        // schema.
        if (*column_name == "path" || *column_name == "name") {
            select += "?";
            params.emplace_back(*column_name == "path" ? to : name);
        } else {
            select += fmt::format("\"{}\"", *column_name);
        }
    }
    // The id goes last because its mark stands in the WHERE clause, after the marks of the select
    // list.
    params.emplace_back(id);
    auto inserted = session.execute(
        fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} WHERE id = ?", table, insert, select, table), params);
    if (!inserted) return std::move(inserted).error().context(fmt::format("copy {} row", table));
    return utils::ok();
}

// Owns one open database transaction; each method works inside it, so later calls see the rows
// changed by earlier ones.
class LibraryTransaction : public EditTransaction {
public:
    explicit LibraryTransaction(database::Transaction tx) : tx_(std::move(tx)) {}

    utils::Result<void> rename_rows(const std::string& from, const std::string& to, const std::string& name) override {
        for (const char* sql : {"UPDATE images SET path = ?, name = ? WHERE path = ?",
                                "UPDATE virtual_files SET path = ?, name = ? WHERE path = ?"}) {
            if (auto r = tx_.execute(sql, {to, name, from}); !r) return std::move(r).error();
        }
        // Album covers are stored as file paths, so they have to follow the rename too.
        if (auto r = tx_.execute("UPDATE virtual_directories SET cover = ? WHERE cover = ?", {to, from}); !r) {
            return std::move(r).error();
        }
        return utils::ok();
    }

    utils::Result<void> remove_rows(const std::string& from) override {
        for (const char* sql : {"DELETE FROM images WHERE path = ?", "DELETE FROM virtual_files WHERE path = ?"}) {
            if (auto r = tx_.execute(sql, {from}); !r) return std::move(r).error();
        }
        return utils::ok();
    }

    utils::Result<void> copy_rows(const std::string& from, const std::string& to, const std::string& name) override {
        auto image = tx_.query_value("SELECT id FROM images WHERE path = ? LIMIT 1", {from});
        if (!image) return std::move(image).error();
        // The source must have an image row with an integer id; otherwise the copy fails before
        // anything is inserted.
        if (!*image || !(*image)->integer()) return utils::Error("image not found");
        if (auto r = copy_row(tx_, "images", *(*image)->integer(), to, name); !r) return r;
        auto member = tx_.query_value("SELECT id FROM virtual_files WHERE path = ? LIMIT 1", {from});
        if (!member) return std::move(member).error();
        // Belonging to no album is normal, so a missing row here ends the copy successfully.
        if (!*member || !(*member)->integer()) return utils::ok();
        return copy_row(tx_, "virtual_files", *(*member)->integer(), to, name);
    }

    utils::Result<bool> holds_image(const std::string& path) override {
        auto found = tx_.query_value("SELECT 1 FROM images WHERE path = ? LIMIT 1", {path});
        if (!found) return std::move(found).error();
        return found->has_value();
    }

    // Call this after the row changes and before `commit`, since it works on the pending state.
    // The first failing step ends it.
    utils::Result<void> auto_clean() override {
        if (auto r = database::items::persons::Person::auto_clean(tx_); !r) return r;
        if (auto r = database::items::virtual_directories::VirtualDirectory::auto_clean(tx_); !r) return r;
        // Removed and copied files change what the albums count.
        return database::items::virtual_directories::VirtualDirectory::update_stale_files(tx_);
    }

    utils::Result<void> commit() override { return tx_.commit(); }

private:
    database::Transaction tx_;
};

}  // namespace

// Reads "2024-05-01T12:30:00", with "T" or a space in the middle and an optional fraction. Only
// digits and separators are checked, not ranges, and text after the seconds or the fraction is
// ignored.
std::optional<path_template::DateTime> read_date_time(std::string_view text) {
    auto number = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
        // Text that is too short gives nullopt here instead of a read past its end.
        if (text.size() < at + n) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return v;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // The number checks must come first: once `second` is present the text has at least 19
    // characters, so indexing up to 16 stays in bounds.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    path_template::DateTime dt{static_cast<int>(*year), *month, *day, *hour, *minute, *second, 0};
    if (text.size() > 19 && text[19] == '.') {
        // The first fraction digit counts 100,000,000 ns and each next one a tenth of that, so
        // ".25" gives 200,000,000 + 50,000,000. After nine digits the scale is 0 and further
        // digits add nothing.
        std::uint32_t scale = 100'000'000;
        for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
            dt.nanosecond += static_cast<std::uint32_t>(text[i] - '0') * scale;
        }
    }
    return dt;
}

utils::Result<std::unique_ptr<EditTransaction>> LibraryStore::begin() {
    auto tx = connection_.begin();
    if (!tx) return std::move(tx).error();
    return std::unique_ptr<EditTransaction>(std::make_unique<LibraryTransaction>(std::move(*tx)));
}

// The chunk is stored as a unit: an error returns before the commit. Each task is filed under its
// type name and source path, with its full JSON as the content.
utils::Result<void> LibraryStore::record_failed(std::span<const fs::FileEditTask> chunk) {
    auto tx = connection_.begin();
    if (!tx) return std::move(tx).error();
    for (const auto& task : chunk) {
        if (auto r = database::items::tasks::set(*tx, std::string(fs::type_name(task.type)), task.from,
                                                 task_to_json(task));
            !r) {
            return r;
        }
    }
    return tx->commit();
}

utils::Result<std::optional<std::string>> LibrarySource::album_name(std::int32_t id) {
    auto row = connection_.query_one("SELECT name FROM virtual_directories WHERE id = ?", {id});
    if (!row) return std::move(row).error();
    // An empty optional means there is no such album; an album whose name is not text gives an
    // empty string instead.
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(text_of((*row)->at(0)).value_or(""));
}

// Membership is matched by path. The IN test returns an image row once even if the album lists its
// path twice.
utils::Result<std::vector<EditImage>> LibrarySource::album_images(std::int32_t id) {
    return images_of(connection_,
                     fmt::format("SELECT {} FROM images WHERE path IN "
                                 "(SELECT path FROM virtual_files WHERE parent_id = ?)",
                                 IMAGE_COLUMNS),
                     {id});
}

// This is a plain string prefix: "/a/b" also matches "/a/bc/x.jpg", so end a folder with its
// separator to get only its contents.
utils::Result<std::vector<EditImage>> LibrarySource::images_under(const std::string& prefix) {
    // substr keeps "%" and "_" in folder names literal, unlike LIKE.
    return images_of(connection_,
                     fmt::format("SELECT {} FROM images WHERE substr(path, 1, length(?)) = ?", IMAGE_COLUMNS),
                     {prefix, prefix});
}

// A person with several faces in the same file is named once.
utils::Result<std::vector<std::string>> LibrarySource::person_names(const std::string& file_hash) {
    return names_of(connection_,
                    "SELECT name FROM persons WHERE id IN (SELECT person_id FROM faces WHERE file_hash = ?)",
                    {file_hash});
}

// Narrower than `member_album_names`: only albums with parent 0 that are not marked auto, and only
// through member rows whose type is empty or NULL.
utils::Result<std::vector<std::string>> LibrarySource::album_names(const std::string& file_hash) {
    return names_of(connection_,
                    "SELECT name FROM virtual_directories WHERE id IN (SELECT parent_id FROM virtual_files "
                    "WHERE file_hash = ? AND (type = '' OR type IS NULL)) AND parent_id = 0 "
                    "AND (auto = 0 OR auto IS NULL)",
                    {file_hash});
}

// Paths without a row are simply missing from the result, and the queries set no order, so match
// images by their path and not by position.
utils::Result<std::vector<EditImage>> LibrarySource::images_at(const std::vector<std::string>& paths) {
    // Read in chunks that stay far below SQLite's bound-parameter limit; a path given twice is
    // asked once, so its row comes once.
    constexpr std::size_t chunk = 500;
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (const auto& path : paths) {
        if (seen.insert(path).second) unique.push_back(path);
    }
    std::vector<EditImage> images;
    for (std::size_t at = 0; at < unique.size(); at += chunk) {
        // 1,200 distinct paths are read as 500, 500 and 200.
        const std::size_t n = std::min(chunk, unique.size() - at);
        std::string marks;
        Params params;
        for (std::size_t i = 0; i < n; ++i) {
            marks += i == 0 ? "?" : ", ?";
            params.emplace_back(unique[at + i]);
        }
        auto part = images_of(connection_, fmt::format("SELECT {} FROM images WHERE path IN ({})", IMAGE_COLUMNS, marks),
                              params);
        if (!part) return std::move(part).error();
        std::move(part->begin(), part->end(), std::back_inserter(images));
    }
    return images;
}

// Also counts "group" member rows, and takes albums at any level, auto ones included.
utils::Result<std::vector<std::string>> LibrarySource::member_album_names(const std::string& file_hash) {
    return names_of(connection_,
                    "SELECT name FROM virtual_directories WHERE id IN (SELECT parent_id FROM virtual_files "
                    "WHERE file_hash = ? AND (type = '' OR type = 'group' OR type IS NULL))",
                    {file_hash});
}

}  // namespace tesvani::native::task
