#include "vector/image_embedding.h"

#include "database/entity/features.h"
#include "database/items/vector_sources.h"
#include "native_bridge/event.h"
#include "utils/log.h"
#include "utils/parallel.h"
#include "utils/resource.h"

#include <fmt/core.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace tesvani::vector::image_embedding {
namespace {

namespace fs = std::filesystem;
namespace sources = database::items::vector_sources;

constexpr std::string_view LOG_TARGET = "tesvani_lib::vector::image_embedding";
constexpr std::size_t MIN_LIMIT = 10;
constexpr float DEFAULT_THRESHOLD = 0.18F;
// Connections a source is read on side by side.
constexpr std::size_t READERS = 12;
// Rows per block of the search scan: about 1.5 MB of 768-value rows, small enough that a
// worker held up by the scheduler delays the answer by little.
constexpr std::size_t SCAN_BLOCK_ROWS = 512;

constexpr std::array<sources::Source, 3> SOURCES = {sources::Source::Embeddings, sources::Source::ImageFeatures,
                                                    sources::Source::FaceFeatures};
constexpr std::array<std::string_view, 3> EMPTY_SOURCE_WARNINGS = {
    "没有图片embedding数据，跳过重建", "没有图片特征数据，跳过重建", "没有人脸特征数据，跳过重建"};

// The ENGINE cell: the optional open store behind a reader-writer lock. Searches and counts
// read; the rebuild and the first-use loader write.
class EngineCell {
public:
    // Guards `engine`.
    std::shared_mutex mutex;
    std::optional<SearchEngine> engine;
};

EngineCell& ENGINE() {
    static EngineCell cell;
    return cell;
}

// The RUNNING flag: set by the rebuild that owns it, cleared by that rebuild on return.
std::atomic<bool>& RUNNING() {
    static std::atomic<bool> flag{false};
    return flag;
}

class RunningGuard {
public:
    static std::optional<RunningGuard> try_take() {
        bool expected = false;
        if (!RUNNING().compare_exchange_strong(expected, true)) return std::nullopt;
        return RunningGuard();
    }
    RunningGuard(RunningGuard&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}
    RunningGuard& operator=(RunningGuard&&) = delete;
    ~RunningGuard() {
        if (owns_) RUNNING().store(false);
    }

private:
    RunningGuard() = default;
    bool owns_ = true;
};

// A scanned row: its ranking key and its index.
using ScanEntry = std::pair<float, std::uint32_t>;

// Higher key first, then the earlier row: a total order, so the kept rows do not depend on
// how the scan was cut into blocks.
bool ranks_before(const ScanEntry& a, const ScanEntry& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
}

// The dot product of two vectors of `n` floats, summed in eight lanes so that it vectorises.
float dot(const float* a, const float* b, std::size_t n) {
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t l = 0; l < 8; ++l) lane[l] += a[i + l] * b[i + l];
    }
    for (; i < n; ++i) lane[i % 8] += a[i] * b[i];
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
           ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

fs::path table_path(const fs::path& folder, std::string_view name) {
    return folder / (std::string(name) + std::string(table_file::SUFFIX));
}

std::optional<std::size_t> table_for_length(std::size_t length) {
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        if (TABLES[i].dimension == length) return i;
    }
    return std::nullopt;
}

// What one source gave: the table content, the rows read and the rows that could not be used,
// and the table file its rows were placed in while they were read.
struct Collected {
    TableContent content;
    std::uint64_t skipped = 0;
    std::optional<table_file::Filling> filling;
};

// What the sources of a rebuild gave.
struct Collection {
    std::array<std::optional<TableContent>, 3> contents;
    std::array<std::optional<table_file::Filling>, 3> fillings;
};

// One id range of a source: its usable rows with their decoded vectors, and what it read.
struct Range {
    table_file::Columns columns;
    std::uint64_t read = 0;
    std::uint64_t skipped = 0;
    bool done = false;
};

