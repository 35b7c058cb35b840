#pragma once

#include "database/entity/images.h"
#include "database/items/images_query.h"
#include "utils/error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
}

// Semantic text search: images whose stored embeddings are most similar to a text.
namespace tesvani::database::items::images {

//! A loaded text model: one embedding per text.
class TextModel {
public:
    virtual ~TextModel() = default;
    //! The embedding of one text; fails as the model reports.
    virtual utils::Result<std::vector<float>> text_embedding(const std::string& text) = 0;
};

//! What the search needs of the model and vector-store subsystems.
struct SemanticBackend {
    //! Loads the text model from its model and tokenizer files.
    std::function<std::unique_ptr<TextModel>(const std::string& model_path,
                                             const std::string& tokenizer_path)>
        load_text_model;
    //! The content hashes of the stored image embeddings nearest to the vector, nearest first,
    //! at most `limit`, above the threshold (the store's default when none); never fails.
    std::function<std::vector<std::string>(const std::vector<float>& vector,
                                           std::optional<float> threshold,
                                           const Connection& conn, std::size_t limit)>
        nearest;
};

//! The installed backend: the text side of SigLIP and the vector store's search.
const SemanticBackend& default_semantic_backend();

//! The answer of a search: the rows and, when the search fell back to matching words because a
//! model is missing, the message that says which one (shown to the user beside the rows).
struct SearchResult {
    std::vector<entity::images::Model> rows;
    std::optional<std::string> words_only;
};

//! The image rows that best match `text`, best first, narrowed by `filter`. Without the text
//! model files it lists the filtered rows whose words contain `text` (the filter's own `search`
//! when given), newest first, and says why in `words_only`.
//! Rows of the semantic paths carry no `color_features` and `features`.
utils::Result<SearchResult> search(
    Query filter, std::optional<float> threshold, const std::string& text,
    const Connection& conn, std::size_t limit,
    const SemanticBackend& backend = default_semantic_backend());

}  // namespace tesvani::database::items::images
