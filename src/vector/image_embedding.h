#pragma once

#include "utils/error.h"
#include "vector/image_embedding_cosine.h"
#include "vector/table_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tesvani::database {
class Connection;
}

// The vector store: three tables of feature vectors in the folder "arroy" of the data
// directory, derived from the database, rebuilt from it and searched by exact scan. Two
// process-wide cells: ENGINE (the open store, empty until a rebuild or the first search) and
// RUNNING (set while a rebuild runs).
namespace tesvani::vector::image_embedding {

//! One vector table: its name and the length of its vectors.
struct TableSpec {
    std::string_view name;
    std::uint32_t dimension;
};

//! The three tables, always handled in this order.
inline constexpr std::array<TableSpec, 3> TABLES = {{
    {"image_embedding", 768},
    {"image_feature", 384},
    {"face_feature", 512},
}};

//! Row counts of the three tables, in table order.
using TableCounts = std::array<std::uint64_t, 3>;

//! The new content of one table: its rows (those of `columns`, then those of each of `parts`)
//! and the number of database rows read.
struct TableContent {
    table_file::Columns columns;
    std::uint64_t source_rows = 0;
    std::vector<table_file::Columns> parts{};

    //! The rows of `columns` and `parts` together.
    std::size_t rows() const {
        std::size_t n = columns.rows();
        for (const auto& part : parts) n += part.rows();
        return n;
    }
};

//! The open store: its folder and one open table per entry of TABLES.
class SearchEngine {
public:
    //! Opens the store in `utils::resource::arroy()`, creating the folder and any missing table
    //! (empty). A table file that is damaged or of another format opens empty with a warning.
    static utils::Result<SearchEngine> open();
    //! As `open`, on a given folder.
    static utils::Result<SearchEngine> open(const std::filesystem::path& folder);

    //! Rows of each table.
    TableCounts counts() const;
    //! The table at `index` of TABLES.
    const table_file::Table& table(std::size_t index) const { return tables_[index]; }

    //! Replaces the tables that have new content: every new file is written first, then each
    //! is renamed into place and its handle swapped. A failure while writing changes nothing;
    //! a table is never left dropped, and a handle is swapped only after its rename.
    utils::Result<void> rebuild_table(std::array<std::optional<TableContent>, 3> contents);

    //! The hashes of the rows nearest to `query` (highest cosine first, at most `limit`) whose
    //! `cosine_similarity` with it is above `threshold`. The table is chosen by the query's
    //! length; any other length gives an empty list.
    utils::Result<std::vector<std::string>> search(std::span<const float> query, std::size_t limit,
                                                   float threshold) const;

    //! As `rebuild_table`; a table whose file was started while its source was read (a
    //! filling with its rows placed) is finished from it.
    utils::Result<void> replace_tables(std::array<std::optional<TableContent>, 3> contents,
                                       std::array<std::optional<table_file::Filling>, 3> fillings);

private:
    //! Drops `content` and `replaced` on a thread of their own.
    void release_later(std::vector<TableContent> content, std::vector<table_file::Table> replaced);

    std::filesystem::path folder_;
    std::array<table_file::Table, 3> tables_{table_file::Table::empty(768), table_file::Table::empty(384),
                                             table_file::Table::empty(512)};
    // Frees what a rebuild let go of: unmapping a replaced file and freeing its pages, or the
    // read columns, takes tens of milliseconds the rebuild need not wait for.
    // The threads of the rebuild before are joined when the next one starts.
    std::vector<std::jthread> releasers_;
};

//! What a rebuild did.
enum class RebuildOutcome {
    //! The tables were replaced.
    Rebuilt,
    //! Another rebuild was under way; nothing was done.
    AlreadyRunning,
};

//! The row counts of the three tables. With ENGINE empty the store is opened for the count
//! (creating what is missing) and dropped again; ENGINE stays empty. Blocks.
utils::Result<TableCounts> tables_count();

//! Whether a rebuild is under way.
bool is_running();

//! Kept for callers that pair it with `rebuild`: every rebuild clears its own flag when it
//! returns, so this never clears the flag of a rebuild under way. Never fails.
void stop();

//! Refills the three tables from the database read through `conn`. Returns at once with
//! `AlreadyRunning` while another rebuild runs. A source that cannot be read keeps its table;
//! an empty source gives an empty table; stored vectors that do not decode or have the wrong
//! length are skipped (counted in one warning per table). Holds ENGINE's write lock while the
//! tables are replaced. Blocks.
utils::Result<RebuildOutcome> rebuild(const database::Connection& conn);

//! Rebuilds when the tables do not mirror the database (its row counts differ from the rows
//! each table was built from) and, after a rebuild that ran, tells the webview "embedded".
utils::Result<void> try_rebuild(const database::Connection& conn);

//! Empties the three tables, on disk and in ENGINE, for a database whose vectors were all
//! removed: searches stop answering with what is gone. Blocks.
utils::Result<void> reset();

//! Drops ENGINE, so that the next use opens the store of the data folder then in force. For a
//! process that changes its data folder (the tests do, case by case). Waits for searches and
//! rebuilds under way.
void close();

//! The "image_embedding" table as the store holds it now: ENGINE's when it holds the store,
//! else the file in the store's folder, read without creating anything. None when there is no
//! such table or it cannot be read. A snapshot: later rebuilds leave it as it is. Blocks.
std::optional<table_file::Table> embedding_table();

//! Makes sure ENGINE holds an engine: opens the store and fills the two image tables when they
//! are empty. Two loaders never fill twice: the second waits and finds the engine. Blocks.
utils::Result<void> engine_loader(const database::Connection& conn);

//! The hashes most similar to `query`: at most max(limit, 10), similarity above `threshold`
//! (0.18 when absent), nearest first. Fills ENGINE on first use. Never fails: a failure gives
//! an empty list. Blocks.
std::vector<std::string> search(const database::Connection& conn, std::span<const float> query,
                                std::size_t limit, std::optional<float> threshold);

}  // namespace tesvani::vector::image_embedding