// Reads one source in id ranges side by side, each vector decoded on its reading thread where
// SQLite holds the text, into its range's own columns: the ranges are the parts of the table,
// so no row is copied into one list. The table file is laid out for the rows counted first;
// once the ranges before a range are read, its table rows are known and its matrix rows are
// copied into the file and freed, while later ranges are still being read.
utils::Result<Collected> collect(const database::Connection& conn, std::size_t index,
                                 const fs::path& folder) {
    const std::uint32_t dimension = TABLES[index].dimension;
    const auto extent = sources::extent(conn, SOURCES[index]);
    const std::size_t expected_rows =
        extent ? static_cast<std::size_t>(std::max<std::int64_t>(extent->rows, 0)) : 0;
    Collected out;
    // Without it (no count, no folder yet) the ranges keep their rows for the write.
    if (extent) {
        auto started = table_file::Filling::start(
            table_path(folder, TABLES[index].name), dimension, expected_rows,
            static_cast<std::uint64_t>(std::max<std::int64_t>(extent->key_bytes, 0)));
        if (started) out.filling.emplace(std::move(*started));
    }
    std::vector<Range> ranges;
    std::mutex joining;  // guards `ranges`' done flags, `joined` and `next_row`
    std::size_t joined = 0;
    std::uint64_t next_row = 0;
    std::size_t room = 0;
    auto read = sources::for_each_range(
        conn, SOURCES[index], READERS,
        [&](std::size_t count, std::int64_t width) {
            ranges.resize(count);
            room = std::min(static_cast<std::size_t>(width), expected_rows);
        },
        [&](std::size_t r, const sources::SourceView& row) {
            Range& range = ranges[r];
            table_file::Columns& columns = range.columns;
            // Room for the most rows a range holds, so that no list grows by copying.
            if (range.read++ == 0) {
                columns.ids.reserve(room);
                columns.hashes.reserve(room);
                columns.matrix.reserve(room * dimension);
            }
            const std::size_t at = columns.matrix.size();
            columns.matrix.resize(at + dimension);
            const auto count = database::entity::decode_features_into(
                row.vector_json, std::span<float>(columns.matrix.data() + at, dimension));
            if (!count || *count != dimension) {
                columns.matrix.resize(at);
                ++range.skipped;
                return;
            }
            columns.ids.push_back(row.id);
            columns.hashes.emplace_back(row.key);
        },
        [&](std::size_t r) {
            // Ranges over sparse ids hold far fewer rows than they had room for.
            table_file::Columns& own = ranges[r].columns;
            if (own.ids.capacity() / 2 > own.ids.size()) {
                own.ids.shrink_to_fit();
                own.hashes.shrink_to_fit();
                own.matrix.shrink_to_fit();
            }
            if (!out.filling) return;
            // The ranges whose first table row became known, each taken by one thread only.
            std::vector<std::pair<std::size_t, std::uint64_t>> ready;
            {
                std::lock_guard hold(joining);
                ranges[r].done = true;
                for (; joined < ranges.size() && ranges[joined].done; ++joined) {
                    ready.emplace_back(joined, next_row);
                    next_row += ranges[joined].columns.rows();
                }
            }
            for (const auto& [k, first] : ready) {
                table_file::Columns& columns = ranges[k].columns;
                if (out.filling->place(first, columns.matrix))
                    std::vector<float>().swap(columns.matrix);
            }
        });
    if (!read) return std::move(read).error();
    for (Range& range : ranges) {
        out.content.source_rows += range.read;
        out.skipped += range.skipped;
        if (range.columns.rows() > 0) out.content.parts.push_back(std::move(range.columns));
    }
    return out;
}

// Reads the sources of the tables in `which` for the store in `folder`; a source that cannot be
// read stays absent.
Collection collect_all(const database::Connection& conn, const fs::path& folder,
                       std::array<bool, 3> which, std::array<std::uint64_t, 3>& read_rows) {
    Collection out;
    // The files are started in the folder while the sources are read, before the store is
    // first opened (which would create it); without the folder they are written afterwards.
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        if (!which[i]) continue;
        auto collected = collect(conn, i, folder);
        if (!collected) {
            utils::log::warn(LOG_TARGET, "{} kept, its source could not be read: {}", TABLES[i].name,
                             collected.error().describe());
            continue;
        }
        read_rows[i] = collected->content.source_rows;
        if (collected->content.source_rows == 0) utils::log::warn(LOG_TARGET, "{}", EMPTY_SOURCE_WARNINGS[i]);
        if (collected->skipped > 0) {
            utils::log::warn(LOG_TARGET, "{}: {} stored vectors skipped (not decodable or not {} values)",
                             TABLES[i].name, collected->skipped, TABLES[i].dimension);
        }
        out.contents[i] = std::move(collected->content);
        if (collected->filling) out.fillings[i].emplace(std::move(*collected->filling));
    }
    return out;
}

}  // namespace

