#pragma once

#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tesvani::database {
class Connection;
}

// The database rows the vector store is built from: every embedding, every image with
// features (soft-deleted ones too) and every face, each read as an id, a key and the stored
// vector's JSON text.
namespace tesvani::database::items::vector_sources {

//! The three sources, in the store's table order.
enum class Source { Embeddings, ImageFeatures, FaceFeatures };

//! One source row read where SQLite holds it, valid during its visit only: the row id, its
//! key (the content hash; for faces the id as decimal text) and the stored vector as JSON text
//! (empty when NULL).
struct SourceView {
    std::int32_t id = 0;
    std::string_view key;
    std::string_view vector_json;
};

//! Streams the rows of a source cut into id ranges that up to `readers` connections read side
//! by side: `ranges(count, width)` first (a range holds at most `width` rows), then
//! `visit(range, row)` for each row on the range's reading thread (a range's rows in id order),
//! `done(range)` after its last row. Walking the ranges in order gives database order. Blocks.
utils::Result<void> for_each_range(const Connection& conn, Source source, std::size_t readers,
                                   const std::function<void(std::size_t, std::int64_t)>& ranges,
                                   const std::function<void(std::size_t, const SourceView&)>& visit,
                                   const std::function<void(std::size_t)>& done);

//! The number of rows the source holds.
utils::Result<std::int64_t> count(const Connection& conn, Source source);

//! How much a source holds: its rows and the bytes of their keys.
struct Extent {
    std::int64_t rows = 0;
    std::int64_t key_bytes = 0;
};

//! The rows and key bytes of a source, from one aggregate query.
utils::Result<Extent> extent(const Connection& conn, Source source);

}  // namespace tesvani::database::items::vector_sources
