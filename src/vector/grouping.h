#pragma once

#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tesvani::database {
class Connection;
}
namespace tesvani::vector::table_file {
class Table;
}

// The one frame of the smart-album grouping jobs: scope, labels, clean-up, paging, parallel
// matching and saving, shared by the four families (image features, stored vectors, zero-shot
// text labels, keywords in recognised text).
namespace tesvani::vector::grouping {

//! A grouping request: `folder` wins over `dir_id`; neither means the whole library.
struct ZeroShotConfig {
    std::optional<std::string> folder;
    std::optional<std::int32_t> dir_id;
    std::optional<float> threshold;
};

//! The progress payload {"status": s, "progress": [0, 0]} sent under "classification".
struct ClassificationEvent {
    std::int32_t status = 0;
    //! Publishes the payload under "classification".
    void on_done() const;
};

//! The matches of one label album.
struct DataClassification {
    std::int32_t dir_id = 0;
    std::vector<std::string> file_hashes;
};

//! The threshold a vector family compares with: 0 when absent, else the vector-store rule
//! (|t| up to 1, so 1 means identical only; beyond, the fractional part made non-negative).
//! A non-finite value is an error.
utils::Result<float> effective_threshold(std::optional<float> threshold);

//! The families.
enum class Family { Image, Semantics, Text, Ocr };

//! Where the text encoder's files are.
struct TextModelFiles {
    std::string model;
    std::string tokenizer;
};
//! The text encoder's files in the weights folders, or none.
std::optional<TextModelFiles> find_text_model();

//! One grouping run of `family` on the given read-write pool; `text_model` is used by the
//! zero-shot family and, for its presence only, by the keyword family. `stored`, when given, is
//! the vector store's "image_embedding" table built from this database: a whole-library run over
//! embeddings matches the rows it holds under the same id and content hash from its floats, and
//! reads the text of the others. Blocks.
utils::Result<void> execute(Family family, const ZeroShotConfig& config,
                            const database::Connection& connection,
                            const std::optional<TextModelFiles>& text_model,
                            const table_file::Table* stored = nullptr);

//! `execute` on the process's pool with the text encoder from the weights folders and the
//! store's embedding table. Blocks.
utils::Result<void> execute(Family family, const ZeroShotConfig& config);

//! The family's running flag.
bool is_running(Family family);
void runing(Family family, bool value);

//! Starts a run on a thread of its own unless one of the family is under way (then nothing
//! happens): the start event, the run, the flag cleared, the end event. After `stop` a run
//! ends at once with its end event.
void run(Family family, const ZeroShotConfig& config);

//! Ends the runs under way and joins their threads; later runs end before they begin. A run
//! stops before its next page or its next batch of members, and its save rolls back, so the
//! albums keep their earlier members. Blocks; the database must still be open.
void stop();
//! Whether `stop` has begun.
bool stopping();
//! Accepts runs again after `stop` (tests).
void reset();

//! The keywords of a label text: lower-cased, cut at "," ";" "，" "；", trimmed, non-empty.
std::vector<std::string> keywords(std::string_view text);
//! Full Unicode lower case of UTF-8 text.
std::string lower(std::string_view text);

//! The label a row goes to under the vector rule: the highest similarity at or above
//! `threshold`, ties to the later label; none when no label reaches it.
std::optional<std::size_t> best_label(const std::vector<float>& row, const std::vector<std::vector<float>>& labels,
                                      float threshold);

}  // namespace tesvani::vector::grouping
