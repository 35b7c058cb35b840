#pragma once

#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
}

// The database rows the vector store is built from: every embedding, every image with
// features (soft-deleted ones too) and every face, each read as an id, a key and the stored
// vector's JSON text.
namespace tesvani::database::items::vector_sources {

//! The three sources, in the store's table order.
enum class Source { Embeddings, ImageFeatures, FaceFeatures };

//! One source row: the row id, its key (the content hash; for faces the id as decimal text)
//! and the stored vector as JSON text (empty when NULL).
struct SourceRow {
    std::int32_t id = 0;
    std::string key;
    std::string vector_json;
};

//! Streams the rows of a source in database order, `chunk_rows` at a time; `visit` may move
//! the rows out. Blocks; the connection stays lent until the walk ends.
utils::Result<void> for_each_chunk(const Connection& conn, Source source, std::size_t chunk_rows,
                                   const std::function<void(std::vector<SourceRow>&)>& visit);

//! The number of rows the source holds.
utils::Result<std::int64_t> count(const Connection& conn, Source source);

}  // namespace tesvani::database::items::vector_sources
