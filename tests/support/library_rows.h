/*
 * Gives test suites a gtest fixture that inserts rows with plain SQL and reads single values back
 * for checks. gtest makes a new fixture object for each test, so each has its own db_. json_of()
 * turns feature vectors into the text that is stored, and direction() makes vectors of known
 * similarity to feed it. image(), album() and person() return the new row's id, which later rows
 * can refer to, while eventually() waits for a condition that another thread makes true.
 */
#pragma once

#include "database/connection.h"
#include "support/temp_database.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A library database with helpers that write images, faces, persons and albums straight in.
namespace tesvani::test {

// Writes {0.5, 0.25} as "[0.5,0.25]" and an empty vector as "[]". fmt prints the shortest digits
// that read back as the same float, so no precision is lost; the values must be finite to be valid
// JSON.
inline std::string json_of(const std::vector<float>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + fmt::format("{}", v[i]);
    return out + "]";
}

//! cos e_axis + sin e_(axis+1): its similarity with e_axis is `cosine`.
inline std::vector<float> direction(std::size_t dimension, double cosine, std::size_t axis = 0) {
    std::vector<float> v(dimension, 0.0F);
    // With dimension 4 and cosine 0.6 this gives {0.6, 0.8, 0, 0}, a vector of length 1. The last
    // axis wraps round to the first. It needs a dimension of at least 2, an axis below it and a
    // cosine from -1 to 1.
    v[axis] = static_cast<float>(cosine);
    v[(axis + 1) % dimension] = static_cast<float>(std::sqrt(1 - cosine * cosine));
    return v;
}

// The hash ties rows together: image(), member() and face() store it as file_hash, so equal
// strings refer to the same picture.
class Library : public ::testing::Test {
protected:
    database::Connection& conn() { return db_.connection(); }

    // A failed statement ends only this function: the test is marked as failed, but the calling
    // helper goes on.
    void run(const std::string& sql, const database::Params& params = {}) {
        auto done = conn().execute(sql, params);
        ASSERT_TRUE(done) << sql << ": " << done.error().describe();
    }
    // Returns -1 on an error, without a row or when the value is no integer, which a real COUNT
    // never gives. Only the error also fails the test by itself.
    std::int64_t count(const std::string& sql, const database::Params& params = {}) {
        auto value = conn().query_value(sql, params);
        EXPECT_TRUE(value) << sql;
        if (!value || !*value) return -1;
        return (*value)->integer().value_or(-1);
    }
    std::string text(const std::string& sql, const database::Params& params = {}) {
        auto value = conn().query_value(sql, params);
        if (!value || !*value || !(*value)->text()) return "<none>";
        return *(*value)->text();
    }

    //! An image row; `path` defaults to "/lib/<hash>.jpg".
    std::int64_t image(const std::string& hash, std::optional<std::vector<float>> features = std::nullopt,
                       std::optional<std::string> path = std::nullopt, std::optional<double> latitude = std::nullopt,
                       std::optional<double> longitude = std::nullopt, std::optional<std::string> location = std::nullopt,
                       std::optional<std::string> ocr = std::nullopt, bool deleted = false) {
        const std::string p = path.value_or("/lib/" + hash + ".jpg");
        // Features left out are stored as NULL, and `deleted` only decides whether deleted_at is
        // filled. The fixed created_at is equal in all rows, so sorting by it alone does not
        // separate them.
        run("INSERT INTO images (name, path, folder, size, mime, file_hash, features, latitude, longitude, location, "
            "ocr, created_at, deleted_at) VALUES (?, ?, '/lib', 1, 'image/jpeg', ?, ?, ?, ?, ?, ?, "
            "'2024-01-01T00:00:00+00:00', ?)",
            {hash + ".jpg", p, hash, features ? database::Value(json_of(*features)) : database::Value(), latitude,
             longitude, location, ocr, deleted ? database::Value("2024-02-02T00:00:00+00:00") : database::Value()});
        return conn().acquire()->last_insert_rowid();
    }
    std::int64_t album(const std::string& name, std::int64_t parent = 0, std::optional<std::string> type = std::nullopt,
                       bool automatic = false, std::optional<std::string> features = std::nullopt,
                       std::optional<std::string> description = std::nullopt) {
        // The last row id belongs to a connection, so the insert and the reading of the id share
        // one lease.
        auto lease = conn().acquire();
        auto done = lease->execute(
            "INSERT INTO virtual_directories (name, parent_id, type, auto, features, description, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, '2024-01-01T00:00:00+00:00')",
            {name, parent, type, automatic ? 1 : 0, features, description});
        EXPECT_TRUE(done) << done.error().describe();
        return lease->last_insert_rowid();
    }
    void member(std::int64_t parent, const std::string& hash, std::optional<std::string> type = std::nullopt) {
        // Name and path follow the defaults of image(): hash "a" gives "/lib/a.jpg" in both. An
        // image stored with a path of its own will not match here.
        run("INSERT INTO virtual_files (parent_id, name, path, type, file_hash, created_at) "
            "VALUES (?, ?, ?, ?, ?, '2024-01-01T00:00:00+00:00')",
            {parent, hash + ".jpg", "/lib/" + hash + ".jpg", type, hash});
    }
    std::int64_t person(const std::string& name, bool automatic, std::optional<std::vector<float>> features = std::nullopt) {
        auto lease = conn().acquire();
        auto done = lease->execute(
            "INSERT INTO persons (name, auto, features, created_at) VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00')",
            {name, automatic ? 1 : 0, features ? database::Value(json_of(*features)) : database::Value()});
        EXPECT_TRUE(done) << done.error().describe();
        return lease->last_insert_rowid();
    }
    void face(std::int64_t id, const std::vector<float>& features, std::optional<std::int64_t> person = std::nullopt,
              const std::string& hash = "F") {
        // The caller picks the id, and path and face_hash derive from it: 7 gives "/c/7" and
        // "face7", so different ids never share them. Without a person, person_id is NULL.
        run("INSERT INTO faces (id, path, features, b_box, file_hash, face_hash, rgba_hash, person_id, created_at) "
            "VALUES (?, ?, ?, '{}', ?, ?, '', ?, '2024-01-01T00:00:00+00:00')",
            {id, "/c/" + std::to_string(id), json_of(features), hash, "face" + std::to_string(id), person});
    }

    TempDatabase db_;
};

//! Waits for `condition` with a generous deadline; false when it never held.
template <typename F>
bool eventually(F condition) {
    // The steady clock ignores changes of the system time. The deadline is checked only between
    // calls, so a condition that blocks is not cut short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace tesvani::test
