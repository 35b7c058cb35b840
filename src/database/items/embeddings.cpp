/*
 * Stores image vectors as JSON text in the embeddings table and tells whether one is present. A
 * vector goes through vector_to_json and is inserted under its file hash, where the row stored
 * first wins.
 */
#include "database/items/embeddings.h"

#include "database/connection.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace tesvani::database::items::embeddings {

utils::Result<bool> has_image_vectors(Session& session) {
    auto found = session.query_value("SELECT 1 FROM embeddings WHERE type = 'image' OR type IS NULL LIMIT 1");
    if (!found) return std::move(found).error().context("look for stored image embeddings");
    return found->has_value();
}

nlohmann::json vector_to_json(const std::vector<float>& vector) {
    nlohmann::json out = nlohmann::json::array();
    for (float value : vector) {
        if (std::isfinite(value)) {
            out.push_back(static_cast<double>(value));
        } else {
            // JSON has no NaN or infinity; null holds the place, so later elements keep their
            // index.
            out.push_back(nullptr);
        }
    }
    return out;
}

entity::embeddings::ActiveModel Embedding::create_active_model() const {
    entity::embeddings::ActiveModel row;
    row.file_hash = file_hash;
    // An absent type leaves the slot not set, which keeps the column out of the statement.
    if (type) row.type = *type;
    row.vector = vector;
    return row;
}

utils::Result<std::int32_t> Embedding::insert(Session& transaction, const std::string& file_hash,
                                              std::vector<float> vector) {
    const std::string text = vector_to_json(vector).dump();
    auto inserted = transaction.execute(
        "INSERT INTO embeddings (file_hash, vector) VALUES (?, ?) "
        "ON CONFLICT (file_hash) DO NOTHING",
        {file_hash, text});
    if (!inserted) {
        return std::move(inserted).error().context(fmt::format("store embedding of {}", file_hash));
    }
    // Must come before last_insert_rowid, which after a skipped insert still gives the id of an
    // earlier insert on this connection.
    if (*inserted == 0) return 0;
    return static_cast<std::int32_t>(transaction.last_insert_rowid());
}

}  // namespace tesvani::database::items::embeddings
