/*
 * Lets the item tests put rows in place and inspect them without the code under test. The add_
 * helpers hand an INSERT to run(), and count() goes through integer(); all of these reach the
 * library through conn(), which belongs to db_. A failed statement is recorded as a non-fatal
 * failure and the helper returns a fallback, so the test goes on. For the filter tables, pairs()
 * turns a query string into decoded pairs and matching() shows which rows the resulting condition
 * selects.
 */
#pragma once

#include "database/connection.h"
#include "database/items/query_fields.h"
#include "database/query/condition.h"
#include "support/temp_database.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::test {

using QueryPairs = database::items::query_fields::Pairs;

// A migrated temporary library with plain-SQL helpers that put rows in place.
class LibraryFixture : public ::testing::Test {
protected:
    database::Connection& conn() { return db_.connection(); }

    // Runs a statement that must succeed; returns the last inserted row id.
    std::int32_t run(std::string_view sql, const database::Params& params = {}) {
        auto lease = conn().acquire();
        EXPECT_TRUE(lease.has_value());
        if (!lease) return 0;
        auto done = lease->execute(sql, params);
        EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().describe());
        // SQLite keeps this id per connection, so it is read on the lease that ran the statement.
        // After an UPDATE it does not describe that statement, and the result should be ignored.
        return static_cast<std::int32_t>(lease->last_insert_rowid());
    }

    // The first column of the first row; none for no row or NULL.
    std::optional<std::int64_t> integer(std::string_view sql, const database::Params& params = {}) {
        auto value = conn().query_value(sql, params);
        EXPECT_TRUE(value.has_value()) << sql;
        // The outer check is for a failed query, already recorded above; the inner one is for no
        // row or NULL.
        if (!value || !*value) return std::nullopt;
        return (*value)->integer();
    }
    std::optional<std::string> text(std::string_view sql, const database::Params& params = {}) {
        auto value = conn().query_value(sql, params);
        EXPECT_TRUE(value.has_value()) << sql;
        // A value that is not text, such as an integer, gives none as well. Numbers are therefore
        // joined into text with || in the SQL of the callers.
        if (!value || !*value || !(*value)->text()) return std::nullopt;
        return *(*value)->text();
    }
    // The `column` values of the rows of `table` that meet `condition`, sorted, joined by ",".
    std::string matching(std::string_view table, std::string_view column,
                         const database::query::Condition& condition) {
        // The sorting sits in the inner query because group_concat takes the rows as they arrive.
        // The table and column names are pasted into the SQL, so they must be names written in the
        // test; the values of the condition are bound.
        auto rows = conn().query(std::string("SELECT group_concat(") + std::string(column) +
                                     ", ',') FROM (SELECT " + std::string(column) + " FROM " +
                                     std::string(table) + database::query::where_clause(condition) +
                                     " ORDER BY " + std::string(column) + ")",
                                 condition.params);
        EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().describe());
        // group_concat over no rows still yields one row, holding NULL, which becomes the empty
        // string here.
        if (!rows || rows->empty() || !rows->front().at(0).text()) return "";
        return *rows->front().at(0).text();
    }

    // Decoded query pairs from "a=1&b=%20c" (percent escapes decoded).
    static QueryPairs pairs(std::string_view text) {
        const auto decode = [](std::string_view raw) {
            std::string out;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Two characters must follow the percent sign: for "%25" i is 0 and 2 < 3 holds,
                // while a trailing "%2" is copied as it stands. They must be hex digits, as
                // std::stoi throws on something like "%zz". A plus sign is not turned into a
                // space.
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else {
                    out += raw[i];
                }
            }
            return out;
        };
        QueryPairs out;
        while (!text.empty()) {
            // The text is split before it is decoded, so an escaped %26 or %3D stays inside its
            // name or value. Without a further '&' the position is npos, and substr then takes the
            // whole rest. Repeated names stay separate pairs, which the duplicate-key checks need.
            const auto amp = text.find('&');
            const auto item = text.substr(0, amp);
            const auto eq = item.find('=');
            out.emplace_back(decode(item.substr(0, eq)),
                             eq == std::string_view::npos ? "" : decode(item.substr(eq + 1)));
            if (amp == std::string_view::npos) break;
            text.remove_prefix(amp + 1);
        }
        return out;
    }

    std::int64_t count(std::string_view table) {
        // No table has -1 rows, so a failed query cannot pass for an empty table. Soft-deleted
        // rows are counted too.
        return integer(std::string("SELECT COUNT(*) FROM ") + std::string(table)).value_or(-1);
    }

    // The path must contain a slash: "/p/one.jpg" gives the name "one.jpg" and the folder "/p".
    std::int32_t add_image(const std::string& path, const std::string& hash, bool deleted = false) {
        const auto slash = path.rfind('/');
        return run(
            "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at, "
            "deleted_at) VALUES (?, ?, ?, 1, 'image/jpeg', ?, '2024-01-01T00:00:00Z', ?)",
            {path.substr(slash + 1), path, path.substr(0, slash), hash,
             deleted ? database::Value("2024-02-01T00:00:00Z") : database::Value()});
    }
    std::int32_t add_face(const std::string& hash, std::optional<std::int32_t> person,
                          const std::string& features = "[1, 0]") {
        // Runs on for the whole process, so faces that share a file hash still get different face
        // hashes.
        static int serial = 0;
        return run(
            "INSERT INTO faces (path, person_id, features, b_box, file_hash, face_hash, "
            "rgba_hash, created_at) VALUES ('/c/f.webp', ?, ?, '{}', ?, ?, '', "
            "'2024-01-01T00:00:00Z')",
            {person, features, hash, "face-" + std::to_string(++serial)});
    }
    // The one `faces` argument fills both the faces and the images column. Leaving out `automatic`
    // stores NULL, which is distinct from the 0 of false.
    std::int32_t add_person(const std::string& name, std::optional<bool> automatic = std::nullopt,
                            std::optional<std::int32_t> faces = std::nullopt,
                            const std::optional<std::string>& features = std::nullopt) {
        return run(
            "INSERT INTO persons (name, faces, images, features, auto, created_at) "
            "VALUES (?, ?, ?, ?, ?, '2024-01-01T00:00:00Z')",
            {name, faces, faces, features,
             automatic ? database::Value(*automatic ? 1 : 0) : database::Value()});
    }
    std::int32_t add_album(const std::string& name, std::int32_t parent = 0,
                           std::optional<bool> automatic = std::nullopt) {
        return run(
            "INSERT INTO virtual_directories (name, parent_id, auto, created_at) "
            "VALUES (?, ?, ?, '2024-01-01T00:00:00Z')",
            {name, parent, automatic ? database::Value(*automatic ? 1 : 0) : database::Value()});
    }
    // Each member gets the same name and path; the album and the hash are what tell them apart.
    std::int32_t add_member(std::int32_t album, const std::string& hash, bool deleted = false) {
        return run(
            "INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at, deleted_at) "
            "VALUES (?, 'm.jpg', '/m.jpg', ?, '2024-01-01T00:00:00Z', ?)",
            {album, hash,
             deleted ? database::Value("2024-02-01T00:00:00Z") : database::Value()});
    }

    // Tests also use its url() to open further connections on the same library.
    TempDatabase db_;
};

}  // namespace tesvani::test
