#include "database/items/vector_sources.h"

#include "database/connection.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <fmt/core.h>

#include <string_view>

namespace tesvani::database::items::vector_sources {
namespace {

struct Statements {
    std::string_view name;
    std::string_view rows;
    std::string_view count;
};

Statements statements(Source source) {
    switch (source) {
        case Source::Embeddings:
            return {"embeddings", "SELECT id, file_hash, vector FROM embeddings",
                    "SELECT COUNT(*) FROM embeddings"};
        case Source::ImageFeatures:
            return {"images", "SELECT id, file_hash, features FROM images WHERE features IS NOT NULL",
                    "SELECT COUNT(*) FROM images WHERE features IS NOT NULL"};
        case Source::FaceFeatures:
            return {"faces", "SELECT id, CAST(id AS TEXT), features FROM faces", "SELECT COUNT(*) FROM faces"};
    }
    return {};
}

// The column as text, copied once out of SQLite (a NULL is empty, a number its decimal text).
std::string text_of(const SQLite::Column& column) {
    if (column.isNull()) return {};
    if (column.isInteger()) return std::to_string(column.getInt64());
    const char* data = static_cast<const char*>(column.getBlob());
    return std::string(data, data + column.getBytes());
}

}  // namespace

utils::Result<void> for_each_chunk(const Connection& conn, Source source, std::size_t chunk_rows,
                                   const std::function<void(std::vector<SourceRow>&)>& visit) {
    const Statements s = statements(source);
    auto lease = conn.acquire();
    if (!lease) return std::move(lease).error().context(fmt::format("read {} vectors", s.name));
    std::vector<SourceRow> chunk;
    chunk.reserve(chunk_rows);
    // Statement by hand: a rebuild reads hundreds of megabytes of vector text, which is copied
    // once, straight into the row handed on.
    try {
        SQLite::Statement statement(lease->raw(), std::string(s.rows));
        while (statement.executeStep()) {
            SourceRow out;
            out.id = static_cast<std::int32_t>(statement.getColumn(0).getInt64());
            out.key = text_of(statement.getColumn(1));
            out.vector_json = text_of(statement.getColumn(2));
            chunk.push_back(std::move(out));
            if (chunk.size() >= chunk_rows) {
                visit(chunk);
                chunk.clear();
            }
        }
    } catch (const SQLite::Exception& e) {
        return utils::Error(e.what()).context(fmt::format("read {} vectors", s.name));
    }
    if (!chunk.empty()) visit(chunk);
    return {};
}

utils::Result<std::int64_t> count(const Connection& conn, Source source) {
    const Statements s = statements(source);
    auto value = conn.query_value(s.count);
    if (!value) return std::move(value).error().context(fmt::format("count {} vectors", s.name));
    return *value ? (*value)->integer().value_or(0) : 0;
}

}  // namespace tesvani::database::items::vector_sources
