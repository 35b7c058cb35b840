#pragma once

#include "database/connection.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tesvani::vector::test {

//! The vector as JSON text, written so it reads back as the same floats.
inline std::string json_of(const std::vector<float>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + fmt::format("{}", v[i]);
    return out + "]";
}

//! cos(angle) e0 + sin(angle) e1 in `dimension` values: its cosine with e0 is cos(angle).
inline std::vector<float> direction(std::size_t dimension, double cosine, std::size_t axis = 0) {
    std::vector<float> v(dimension, 0.0F);
    v[axis] = static_cast<float>(cosine);
    v[(axis + 1) % dimension] = static_cast<float>(std::sqrt(1 - cosine * cosine));
    return v;
}

//! Rows of the three vector sources written straight into a library database.
class VectorRows {
public:
    explicit VectorRows(const database::Connection& conn) : conn_(conn) {}

    void embedding(const std::string& hash, const std::string& vector) {
        run("INSERT INTO embeddings (file_hash, vector) VALUES (?, ?)", {hash, vector});
    }
    void image(const std::string& hash, std::optional<std::string> features, bool deleted = false) {
        run("INSERT INTO images (name, path, folder, size, mime, file_hash, features, created_at, deleted_at) "
            "VALUES (?, ?, '/l', 1, 'image/jpeg', ?, ?, '2024-01-01T00:00:00+00:00', ?)",
            {hash + ".jpg", "/l/" + hash + ".jpg", hash, database::Value(features),
             deleted ? database::Value("2024-02-02 00:00:00") : database::Value()});
    }
    void face(std::int32_t id, const std::string& features, bool deleted = false) {
        run("INSERT INTO faces (id, path, features, b_box, file_hash, face_hash, rgba_hash, created_at, deleted_at) "
            "VALUES (?, ?, ?, '{}', 'F', ?, '', '2024-01-01T00:00:00+00:00', ?)",
            {id, "/c/" + std::to_string(id), features, "face" + std::to_string(id),
             deleted ? database::Value("2024-02-02 00:00:00") : database::Value()});
    }

private:
    void run(const std::string& sql, const database::Params& params) {
        auto done = conn_.execute(sql, params);
        ASSERT_TRUE(done) << done.error().describe();
    }
    const database::Connection& conn_;
};

//! Waits for `condition` with a generous deadline; false when it never held.
template <typename F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace tesvani::vector::test