utils::Result<SearchEngine> SearchEngine::open() { return open(fs::path(utils::resource::arroy())); }

utils::Result<SearchEngine> SearchEngine::open(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        // 0700, as every start leaves the data folder's own folders.
        if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return utils::Error(std::strerror(errno)).context(fmt::format("create {}", folder.string()));
        }
    }
    // Writes that never finished leave temporary files. Those of this process are left alone:
    // two opens under ENGINE's read lock may both be creating a missing table.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (table_file::is_left_over(it->path().filename().string())) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    if (ec) return utils::Error(ec.message()).context(fmt::format("list {}", folder.string()));

    SearchEngine engine;
    engine.folder_ = folder;
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        const fs::path path = table_path(folder, TABLES[i].name);
        if (!fs::exists(path, ec)) {
            auto created = table_file::Staged::write(path, TABLES[i].dimension, {}, 0);
            if (!created) return std::move(created).error().context(fmt::format("create table {}", TABLES[i].name));
            if (auto committed = created->commit(); !committed) {
                return std::move(committed).error().context(fmt::format("create table {}", TABLES[i].name));
            }
            engine.tables_[i] = created->table();
            continue;
        }
        auto opened = table_file::open(path);
        if (!opened) {
            utils::log::warn(LOG_TARGET, "table {} opened empty: {}", TABLES[i].name, opened.error().describe());
            continue;
        }
        engine.tables_[i] = std::move(*opened);
    }
    return engine;
}

TableCounts SearchEngine::counts() const {
    return {tables_[0].rows(), tables_[1].rows(), tables_[2].rows()};
}

utils::Result<void> SearchEngine::rebuild_table(std::array<std::optional<TableContent>, 3> contents) {
    return replace_tables(std::move(contents), {});
}

utils::Result<void> SearchEngine::replace_tables(
    std::array<std::optional<TableContent>, 3> contents,
    std::array<std::optional<table_file::Filling>, 3> fillings) {
    // Those of the rebuild before have long finished: they only free.
    releasers_.clear();
    std::array<std::optional<table_file::Staged>, 3> staged;
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        if (!contents[i]) continue;
        std::vector<table_file::ColumnsView> views;
        views.reserve(1 + contents[i]->parts.size());
        views.emplace_back(contents[i]->columns);
        for (const auto& part : contents[i]->parts) views.emplace_back(part);
        const fs::path path = table_path(folder_, TABLES[i].name);
        auto written = fillings[i]
                           ? std::move(*fillings[i]).finish(path, views, contents[i]->source_rows)
                           : table_file::Staged::write_parts(path, TABLES[i].dimension, views,
                                                             contents[i]->source_rows);
        fillings[i].reset();
        if (!written) return std::move(written).error().context(fmt::format("rebuild table {}", TABLES[i].name));
        // The column lists are on disk now; their memory can go before the next table is written.
        std::vector<TableContent> done;
        done.push_back(std::move(*contents[i]));
        contents[i].reset();
        release_later(std::move(done), {});
        staged[i].emplace(std::move(*written));
    }
    std::vector<table_file::Table> replaced;
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        if (!staged[i]) continue;
        if (auto committed = staged[i]->commit(); !committed) {
            return std::move(committed).error().context(fmt::format("rebuild table {}", TABLES[i].name));
        }
        replaced.push_back(std::exchange(tables_[i], staged[i]->table()));
    }
    release_later({}, std::move(replaced));
    return {};
}

void SearchEngine::release_later(std::vector<TableContent> content,
                                 std::vector<table_file::Table> replaced) {
    releasers_.emplace_back(
        [content = std::move(content), replaced = std::move(replaced)]() mutable {
            content.clear();
            replaced.clear();
        });
}

