#include "database/items/folders.h"

#include "database/connection.h"
#include "database/items/json_fields.h"
#include "database/database.h"
#include "database/items/persons.h"
#include "database/items/virtual_directories.h"

#include <fmt/core.h>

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
                              const std::vector<FolderRef>& folders) {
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

utils::Result<void> Folder::chain_remove(std::vector<std::string> file_hashes,
                                         const std::vector<FolderRef>& folders,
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

}  // namespace tesvani::database::items::folders
