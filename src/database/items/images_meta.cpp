/*
 * Copies details found in an image's stored exif text into its description, rating and keywords
 * columns, and fills meta_hash with a fingerprint of the file's path, size and times. The copy
 * runs in one transaction that reads a chunk of rows, collects the differences and writes them
 * before the next chunk. The fingerprint pass splits the rows that have none into chunks; a few
 * threads take these in turn, hash the files and store the results.
 */
#include "database/items/images_meta.h"

#include "database/connection.h"
#include "database/items/images.h"
#include "database/items/images_exif.h"

#include <fmt/core.h>
#include <t1ha/t1ha.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace tesvani::database::items::images {
namespace {

constexpr std::size_t META_CHUNK = 200;
constexpr std::size_t HASH_CHUNK = 100;
constexpr std::size_t MAX_HASH_WORKERS = 4;

struct PendingChange {
    std::int64_t id;
    Value value;
};

// The column name is formatted into the SQL because a placeholder cannot stand for a name, so it
// must be a fixed name from the code. The first failing row ends the loop and its error goes up
// with the context added.
utils::Result<void> run_changes(Session& tx, const std::vector<PendingChange>& changes,
                                const char* column, const char* context) {
    const std::string sql = fmt::format("UPDATE images SET {} = ? WHERE id = ?", column);
    for (const PendingChange& change : changes) {
        if (auto r = tx.execute(sql, {change.value, change.id}); !r) {
            return std::move(r).error().context(context);
        }
    }
    return utils::ok();
}

struct HashItem {
    std::string path;
    std::string file_hash;
};

void hash_chunk(const Connection& conn, const std::vector<HashItem>& items) {
    // The files are hashed before the transaction opens, so waiting for slow storage does not hold
    // one open. The pointers lead into items, which must stay unchanged until the rows are
    // written.
    std::vector<std::pair<const HashItem*, std::string>> done;
    for (const HashItem& item : items) {
        auto hash = meta_hash(item.path);
        if (hash) done.emplace_back(&item, std::move(*hash));
    }
    auto r = conn.transaction([&](Session& tx) -> utils::Result<void> {
        // Matching on path and content hash together keeps a row that changed since it was read
        // from getting the fingerprint of the old file.
        for (const auto& [item, hash] : done) {
            // A failed row keeps its null hash and is tried again at the next start.
            (void)tx.execute("UPDATE images SET meta_hash = ? WHERE path = ? AND file_hash = ?",
                             {hash, item->path, item->file_hash});
        }
        return utils::ok();
    });
    (void)r;
}

}  // namespace

utils::Result<void> Image::update_meta(const Connection& conn) {
    auto ids = conn.query("SELECT id FROM images WHERE exif IS NOT NULL");
    if (!ids || ids->empty()) return utils::ok();

    return conn.transaction([&](Session& tx) -> utils::Result<void> {
        // With 450 ids the chunks cover 0-199, 200-399 and 400-449, which limits the placeholders
        // in one statement.
        for (std::size_t start = 0; start < ids->size(); start += META_CHUNK) {
            const std::size_t end = std::min(ids->size(), start + META_CHUNK);
            Params params;
            std::string in = "(";
            for (std::size_t i = start; i < end; ++i) {
                in += i == start ? "?" : ",?";
                params.push_back((*ids)[i].at(0));
            }
            in += ")";
            auto rows = tx.query(
                "SELECT id, description, rating, keywords, exif FROM images WHERE id IN " + in,
                params);
            if (!rows) continue;

            std::vector<PendingChange> descriptions, ratings, keywords;
            for (const Row& row : *rows) {
                const Value& exif = row.at(4);
                if (!exif.text()) continue;
                auto meta = read_stored_meta(*exif.text());
                if (!meta) continue;
                const std::int64_t id = *row.at(0).integer();
                // A column is written only when the exif text supplies a value and the row's own
                // differs; a null description counts as different. A detail the exif text lacks
                // leaves its column alone.
                if (meta->description &&
                    (!row.at(1).text() || *row.at(1).text() != *meta->description)) {
                    descriptions.push_back({id, *meta->description});
                }
                // Both sides are optional values, so a null rating differs from one that is
                // present and gets filled.
                if (meta->rating && row.at(2).integer() != meta->rating) {
                    ratings.push_back({id, *meta->rating});
                }
                if (meta->keywords && (!row.at(3).text() || *row.at(3).text() != *meta->keywords)) {
                    keywords.push_back({id, *meta->keywords});
                }
            }
            if (auto r = run_changes(tx, descriptions, "description",
                                     "Failed to update image description");
                !r) {
                return r;
            }
            if (auto r = run_changes(tx, ratings, "rating", "Failed to update image rating"); !r) {
                return r;
            }
            if (auto r = run_changes(tx, keywords, "keywords", "Failed to update image keywords");
                !r) {
                return r;
            }
        }
        return utils::ok();
    });
}

// Leading zeros keep the length fixed: 0xAB becomes 00000000000000AB. Another seed or format would
// no longer agree with the hashes already stored.
std::string meta_hash_of_text(const std::string& fingerprint) {
    return fmt::format("{:016X}", t1ha::t1ha0(fingerprint.data(), fingerprint.size(), 42));
}

utils::Result<std::string> meta_hash(const std::filesystem::path& path) {
    struct statx st {};
    // With flags of 0 a symbolic link is followed, so size and times are the target's while the
    // path stays the link's.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0) {
        return utils::Error(std::error_code(errno, std::generic_category()).message());
    }
    // statx can succeed on a file system that records no creation time; the mask tells which
    // fields were really filled.
    if ((st.stx_mask & STATX_BTIME) == 0) return utils::Error("no creation time");
    if ((st.stx_mask & STATX_MTIME) == 0) return utils::Error("no modification time");
    // An example text is "/p/a.jpg,2048, 1700000000,1700000500". The space before the creation
    // time is part of what is hashed and must stay.
    return meta_hash_of_text(fmt::format("{},{}, {},{}", path.generic_string(), st.stx_size,
                                         st.stx_btime.tv_sec, st.stx_mtime.tv_sec));
}

utils::Result<void> update_meta_hash(const Connection& conn) {
    auto rows = conn.query("SELECT path, file_hash FROM images WHERE meta_hash IS NULL");
    if (!rows) return std::move(rows).error();
    std::vector<std::vector<HashItem>> chunks;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        // 250 rows make chunks of 100, 100 and 50, for which three workers are started.
        if (i % HASH_CHUNK == 0) chunks.emplace_back();
        const Row& row = (*rows)[i];
        // A null path becomes an empty text, on which statx fails, so that row keeps its null
        // hash.
        chunks.back().push_back({row.at(0).text() ? *row.at(0).text() : std::string{},
                                 row.at(1).text() ? *row.at(1).text() : std::string{}});
    }
    if (chunks.empty()) return utils::ok();

    // Chunks are independent: a few workers take them in turn, each chunk in its own transaction.
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min(chunks.size(), MAX_HASH_WORKERS);
    {
        // The threads are joined when this block ends. They use chunks, next and conn by
        // reference, so they must be finished before the function returns.
        std::vector<std::jthread> threads;
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&] {
                // next++ gives out each index once, so no two workers get the same chunk. A worker
                // ends when its number is past the last chunk.
                for (std::size_t i = next++; i < chunks.size(); i = next++) {
                    hash_chunk(conn, chunks[i]);
                }
            });
        }
    }
    return utils::ok();
}

}  // namespace tesvani::database::items::images
