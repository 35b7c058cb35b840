/*
 * Inserts rows directly into the library tables with plain SQL, so a test can set up states
 * without going through the code it checks. Most inserters return the new row's id, which the test
 * passes on to link faces to persons and members to albums, while photos, faces and embeddings are
 * linked by sharing a hash text. Nothing is kept consistent automatically: counts and covers are
 * whatever the caller passes. Failed statements are reported as non-fatal test failures.
 */
#pragma once

#include "database/connection.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tesvani::database::items::images::test {

// Rows written straight into the library tables, so each case shows its own starting state.
class LibraryRows {
public:
    explicit LibraryRows(const Connection& conn) : conn_(conn) {}

    std::int32_t image(const std::string& path, const std::string& hash, bool deleted = false,
                       const std::string& folder = "") {
        // Splits the path at its last slash: "/l/a.jpg" gives the name "a.jpg" and the folder
        // "/l". A path with no slash would become both name and folder. Size and mime are fixed,
        // whatever the real file is.
        const auto slash = path.rfind('/');
        return insert(
            "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at, deleted_at) "
            "VALUES (?, ?, ?, 1, 'image/jpeg', ?, '2024-01-01T00:00:00+00:00', ?)",
            {path.substr(slash + 1), path, folder.empty() ? path.substr(0, slash) : folder, hash,
             deleted ? Value("2024-02-02 00:00:00") : Value()});
    }
    std::int32_t person(const std::string& name, std::int32_t faces,
                        const std::string& cover = "") {
        return insert(
            "INSERT INTO persons (name, face, faces, created_at) VALUES (?, ?, ?, "
            "'2024-01-01T00:00:00+00:00')",
            {name, cover, faces});
    }
    //! A person the grouping made and nobody named.
    std::int32_t automatic_person(std::int32_t faces, const std::string& cover = "") {
        return insert(
            "INSERT INTO persons (name, face, faces, auto, created_at) VALUES ('', ?, ?, 1, "
            "'2024-01-01T00:00:00+00:00')",
            {cover, faces});
    }
    // Adding a face does not raise the person's faces count, so pass the matching number to
    // person(). The running number keeps face_hash distinct even when two faces use the same crop.
    std::int32_t face(const std::string& crop, std::optional<std::int32_t> person,
                      const std::string& hash, bool deleted = false) {
        return insert(
            "INSERT INTO faces (path, person_id, features, b_box, file_hash, face_hash, rgba_hash, "
            "created_at, deleted_at) VALUES (?, ?, '[]', '{}', ?, ?, '', "
            "'2024-01-01T00:00:00+00:00', ?)",
            {crop, Value(person), hash, crop + "#" + std::to_string(++faces_),
             deleted ? Value("2024-02-02 00:00:00") : Value()});
    }
    // files is stored as given and member() does not update it, so a test can make the count
    // differ from the real members.
    std::int32_t album(const std::string& name, bool automatic, const std::string& cover = "",
                       std::int32_t files = 0) {
        return insert(
            "INSERT INTO virtual_directories (name, parent_id, files, cover, auto, created_at) "
            "VALUES (?, 0, ?, ?, ?, '2024-01-01T00:00:00+00:00')",
            {name, files, cover.empty() ? Value() : Value(cover), automatic ? 1 : 0});
    }
    std::int32_t member(std::int32_t album, const std::string& path, const std::string& hash) {
        return insert(
            "INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
            "VALUES (?, 'm', ?, ?, '2024-01-01T00:00:00+00:00')",
            {album, path, hash});
    }
    void embedding(const std::string& hash, const std::string& vector) {
        insert("INSERT INTO embeddings (file_hash, vector) VALUES (?, ?)", {hash, vector});
    }
    void folder(const std::string& path) {
        insert("INSERT INTO folders (name, path, created_at) VALUES ('f', ?, "
               "'2024-01-01T00:00:00+00:00')",
               {path});
    }

    //! One value of one row; NULL when the row is missing.
    Value value(const std::string& sql, const Params& params = {}) const {
        auto v = conn_.query_value(sql, params);
        EXPECT_TRUE(v) << (v ? "" : v.error().describe());
        // A failed query and a missing row both end up as NULL here, but the failure has already
        // been reported above.
        return v && *v ? **v : Value();
    }
    std::int64_t count(const std::string& table) const {
        // -1 stands for a result that is not an integer and can never equal a real count.
        return value("SELECT COUNT(*) FROM " + table).integer().value_or(-1);
    }

private:
    std::int32_t insert(const std::string& sql, const Params& params) {
        // The insert and last_insert_rowid must use the same lease, because SQLite keeps that id
        // per connection and another pooled connection would give a different one.
        auto lease = conn_.acquire();
        EXPECT_TRUE(lease);
        if (!lease) return 0;
        auto r = lease->execute(sql, params);
        EXPECT_TRUE(r) << (r ? "" : r.error().describe());
        return static_cast<std::int32_t>(lease->last_insert_rowid());
    }

    // Held by reference: the connection must outlive this object.
    const Connection& conn_;
    int faces_ = 0;
};

}  // namespace tesvani::database::items::images::test