utils::Result<std::vector<std::string>> SearchEngine::search(std::span<const float> query, std::size_t limit,
                                                             float threshold) const {
    std::vector<std::string> out;
    const auto index = table_for_length(query.size());
    if (!index) return out;
    const table_file::Table& table = tables_[*index];
    const std::size_t rows = table.rows();
    if (rows == 0 || limit == 0) return out;

    // Rank by cosine: the query's norm is common to every row, so the dot product over the
    // row's norm orders them (a zero row ranks as 0, NaN last); ties go to the earlier row.
    // The scan is memory-bound, so it runs in blocks on the data-parallel pool, each keeping
    // its own best `kept`; a block's dot products do not depend on how rows were cut.
    const std::size_t dimension = table.dimension();
    const float* matrix = table.matrix();
    const float* norms = table.norms();
    const std::size_t kept = std::min(limit, rows);
    std::vector<std::vector<ScanEntry>> best((rows + SCAN_BLOCK_ROWS - 1) / SCAN_BLOCK_ROWS);
    utils::parallel::for_each_chunk(rows, SCAN_BLOCK_ROWS, [&](std::size_t begin, std::size_t end) {
        std::vector<ScanEntry>& heap = best[begin / SCAN_BLOCK_ROWS];
        heap.reserve(std::min(kept, end - begin));
        for (std::size_t i = begin; i < end; ++i) {
            const float score = dot(matrix + i * dimension, query.data(), dimension);
            const float k = norms[i] > 0 ? score / norms[i] : 0.0F;
            const ScanEntry entry{std::isnan(k) ? -std::numeric_limits<float>::infinity() : k,
                                  static_cast<std::uint32_t>(i)};
            if (heap.size() < kept) {
                heap.push_back(entry);
                std::push_heap(heap.begin(), heap.end(), ranks_before);
            } else if (ranks_before(entry, heap.front())) {
                std::pop_heap(heap.begin(), heap.end(), ranks_before);
                heap.back() = entry;
                std::push_heap(heap.begin(), heap.end(), ranks_before);
            }
        }
    });
    std::vector<ScanEntry> merged;
    for (const auto& block : best) merged.insert(merged.end(), block.begin(), block.end());
    const auto last_kept = merged.begin() + static_cast<std::ptrdiff_t>(kept);
    std::partial_sort(merged.begin(), last_kept, merged.end(), ranks_before);
    merged.resize(kept);

    // The similarity filter: the rule every caller shares, once per answer row.
    for (const auto& [key, row] : merged) {
        const float similarity =
            cosine_similarity(query, std::span<const float>(table.row(row), dimension));
        if (similarity > threshold) out.emplace_back(table.hash(row));
    }
    return out;
}

utils::Result<TableCounts> tables_count() {
    EngineCell& cell = ENGINE();
    std::shared_lock lock(cell.mutex);
    if (cell.engine) return cell.engine->counts();
    auto engine = SearchEngine::open();
    if (!engine) return std::move(engine).error();
    return engine->counts();
}

bool is_running() { return RUNNING().load(); }

void stop() {}

utils::Result<RebuildOutcome> rebuild(const database::Connection& conn) {
    auto running = RunningGuard::try_take();
    if (!running) return RebuildOutcome::AlreadyRunning;
    const auto started = std::chrono::steady_clock::now();

    std::array<std::uint64_t, 3> read_rows{0, 0, 0};
    auto collection =
        collect_all(conn, fs::path(utils::resource::arroy()), {true, true, true}, read_rows);
    std::array<std::uint64_t, 3> written{0, 0, 0};
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        if (collection.contents[i]) written[i] = collection.contents[i]->rows();
    }

    EngineCell& cell = ENGINE();
    std::unique_lock lock(cell.mutex);
    if (!cell.engine) {
        auto engine = SearchEngine::open();
        if (!engine) return std::move(engine).error();
        if (auto replaced = engine->replace_tables(std::move(collection.contents),
                                                   std::move(collection.fillings));
            !replaced) {
            return std::move(replaced).error();
        }
        cell.engine.emplace(std::move(*engine));
        utils::log::info(LOG_TARGET, "重建搜索索引完成!");
    } else {
        if (auto replaced = cell.engine->replace_tables(std::move(collection.contents),
                                                        std::move(collection.fillings));
            !replaced) {
            return std::move(replaced).error();
        }
        utils::log::info(LOG_TARGET, " 图片embedding数量: {}, 图片特征数量: {}, 人脸特征数量: {}", read_rows[0],
                         read_rows[1], read_rows[2]);
        utils::log::info(LOG_TARGET, "重置搜索索引完成!");
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    utils::log::info(LOG_TARGET, "vector tables rebuilt in {:.2f} s: {} / {} / {} rows written", took.count(),
                     written[0], written[1], written[2]);
    return RebuildOutcome::Rebuilt;
}

