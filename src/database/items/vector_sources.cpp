#include "database/items/vector_sources.h"

#include "database/connection.h"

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

std::string text_of(const Value& value) {
    if (const std::string* text = value.text()) return *text;
    if (const Blob* blob = value.blob()) return std::string(blob->begin(), blob->end());
    if (auto integer = value.integer()) return std::to_string(*integer);
    return {};
}

}  // namespace

utils::Result<void> for_each_chunk(const Connection& conn, Source source, std::size_t chunk_rows,
                                   const std::function<void(std::vector<SourceRow>&)>& visit) {
    const Statements s = statements(source);
    auto lease = conn.acquire();
    if (!lease) return std::move(lease).error().context(fmt::format("read {} vectors", s.name));
    std::vector<SourceRow> chunk;
    chunk.reserve(chunk_rows);
    auto walked = lease->for_each(s.rows, {}, [&](const Row& row) -> utils::Result<void> {
        SourceRow out;
        out.id = static_cast<std::int32_t>(row.at(0).integer().value_or(0));
        out.key = text_of(row.at(1));
        out.vector_json = text_of(row.at(2));
        chunk.push_back(std::move(out));
        if (chunk.size() >= chunk_rows) {
            visit(chunk);
            chunk.clear();
        }
        return {};
    });
    if (!walked) return std::move(walked).error().context(fmt::format("read {} vectors", s.name));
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