utils::Result<void> try_rebuild(const database::Connection& conn) {
    std::array<std::uint64_t, 3> built{0, 0, 0};
    {
        EngineCell& cell = ENGINE();
        std::shared_lock lock(cell.mutex);
        std::optional<SearchEngine> temporary;
        const SearchEngine* engine = cell.engine ? &*cell.engine : nullptr;
        if (!engine) {
            if (auto opened = SearchEngine::open()) {
                temporary.emplace(std::move(*opened));
                engine = &*temporary;
            }
        }
        if (engine) {
            for (std::size_t i = 0; i < TABLES.size(); ++i) built[i] = engine->table(i).source_rows();
        }
    }
    bool equal = true;
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        auto counted = sources::count(conn, SOURCES[i]);
        const std::uint64_t in_database = counted ? static_cast<std::uint64_t>(*counted) : 0;
        equal = equal && in_database == built[i];
    }
    if (equal) return {};

    auto outcome = rebuild(conn);
    stop();
    if (!outcome) return std::move(outcome).error();
    if (*outcome == RebuildOutcome::Rebuilt) {
        (void)native_bridge::event::send(native_bridge::event::Event{"embedded", "null"});
    }
    return {};
}

utils::Result<void> reset() {
    EngineCell& cell = ENGINE();
    std::unique_lock lock(cell.mutex);
    // Without an engine the files still hold the old rows, which a first search would load.
    std::optional<SearchEngine> opened;
    if (!cell.engine) {
        auto engine = SearchEngine::open();
        if (!engine) return std::move(engine).error();
        opened.emplace(std::move(*engine));
    }
    SearchEngine& engine = cell.engine ? *cell.engine : *opened;
    if (auto emptied = engine.rebuild_table({TableContent{}, TableContent{}, TableContent{}}); !emptied) {
        return std::move(emptied).error().context("empty the vector tables");
    }
    if (opened) cell.engine.emplace(std::move(*opened));
    utils::log::info(LOG_TARGET, "vector tables emptied");
    return {};
}

void close() {
    EngineCell& cell = ENGINE();
    std::unique_lock lock(cell.mutex);
    cell.engine.reset();
}

std::optional<table_file::Table> embedding_table() {
    {
        EngineCell& cell = ENGINE();
        std::shared_lock lock(cell.mutex);
        if (cell.engine) return cell.engine->table(0);
    }
    // Files are replaced by a rename, so the one opened here is whole.
    const fs::path path = table_path(fs::path(utils::resource::arroy()), TABLES[0].name);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto opened = table_file::open(path);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

utils::Result<void> engine_loader(const database::Connection& conn) {
    EngineCell& cell = ENGINE();
    // Once loaded, searches only share the lock: taking it exclusively here would queue every
    // search behind the one before it.
    {
        std::shared_lock lock(cell.mutex);
        if (cell.engine) return {};
    }
    // Held from the test to the store, so a second loader waits and then finds the engine
    // instead of filling the tables again.
    std::unique_lock lock(cell.mutex);
    if (cell.engine) return {};
    auto engine = SearchEngine::open();
    if (!engine) return std::move(engine).error();
    const TableCounts counts = engine->counts();
    std::array<std::uint64_t, 3> read_rows{0, 0, 0};
    // The face table is filled by rebuilds only.
    auto collection = collect_all(conn, fs::path(utils::resource::arroy()),
                                  {counts[0] == 0, counts[1] == 0, false}, read_rows);
    if (auto filled =
            engine->replace_tables(std::move(collection.contents), std::move(collection.fillings));
        !filled) {
        utils::log::warn(LOG_TARGET, "empty tables not filled: {}", filled.error().describe());
    }
    cell.engine.emplace(std::move(*engine));
    return {};
}

std::vector<std::string> search(const database::Connection& conn, std::span<const float> query, std::size_t limit,
                                std::optional<float> threshold) {
    if (!table_for_length(query.size())) return {};
    if (auto loaded = engine_loader(conn); !loaded) {
        utils::log::error(LOG_TARGET, "engine_loader error: {}", loaded.error().describe());
    }
    EngineCell& cell = ENGINE();
    std::shared_lock lock(cell.mutex);
    if (!cell.engine) {
        utils::log::warn(LOG_TARGET, "embedding engine is None");
        return {};
    }
    auto found = cell.engine->search(query, std::max(limit, MIN_LIMIT), threshold.value_or(DEFAULT_THRESHOLD));
    if (!found) return {};
    return std::move(*found);
}

}  // namespace tesvani::vector::image_embedding
