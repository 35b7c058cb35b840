#include "vector/grouping.h"

#include "cluster/algorithm.h"
#include "database/connection.h"
#include "database/database.h"
#include "database/entity/datetime.h"
#include "database/entity/features.h"
#include "database/id_ranges.h"
#include "database/items/virtual_directories.h"
#include "database/items/virtual_files.h"
#include "database/prepared.h"
#include "database/query/like.h"
#include "database/row_view.h"
#include "event/event.h"
#include "nn/siglip.h"
#include "utils/log.h"
#include "utils/parallel.h"
#include "utils/resource.h"
#include "utils/text.h"
#include "vector/image_embedding.h"
#include "vector/image_embedding_cosine.h"
#include "vector/table_file.h"

#include <fmt/core.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

namespace tesvani::vector::grouping {
namespace {

// Rows per page: enough that matching a page keeps the pool busy while the next is read.
constexpr std::size_t PAGE = 1000;
// Members per statement of the save.
constexpr std::size_t CHUNK = 500;
// Members of a save from which the member table's indexes are built anew rather than kept up
// row by row (when the table holds no more rows than that beforehand).
constexpr std::size_t BULK_MEMBERS = 10'000;
// Members per statement of a bulk save.
constexpr std::size_t ROWS_PER_INSERT = 100;
// Members whose images are looked up together in a bulk save.
constexpr std::size_t LOOKUPS_AHEAD = 32;
// A whole-library walk over embeddings is cut into id ranges of at least this width, no more
// than MAX_RANGES of them, read side by side on at most READERS connections.
constexpr std::int64_t RANGE_IDS = 2000;
constexpr std::size_t MAX_RANGES = 256;
constexpr std::size_t READERS = 12;

//! What tells the families apart.
struct Traits {
    std::string_view module;
    std::string_view save_target;
    std::string_view global_kind;
    std::string_view album_kind;
    std::string_view folder_kind;
    //! Labels carry a stored vector (else a text: description, else name).
    bool stored_vector;
    //! Rows are image embeddings (else `images` rows).
    bool embeddings;
};

const Traits& traits(Family family) {
    static const Traits IMAGE{"tesvani_lib::vector::group_by_image", "tesvani_lib::vector::group_by_image::common",
                              "img_group", "img_group_album", "img_group_folder", true, false};
    static const Traits SEMANTICS{"tesvani_lib::vector::group_by_semantics",
                                  "tesvani_lib::vector::group_by_semantics::common",
                                  "semantic", "semantic_album", "semantic_folder", true, true};
    static const Traits TEXT{"tesvani_lib::vector::group_by_text", "tesvani_lib::vector::group_by_text::common",
                             "zeroshot", "zeroshot_album", "zeroshot_folder", false, true};
    static const Traits OCR{"tesvani_lib::vector::group_by_ocr", "tesvani_lib::vector::group_by_ocr::common",
                            "ocr_group", "ocr_group_album", "ocr_group_folder", false, false};
    switch (family) {
        case Family::Image: return IMAGE;
        case Family::Semantics: return SEMANTICS;
        case Family::Text: return TEXT;
        case Family::Ocr: break;
    }
    return OCR;
}

enum class Scope { Folder, Album, Global };

//! The scope of one run, resolved before anything changes.
struct Resolved {
    Scope scope = Scope::Global;
    std::string kind;
    //! The folder's grouping album or the album (0 in whole-library scope).
    std::int32_t dir = 0;
    //! Folder scope: the LIKE pattern of the paths below the folder.
    std::string pattern;
};

utils::Result<Resolved> resolve(const Traits& t, const ZeroShotConfig& config, database::Session& session) {
    Resolved out;
    if (config.folder) {
        out.scope = Scope::Folder;
        out.kind = t.folder_kind;
        auto found = session.query_value(
            "SELECT id FROM virtual_directories WHERE type = ? AND name = ? ORDER BY id LIMIT 1",
            {t.folder_kind, *config.folder});
        if (!found) return std::move(found).error();
        if (!*found) return utils::Error("Directory not found");
        out.dir = static_cast<std::int32_t>((*found)->integer().value_or(0));
        // A "/" boundary: "/lib/a" must not take "/lib/ab"; LIKE's wildcards are plain text.
        std::string folder = *config.folder;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        out.pattern = database::query::like_literal(folder) + (folder == "/" ? "%" : "/%");
    } else if (config.dir_id) {
        out.scope = Scope::Album;
        out.kind = t.album_kind;
        auto found = session.query_value("SELECT id FROM virtual_directories WHERE id = ?", {*config.dir_id});
        if (!found) return std::move(found).error();
        if (!*found) return utils::Error("Directory not found");
        out.dir = *config.dir_id;
    } else {
        out.kind = t.global_kind;
    }
    return out;
}

struct LabelRow {
    std::int32_t id = 0;
    std::string text;
    std::optional<std::string> features;
};

utils::Result<std::vector<LabelRow>> fetch(const Traits& t, const Resolved& r, database::Session& session) {
    std::string sql = "SELECT id, name, description, features FROM virtual_directories WHERE deleted_at IS NULL ";
    database::Params params;
    switch (r.scope) {
        case Scope::Folder:
            sql += "AND type = ? AND parent_id = ?";
            params = {r.kind, r.dir};
            break;
        case Scope::Album:
            sql += "AND parent_id = ?";
            if (t.stored_vector) sql += " AND features IS NOT NULL";
            params = {r.dir};
            break;
        case Scope::Global:
            sql += "AND type = ?";
            params = {r.kind};
            break;
    }
    auto rows = session.query(sql + " ORDER BY id", params);
    if (!rows) return std::move(rows).error();
    std::vector<LabelRow> out;
    for (const auto& row : *rows) {
        LabelRow label;
        label.id = static_cast<std::int32_t>(row.at(0).integer().value_or(0));
        const std::string* name = row.at(1).text();
        const std::string* description = row.at(2).text();
        label.text = description ? *description : (name ? *name : std::string());
        if (const std::string* features = row.at(3).text()) label.features = *features;
        out.push_back(std::move(label));
    }
    return out;
}

//! The labels of a run, ready for matching.
struct Labels {
    std::vector<std::int32_t> ids;
    std::vector<std::vector<float>> vectors;
    //! Each vector's sum of squares, formed once for all rows.
    std::vector<double> squares;
    //! Each vector's values, and their one length when all have it: a row of that length is
    //! compared with all of them at once.
    std::vector<const float*> data;
    std::optional<std::size_t> length;
    std::vector<std::vector<std::string>> keywords;

    //! Forms `squares`, `data` and `length` from `vectors`.
    void ready() {
        squares.clear();
        data.clear();
        length.reset();
        for (const auto& vector : vectors) {
            squares.push_back(image_embedding::squares_sum(vector));
            data.push_back(vector.data());
        }
        const bool one_length = std::all_of(vectors.begin(), vectors.end(), [&](const auto& v) {
            return v.size() == vectors.front().size();
        });
        if (!vectors.empty() && one_length) length = vectors.front().size();
    }
};

//! `best_label` with the labels' sums of squares formed beforehand: the similarities are the
//! same bits as `cosine_similarity`'s, without summing the labels' squares for every row.
std::optional<std::size_t> best_of(std::span<const float> row, const Labels& labels,
                                   float threshold) {
    // Labels are compared in blocks, each block's similarities first, then taken in order.
    constexpr std::size_t BLOCK = 8;
    std::optional<std::size_t> best;
    float best_similarity = 0;
    const double row_squares = image_embedding::squares_sum(row);
    const bool at_once = labels.length == row.size();
    for (std::size_t from = 0; from < labels.vectors.size(); from += BLOCK) {
        const std::size_t n = std::min(BLOCK, labels.vectors.size() - from);
        std::array<float, BLOCK> similarity;
        if (at_once) {
            std::array<double, BLOCK> dots;
            image_embedding::dot_sums(row, std::span(labels.data).subspan(from, n),
                                      std::span(dots).first(n));
            for (std::size_t j = 0; j < n; ++j) {
                similarity[j] = image_embedding::cosine_from_sums(dots[j], row_squares,
                                                                  labels.squares[from + j]);
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                const auto& label = labels.vectors[from + j];
                similarity[j] =
                    label.size() == row.size()
                        ? image_embedding::cosine_from_sums(image_embedding::dot_sum(row, label),
                                                            row_squares, labels.squares[from + j])
                        : image_embedding::cosine_similarity(row, label);
            }
        }
        for (std::size_t j = 0; j < n; ++j) {
            const float s = similarity[j];
            if (!(s >= threshold)) continue;  // NaN never qualifies
            if (!best || s >= best_similarity) {
                best = from + j;
                best_similarity = std::max(best_similarity, s);
            }
        }
    }
    return best;
}

utils::Result<std::optional<Labels>> prepare(Family family, std::vector<LabelRow> rows,
                                             const std::optional<TextModelFiles>& text_model) {
    const Traits& t = traits(family);
    Labels out;
    if (t.stored_vector) {
        for (auto& row : rows) {
            if (!row.features) continue;
            auto vector = database::entity::decode_features(database::entity::Json{std::move(*row.features)});
            if (!vector) continue;
            out.ids.push_back(row.id);
            out.vectors.push_back(std::move(*vector));
        }
        return std::optional<Labels>(std::move(out));
    }
    if (family == Family::Ocr) {
        for (const auto& row : rows) {
            out.ids.push_back(row.id);
            out.keywords.push_back(keywords(row.text));
        }
        return std::optional<Labels>(std::move(out));
    }
    if (!text_model) {
        utils::log::warn("tesvani_lib::vector::group_by_text::common", "text embedding model not found, use text search");
        return std::optional<Labels>();
    }
    for (const auto& row : rows) out.ids.push_back(row.id);
    if (rows.empty()) return std::optional<Labels>(std::move(out));
    std::vector<std::string> texts;
    for (auto& row : rows) texts.push_back(std::move(row.text));
    const auto siglip = nn::siglip::Siglip::create(text_model->model, text_model->tokenizer, std::nullopt);
    auto embedded = siglip.text_embedding(std::move(texts));
    if (!embedded) {
        utils::log::error("tesvani_lib::vector::group_by_text::common", "text embedding error: {}",
                          embedded.error().message());
        return std::move(embedded).error();
    }
    const std::size_t width = embedded->shape.empty() ? 0 : static_cast<std::size_t>(embedded->shape.back());
    const std::size_t count = width == 0 ? 0 : std::min(rows.size(), embedded->data.size() / width);
    out.ids.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.vectors.emplace_back(embedded->data.begin() + static_cast<std::ptrdiff_t>(i * width),
                                 embedded->data.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
    }
    return std::optional<Labels>(std::move(out));
}

//! One row of a page: the content hash and the compared text (vector JSON or recognised text).
struct Item {
    std::string file_hash;
    std::optional<database::entity::Json> payload;
};

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

//! Copies a row's hash and payload (columns `first` and `first` + 1) into `item`.
void fill(Item& item, const database::Row& row, std::size_t first) {
    const auto* hash = row.at(first).text();
    item.file_hash.assign(hash ? *hash : std::string());
    const auto* payload = row.at(first + 1).text();
    if (!payload) {
        item.payload.reset();
    } else if (item.payload) {
        item.payload->text.assign(*payload);
    } else {
        item.payload = database::entity::Json{*payload};
    }
}

//! Where the next page starts: the last content hash read.
struct Cursor {
    std::string hash;
    bool done = false;
};

//! The page after `cursor` into `items` (whose strings are reused), moving the cursor past it
//! (`done` once the scope has no more). The whole library over embeddings is walked by
//! `match_whole_library` instead.
utils::Result<void> page(const Traits& t, const Resolved& r, database::Session& session, Cursor& cursor,
                         std::vector<Item>& items) {
    const std::string source = t.embeddings ? "embeddings" : "images";
    const std::string column = t.embeddings ? "vector" : (t.stored_vector ? "features" : "ocr");
    const std::string kind_filter = t.embeddings ? " AND (type = 'image' OR type IS NULL)" : "";
    std::size_t filled = 0;
    // Rows are copied into the items left from an earlier page, whose memory is already there.
    auto next = [&]() -> Item& {
        if (filled == items.size()) items.emplace_back();
        return items[filled++];
    };
    auto take = [&](const database::Rows& rows, std::size_t first) {
        for (const auto& row : rows) {
            fill(next(), row, first);
        }
    };
    if (r.scope == Scope::Global) {
        auto rows = session.query(fmt::format("SELECT file_hash, {} FROM {} WHERE file_hash > ?{} GROUP BY file_hash "
                                              "ORDER BY file_hash LIMIT {}",
                                              column, source, kind_filter, PAGE),
                                  {cursor.hash});
        if (!rows) return std::move(rows).error();
        take(*rows, 0);
        items.resize(filled);
        if (items.empty()) {
            cursor.done = true;
        } else {
            cursor.hash = items.back().file_hash;
        }
        return utils::ok();
    }
    database::Rows hashes;
    if (r.scope == Scope::Album) {
        auto rows = session.query(fmt::format("SELECT DISTINCT file_hash FROM virtual_files WHERE parent_id = ? "
                                              "AND file_hash > ? ORDER BY file_hash LIMIT {}",
                                              PAGE),
                                  {r.dir, cursor.hash});
        if (!rows) return std::move(rows).error();
        hashes = std::move(*rows);
    } else {
        auto rows = session.query(fmt::format("SELECT DISTINCT file_hash FROM images WHERE path LIKE ? ESCAPE '\\' "
                                              "AND deleted_at IS NULL AND file_hash IS NOT NULL AND file_hash > ? "
                                              "ORDER BY file_hash LIMIT {}",
                                              PAGE),
                                  {r.pattern, cursor.hash});
        if (!rows) return std::move(rows).error();
        hashes = std::move(*rows);
    }
    if (hashes.empty()) {
        cursor.done = true;
        items.clear();
        return utils::ok();
    }
    database::Params params;
    for (const auto& row : hashes) params.push_back(row.at(0));
    cursor.hash = *hashes.back().at(0).text();
    std::string sql = fmt::format("SELECT file_hash, {} FROM {} WHERE file_hash IN ({}){}", column, source,
                                  placeholders(params.size()), kind_filter);
    if (r.scope == Scope::Folder && !t.embeddings) {
        sql += " AND path LIKE ? ESCAPE '\\' AND deleted_at IS NULL";
        params.push_back(r.pattern);
    }
    auto rows = session.query(sql, params);
    if (!rows) return std::move(rows).error();
    take(*rows, 0);
    items.resize(filled);
    return utils::ok();
}

using MatchMap = std::unordered_map<std::int32_t, std::vector<std::string>>;

// Matches a page on the data-parallel pool; the hits are gathered per item and merged into
// `map` on this thread, in page order.
void match(Family family, const Labels& labels, float threshold, const std::vector<Item>& items, MatchMap& map) {
    if (labels.ids.empty() || items.empty()) return;
    const bool by_keyword = family == Family::Ocr;
    std::vector<std::vector<std::uint32_t>> hits(items.size());
    utils::parallel::for_each_chunk(items.size(), 8, [&](std::size_t begin, std::size_t end) {
        std::vector<float> vector;
        for (std::size_t i = begin; i < end; ++i) {
            const Item& item = items[i];
            if (!item.payload) continue;
            if (by_keyword) {
                const std::string text = lower(item.payload->text);
                for (std::size_t l = 0; l < labels.ids.size(); ++l) {
                    const auto& words = labels.keywords[l];
                    const bool hit = std::any_of(words.begin(), words.end(), [&](const std::string& word) {
                        return text.find(word) != std::string::npos;
                    });
                    if (hit) hits[i].push_back(static_cast<std::uint32_t>(l));
                }
                continue;
            }
            if (!database::entity::decode_features_to(item.payload->text, vector)) continue;
            auto best = best_of(vector, labels, threshold);
            if (best) hits[i].push_back(static_cast<std::uint32_t>(*best));
        }
    });
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (const auto l : hits[i]) map[labels.ids[l]].push_back(items[i].file_hash);
    }
}

//! Directories whose earlier results the run replaces: their covers are cleared, their
//! members of the run's kind removed, and they are recounted afterwards.
//! The members an earlier run of the scope left: a condition on `virtual_files` rows and its
//! parameters.
//! A member the user filed by hand into a label is not the run's: it stays.
std::pair<std::string, database::Params> earlier_members(const Resolved& r) {
    using database::items::virtual_files::MADE_BY_GROUPING;
    if (r.scope == Scope::Global) return {fmt::format("type = ? AND {}", MADE_BY_GROUPING), {r.kind}};
    return {fmt::format("type = ? AND {} AND parent_id IN (SELECT id FROM virtual_directories WHERE parent_id = ?)",
                        MADE_BY_GROUPING),
            {r.kind, r.dir}};
}

//! Drops the run's members that repeat a member filed by hand into the same label; how many.
utils::Result<std::size_t> drop_repeats_of_filed(const Resolved& r, database::Session& session) {
    using database::items::virtual_files::FILED_BY_HAND;
    using database::items::virtual_files::MADE_BY_GROUPING;
    auto dropped = session.execute(
        fmt::format("DELETE FROM virtual_files WHERE type = ? AND {} AND (parent_id, file_hash) IN "
                    "(SELECT parent_id, file_hash FROM virtual_files WHERE type = ? AND extra = ?)",
                    MADE_BY_GROUPING),
        {r.kind, r.kind, FILED_BY_HAND});
    if (!dropped) return std::move(dropped).error().context("drop members filed by hand already");
    return static_cast<std::size_t>(*dropped);
}

utils::Result<std::vector<std::int32_t>> clean_up(const Resolved& r, database::Session& session) {
    database::Rows rows;
    if (r.scope == Scope::Global) {
        auto found = session.query(
            "SELECT id FROM virtual_directories WHERE type = ? AND deleted_at IS NULL "
            "UNION SELECT parent_id FROM virtual_files WHERE type = ?",
            {r.kind, r.kind});
        if (!found) return std::move(found).error();
        rows = std::move(*found);
    } else {
        auto found = session.query("SELECT id FROM virtual_directories WHERE parent_id = ?", {r.dir});
        if (!found) return std::move(found).error();
        rows = std::move(*found);
    }
    std::vector<std::int32_t> touched;
    for (const auto& row : rows) touched.push_back(static_cast<std::int32_t>(row.at(0).integer().value_or(0)));
    auto covers =
        r.scope == Scope::Global
            ? session.execute(
                  "UPDATE virtual_directories SET cover = NULL WHERE type = ? AND deleted_at IS "
                  "NULL",
                  {r.kind})
            : session.execute("UPDATE virtual_directories SET cover = NULL WHERE parent_id = ?",
                              {r.dir});
    if (!covers) return std::move(covers).error();
    const auto [condition, params] = earlier_members(r);
    auto members =
        session.execute(fmt::format("DELETE FROM virtual_files WHERE {}", condition), params);
    if (!members) return std::move(members).error();
    return touched;
}

utils::Result<std::size_t> process_image_chunk(database::Session& session, std::span<const std::string> chunk,
                                               std::int32_t dir_id, const std::string& kind) {
    // The images' names and paths go from one table to the other inside SQLite.
    database::Params params{dir_id, kind, database::entity::DateTime::now_utc().to_rfc3339()};
    params.insert(params.end(), chunk.begin(), chunk.end());
    auto inserted = session.execute(
        fmt::format("INSERT INTO virtual_files (parent_id, name, path, type, file_hash, created_at) "
                    "SELECT ?1, name, path, ?2, file_hash, ?3 FROM images WHERE file_hash IN ({}) GROUP BY file_hash",
                    placeholders(chunk.size())),
        params);
    if (!inserted) return std::move(inserted).error();
    return static_cast<std::size_t>(*inserted);
}

struct Flag {
    std::mutex mutex;
    bool running = false;
};

Flag& flag(Family family) {
    static Flag FLAGS[4];
    return FLAGS[static_cast<int>(family)];
}

//! The runs' threads, one per family, held until the shutdown sequence ends and joins them.
class Runs {
public:
    //! Starts `body` as the family's run after joining the one before; false once stopped.
    bool start(Family family, std::function<void()> body) {
        std::lock_guard hold(mutex_);
        if (stopped_) return false;
        auto& thread = threads_[static_cast<int>(family)];
        // The run before this one has cleared its flag; its thread is about to return.
        if (thread.joinable()) thread.join();
        thread = std::thread(std::move(body));
        return true;
    }
    void stop() {
        std::array<std::thread, 4> taken;
        {
            std::lock_guard hold(mutex_);
            stopped_ = true;
            cancel_.store(true);
            taken.swap(threads_);
        }
        for (auto& thread : taken) {
            if (thread.joinable()) thread.join();
        }
    }
    void reset() {
        std::lock_guard hold(mutex_);
        stopped_ = false;
        cancel_.store(false);
    }
    bool cancelled() const { return cancel_.load(); }

private:
    std::mutex mutex_;  // guards threads_ and stopped_
    std::array<std::thread, 4> threads_;
    bool stopped_ = false;
    std::atomic<bool> cancel_{false};
};

Runs& runs() {
    // Never destroyed: it holds threads, which the shutdown sequence joins.
    static Runs* cell = new Runs;
    return *cell;
}

utils::Error cancelled_error() { return utils::Error("grouping cancelled"); }

//! One match of the whole-library walk: the row's id, its content hash and its label's index.
struct Hit {
    std::int64_t id = 0;
    std::string hash;
    std::uint32_t label = 0;
};
//! The matches of one id range, in id order.
using RangeHits = std::vector<Hit>;

//! The vector store's rows by id, for rows it holds as the database does: ids rising, as a
//! rebuild writes them (a table in any other order is not used).
class StoredRows {
public:
    static std::optional<StoredRows> of(const table_file::Table* table) {
        if (table == nullptr || table->rows() == 0) return std::nullopt;
        for (std::size_t i = 1; i < table->rows(); ++i) {
            if (table->id(i) <= table->id(i - 1)) return std::nullopt;
        }
        return StoredRows(*table);
    }
    //! The stored floats of row `id` when the store holds it with `hash`. `at` is the caller's
    //! position (0 at first), moved forward; a caller asks for rising ids, so the next row is
    //! mostly one step on.
    std::optional<std::span<const float>> find(std::int64_t id, std::string_view hash,
                                               std::size_t& at) const {
        const std::size_t rows = table_.rows();
        if (at < rows && table_.id(at) < id) {
            ++at;
            if (at < rows && table_.id(at) < id) {
                const auto* first = &table_.ids()[at];
                at = static_cast<std::size_t>(std::lower_bound(first, table_.ids() + rows, id) -
                                              table_.ids());
            }
        }
        if (at >= rows || table_.id(at) != id || table_.hash(at) != hash) return std::nullopt;
        return std::span<const float>(table_.row(at), table_.dimension());
    }

private:
    explicit StoredRows(const table_file::Table& table) : table_(table) {}
    const table_file::Table& table_;
};

// Whole library over embeddings (vector rule): the table is cut into id ranges that readers on
// connections of their own walk side by side, each row matched at once. A row the vector store
// holds under the same id and content hash is matched from the store's floats: they were
// decoded from this very text (a row's vector is written once, with its id, and ids are not
// reused), so only its id and hash are read. The other rows are read again with their text,
// decoded where SQLite holds it. The hits are merged in id order, so the map is the one a walk
// in table order gives.
utils::Result<void> match_whole_library(const Labels& labels, float threshold,
                                        const database::Connection& connection,
                                        const table_file::Table* stored, MatchMap& map) {
    if (labels.ids.empty()) return utils::ok();
    auto ranges = database::id_ranges(connection, "embeddings", RANGE_IDS, MAX_RANGES);
    if (!ranges) return std::move(ranges).error();
    constexpr std::string_view ROWS_OF_KIND =
        "FROM embeddings WHERE id >= ?1 AND id < ?2 AND (type = 'image' OR type IS NULL)";
    auto add = [&](RangeHits& into, std::int64_t id, std::string_view hash,
                   std::span<const float> vector) {
        const auto best = best_of(vector, labels, threshold);
        if (best) into.push_back({id, std::string(hash), static_cast<std::uint32_t>(*best)});
    };

    std::vector<RangeHits> from_store;
    // Ids of the rows to decode from their text; none taken from the store means all of them.
    std::optional<std::vector<std::int64_t>> unstored;
    if (const auto store = StoredRows::of(stored)) {
        from_store.resize(ranges->count);
        std::vector<std::vector<std::int64_t>> missed(ranges->count);
        std::vector<std::size_t> cursors(ranges->count, 0);
        auto walked = database::walk_id_ranges(
            connection, *ranges, fmt::format("SELECT id, file_hash {}", ROWS_OF_KIND), READERS,
            [&](std::size_t range, const database::RowView& row) -> utils::Result<void> {
                const std::int64_t id = row.at(0).integer().value_or(0);
                const std::string_view hash = row.at(1).text().value_or(std::string_view());
                if (const auto vector = store->find(id, hash, cursors[range])) {
                    add(from_store[range], id, hash, *vector);
                } else {
                    missed[range].push_back(id);
                }
                return utils::ok();
            },
            [] { return runs().cancelled(); });
        if (!walked) return std::move(walked).error();
        if (runs().cancelled()) return cancelled_error();
        unstored.emplace();
        for (const auto& ids : missed) unstored->insert(unstored->end(), ids.begin(), ids.end());
    }

    std::vector<RangeHits> from_text;
    if (!unstored || !unstored->empty()) {
        // Rows the store lacks are mostly those added since its last rebuild, at the end of
        // the table: only the span they cover is read again.
        const database::IdRanges text_ranges =
            unstored
                ? database::span_ranges(unstored->front(), unstored->back(), RANGE_IDS, MAX_RANGES)
                : *ranges;
        from_text.resize(text_ranges.count);
        // One decoding buffer per range, reused for all of its rows and freed when it is done
        // (a buffer per pool thread would outlive the run).
        std::vector<std::vector<float>> buffers(text_ranges.count);
        auto walked = database::walk_id_ranges(
            connection, text_ranges, fmt::format("SELECT id, file_hash, vector {}", ROWS_OF_KIND),
            READERS,
            [&](std::size_t range, const database::RowView& row) -> utils::Result<void> {
                const std::int64_t id = row.at(0).integer().value_or(0);
                if (unstored && !std::binary_search(unstored->begin(), unstored->end(), id))
                    return utils::ok();
                const auto payload = row.at(2).text();
                auto& vector = buffers[range];
                if (!payload || !database::entity::decode_features_to(*payload, vector))
                    return utils::ok();
                add(from_text[range], id, row.at(1).text().value_or(std::string_view()), vector);
                return utils::ok();
            },
            [] { return runs().cancelled(); },
            [&buffers](std::size_t range) { buffers[range] = {}; });
        if (!walked) return std::move(walked).error();
        if (runs().cancelled()) return cancelled_error();
    }

    // Each side is in id order already: ranges in order, rows in order within each.
    std::vector<Hit> stored_hits, text_hits;
    for (auto& range : from_store)
        std::move(range.begin(), range.end(), std::back_inserter(stored_hits));
    for (auto& range : from_text)
        std::move(range.begin(), range.end(), std::back_inserter(text_hits));
    std::vector<Hit> merged;
    merged.reserve(stored_hits.size() + text_hits.size());
    std::merge(std::make_move_iterator(stored_hits.begin()),
               std::make_move_iterator(stored_hits.end()),
               std::make_move_iterator(text_hits.begin()), std::make_move_iterator(text_hits.end()),
               std::back_inserter(merged), [](const Hit& a, const Hit& b) { return a.id < b.id; });
    for (auto& hit : merged) map[labels.ids[hit.label]].push_back(std::move(hit.hash));
    return utils::ok();
}

struct Saved {
    std::size_t directories = 0;
    std::size_t members = 0;
};

//! The stored definitions of the member table's indexes, dropped for a bulk save and built
//! again from them before its commit.
utils::Result<std::vector<std::string>> drop_member_indexes(database::Session& session) {
    auto rows = session.query(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'virtual_files' AND sql IS NOT NULL");
    if (!rows) return std::move(rows).error();
    std::vector<std::string> definitions;
    for (const auto& row : *rows) {
        const std::string* name = row.at(0).text();
        const std::string* sql = row.at(1).text();
        if (!name || !sql) continue;
        std::string quoted = "\"";
        for (const char c : *name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        if (auto dropped = session.execute_batch("DROP INDEX " + quoted); !dropped) return std::move(dropped).error();
        definitions.push_back(*sql);
    }
    return definitions;
}

//! The name and path of every image content, read in one pass over the images: of a content
//! that several rows share, the last row's (as the grouped lookup takes).
class ImageSources {
public:
    static utils::Result<ImageSources> read(database::Session& session) {
        ImageSources out;
        out.slots_.assign(1024, Slot{});
        auto walked =
            session.for_each_view("SELECT file_hash, name, path FROM images", {},
                                  [&](const database::RowView& row) -> utils::Result<void> {
                                      if (const auto hash = row.at(0).text())
                                          out.put(*hash, row.as_text(1), row.as_text(2));
                                      return utils::ok();
                                  });
        if (!walked) return std::move(walked).error();
        return out;
    }

    //! Hashes each of `hashes` into `hashed` and has the memory its lookup reads fetched: the
    //! reads of a batch overlap, where one lookup after another waited for its slot, then its
    //! entry, then its text (nearly half the time of a bulk save's inserts).
    void prefetch(std::span<const std::string> hashes, std::span<std::size_t> hashed) const {
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            hashed[i] = std::hash<std::string_view>{}(hashes[i]);
            __builtin_prefetch(&slots_[hashed[i] & mask()]);
        }
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            const Slot& slot = slots_[hashed[i] & mask()];
            if (slot.entry != EMPTY) __builtin_prefetch(&entries_[slot.entry]);
        }
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            const Slot& slot = slots_[hashed[i] & mask()];
            if (slot.entry != EMPTY) __builtin_prefetch(text_.data() + entries_[slot.entry].at);
        }
    }

    //! The name and path of the images of `hash`, whose hash `prefetch` gave; none when no
    //! row has it.
    std::optional<std::pair<std::string_view, std::string_view>> find(std::string_view hash,
                                                                      std::size_t hashed) const {
        for (std::size_t i = hashed & mask(); slots_[i].entry != EMPTY; i = (i + 1) & mask()) {
            if (slots_[i].hashed != hashed) continue;
            const Entry& e = entries_[slots_[i].entry];
            if (key(e) == hash)
                return std::pair(part(e.at + e.hash, e.name), part(e.at + e.hash + e.name, e.path));
        }
        return std::nullopt;
    }

private:
    static constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();
    // Open addressing with each key's hash beside its slot: a probe that passes another key
    // costs no visit to that key's text.
    struct Slot {
        std::size_t hashed = 0;
        std::uint32_t entry = EMPTY;
    };
    //! Where one content's hash, name and path lie in `text_`, one after the other.
    struct Entry {
        std::size_t at = 0;
        std::uint32_t hash = 0, name = 0, path = 0;
    };

    std::size_t mask() const { return slots_.size() - 1; }
    std::string_view part(std::size_t at, std::size_t size) const {
        return std::string_view(text_).substr(at, size);
    }
    std::string_view key(const Entry& e) const { return part(e.at, e.hash); }

    void put(std::string_view hash, std::string_view name, std::string_view path) {
        const std::size_t hashed = std::hash<std::string_view>{}(hash);
        const Entry entry{text_.size(), static_cast<std::uint32_t>(hash.size()),
                          static_cast<std::uint32_t>(name.size()),
                          static_cast<std::uint32_t>(path.size())};
        text_.append(hash).append(name).append(path);
        std::size_t i = hashed & mask();
        for (; slots_[i].entry != EMPTY; i = (i + 1) & mask()) {
            if (slots_[i].hashed == hashed && key(entries_[slots_[i].entry]) == hash) {
                entries_[slots_[i].entry] = entry;  // a later row of the same content
                return;
            }
        }
        slots_[i] = {hashed, static_cast<std::uint32_t>(entries_.size())};
        entries_.push_back(entry);
        if (entries_.size() * 2 > slots_.size()) grow();
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.entry == EMPTY) continue;
            std::size_t i = slot.hashed & mask();
            while (slots_[i].entry != EMPTY) i = (i + 1) & mask();
            slots_[i] = slot;
        }
    }

    //! The hashes, names and paths, back to back: one buffer rather than three strings an image.
    std::string text_;
    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
};

//! The images read ahead of a save, on the connection the save will write through, and what
//! that connection saw of the others' commits just before: the save uses them when nothing was
//! committed since.
struct ReadAhead {
    ReadAhead(database::Lease taken, database::ContentVersion seen)
        : lease(std::move(taken)), version(seen) {}
    database::Lease lease;
    database::ContentVersion version;
    //! Declared last, so that it is waited for before the lease goes.
    std::future<utils::Result<ImageSources>> images;
};

database::Cell text_cell(std::string_view text) {
    database::Cell cell;
    cell.type = database::Cell::Type::Text;
    cell.bytes = text;
    return cell;
}

database::Cell integer_cell(std::int64_t value) {
    database::Cell cell;
    cell.type = database::Cell::Type::Integer;
    cell.integer_value = value;
    return cell;
}

//! Writes the members of a bulk save with multi-row INSERTs of one prepared statement; returns
//! how many were written. Hashes without an image row give no member.
utils::Result<std::size_t> insert_members(database::Session& session,
                                          const std::vector<DataClassification>& records,
                                          const ImageSources& images, const std::string& kind) {
    const std::string created = database::entity::DateTime::now_utc().to_rfc3339();
    auto statement = [&](std::size_t rows) {
        std::string sql = "INSERT INTO virtual_files (parent_id, name, path, type, file_hash, created_at) VALUES ";
        for (std::size_t i = 0; i < rows; ++i) sql += i ? ",(?,?,?,?,?,?)" : "(?,?,?,?,?,?)";
        return database::prepare(session, sql);
    };
    auto full = statement(ROWS_PER_INSERT);
    if (!full) return std::move(full).error();
    // The values are bound where they lie: the records, the sources and the two texts above.
    std::vector<database::Cell> params;
    params.reserve(ROWS_PER_INSERT * 6);
    std::size_t written = 0;
    auto flush = [&](database::Prepared& insert) -> utils::Result<void> {
        auto done = insert.execute(std::span<const database::Cell>(params));
        if (!done) return std::move(done).error();
        written += static_cast<std::size_t>(*done);
        params.clear();
        return utils::ok();
    };
    std::array<std::size_t, LOOKUPS_AHEAD> hashed{};
    for (const auto& record : records) {
        const std::span<const std::string> hashes(record.file_hashes);
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            const std::size_t ahead = i % LOOKUPS_AHEAD;
            if (ahead == 0) images.prefetch(hashes.subspan(i, std::min(LOOKUPS_AHEAD, hashes.size() - i)), hashed);
            const std::string& hash = hashes[i];
            const auto source = images.find(hash, hashed[ahead]);
            if (!source) continue;
            params.insert(params.end(), {integer_cell(record.dir_id), text_cell(source->first),
                                         text_cell(source->second), text_cell(kind),
                                         text_cell(hash), text_cell(created)});
            if (params.size() < ROWS_PER_INSERT * 6) continue;
            // A stopped run rolls back: the earlier members and covers stay.
            if (runs().cancelled()) return cancelled_error();
            if (auto flushed = flush(*full); !flushed) return std::move(flushed).error();
        }
    }
    if (!params.empty()) {
        auto rest = statement(params.size() / 6);
        if (!rest) return std::move(rest).error();
        if (auto flushed = flush(*rest); !flushed) return std::move(flushed).error();
    }
    return written;
}

utils::Result<Saved> save(const Traits& t, const Resolved& r,
                          std::vector<DataClassification> records,
                          const std::vector<std::int32_t>& label_ids,
                          const database::Connection& connection, ReadAhead* ahead) {
    std::optional<ImageSources> read_ahead;
    if (ahead) {
        // A read that failed is done again inside the transaction.
        if (auto images = ahead->images.get()) read_ahead = std::move(*images);
    }
    auto tx =
        ahead ? database::Transaction::begin(std::move(ahead->lease), true) : connection.begin();
    if (!tx) return std::move(tx).error();
    auto outcome = [&](database::Session& session) -> utils::Result<Saved> {
        std::size_t planned = 0;
        for (auto& record : records) {
            // One member per image and label, whatever pages the hash came in.
            std::sort(record.file_hashes.begin(), record.file_hashes.end());
            record.file_hashes.erase(std::unique(record.file_hashes.begin(), record.file_hashes.end()),
                                     record.file_hashes.end());
            planned += record.file_hashes.size();
        }
        // Writing most of the table: its indexes are built once from the sorted keys, which is
        // far cheaper than one insert per member into each of them, and the members' images
        // are read in one pass instead of looked up one by one. They go before the earlier
        // run's members, whose removal then leaves them alone too. Other connections read the
        // last commit, so none sees the table without its indexes.
        std::optional<std::vector<std::string>> set_aside;
        if (planned >= BULK_MEMBERS) {
            const auto [condition, params] = earlier_members(r);
            auto left =
                session.query_value(fmt::format("SELECT (SELECT count(*) FROM virtual_files) - "
                                                "(SELECT count(*) FROM virtual_files WHERE {})",
                                                condition),
                                    params);
            if (!left) return std::move(left).error();
            const auto rows = *left ? (*left)->integer().value_or(0) : 0;
            if (static_cast<std::size_t>(rows) <= planned) {
                auto dropped = drop_member_indexes(session);
                if (!dropped) return std::move(dropped).error();
                set_aside = std::move(*dropped);
            }
        }
        auto touched = clean_up(r, session);
        if (!touched) return std::move(touched).error();
        Saved saved;
        if (set_aside) {
            std::optional<ImageSources> images;
            if (read_ahead) {
                auto now = session.version_of_others();
                if (now && *now == ahead->version) images = std::move(read_ahead);
            }
            if (!images) {
                auto read = ImageSources::read(session);
                if (!read) return std::move(read).error();
                images = std::move(*read);
            }
            auto written = insert_members(session, records, *images, r.kind);
            if (!written) {
                if (!runs().cancelled()) {
                    utils::log::error(t.save_target, "process_image_chunk error: {}", written.error().describe());
                }
                return std::move(written).error();
            }
            saved.members = *written;
            for (const auto& definition : *set_aside) {
                if (runs().cancelled()) return cancelled_error();
                if (auto built = session.execute_batch(definition); !built)
                    return std::move(built).error();
            }
        }
        for (auto& record : set_aside ? std::span<DataClassification>() : std::span(records)) {
            for (std::size_t begin = 0; begin < record.file_hashes.size(); begin += CHUNK) {
                // A stopped run rolls back: the earlier members and covers stay.
                if (runs().cancelled()) return cancelled_error();
                const std::size_t n = std::min(CHUNK, record.file_hashes.size() - begin);
                auto done = process_image_chunk(session, std::span(record.file_hashes).subspan(begin, n),
                                                record.dir_id, r.kind);
                if (!done) {
                    utils::log::error(t.save_target, "process_image_chunk error: {}", done.error().describe());
                    return std::move(done).error();
                }
                saved.members += *done;
            }
        }
        if (runs().cancelled()) return cancelled_error();
        auto dropped = drop_repeats_of_filed(r, session);
        if (!dropped) return std::move(dropped).error();
        saved.members -= std::min(saved.members, *dropped);
        std::set<std::int32_t> recount(label_ids.begin(), label_ids.end());
        recount.insert(touched->begin(), touched->end());
        for (const auto id : recount) {
            auto counted = database::items::virtual_directories::VirtualDirectory::update_files(session, id);
            if (!counted) {
                utils::log::error(t.save_target, "update_files: {}", counted.error().describe());
                return std::move(counted).error();
            }
        }
        saved.directories = recount.size();
        return saved;
    }(*tx);
    if (outcome) {
        if (auto committed = tx->commit(); !committed) return std::move(committed).error();
    }
    return outcome;
}

}  // namespace

void ClassificationEvent::on_done() const {
    nlohmann::ordered_json payload;
    payload["status"] = status;
    payload["progress"] = {0, 0};
    event::send("classification", payload);
}

utils::Result<float> effective_threshold(std::optional<float> threshold) {
    if (!threshold) return 0.0F;
    if (!std::isfinite(*threshold)) return utils::Error(fmt::format("threshold is not a finite number: {}", *threshold));
    return cluster::algorithm::normalized_threshold(threshold);
}

std::optional<TextModelFiles> find_text_model() {
    auto model = utils::resource::try_weights_path(
        {"text_embedding.bin", "text_embedding.onnx", "siglip_text_patch16_256_multilingual.onnx"});
    auto tokenizer = utils::resource::try_weights_path({"tokenizer.bin", "tokenizer.json"});
    if (!model || !tokenizer) return std::nullopt;
    return TextModelFiles{std::move(*model), std::move(*tokenizer)};
}

std::optional<std::size_t> best_label(const std::vector<float>& row, const std::vector<std::vector<float>>& labels,
                                      float threshold) {
    Labels ready;
    ready.vectors = labels;
    ready.ready();
    return best_of(row, ready, threshold);
}

std::string lower(std::string_view text) {
    const std::string valid = utils::text::lossy_utf8(text);
    std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())),
                                                      g_free);
    return lowered ? std::string(lowered.get()) : valid;
}

std::vector<std::string> keywords(std::string_view text) {
    const std::string lowered = lower(text);
    std::vector<std::string> out;
    std::size_t start = 0;
    auto cut = [&](std::size_t end) {
        const auto piece = utils::text::trim(std::string_view(lowered).substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
    };
    for (std::size_t i = 0; i < lowered.size();) {
        std::size_t length = 0;
        if (lowered[i] == ',' || lowered[i] == ';') {
            length = 1;
        } else if (lowered.compare(i, 3, "\xEF\xBC\x8C") == 0 || lowered.compare(i, 3, "\xEF\xBC\x9B") == 0) {
            length = 3;  // fullwidth comma, fullwidth semicolon
        }
        if (length == 0) {
            ++i;
            continue;
        }
        cut(i);
        i += length;
        start = i;
    }
    cut(lowered.size());
    return out;
}

utils::Result<void> execute(Family family, const ZeroShotConfig& config,
                            const database::Connection& connection,
                            const std::optional<TextModelFiles>& text_model,
                            const table_file::Table* stored) {
    const Traits& t = traits(family);
    const auto started = std::chrono::steady_clock::now();
    auto threshold = effective_threshold(config.threshold);
    if (!threshold) return std::move(threshold).error();

    Resolved resolved;
    std::optional<Labels> labels;
    {
        auto lease = connection.acquire();
        if (!lease) return std::move(lease).error();
        auto scope = resolve(t, config, *lease);
        if (!scope) return std::move(scope).error();
        resolved = std::move(*scope);
        auto rows = fetch(t, resolved, *lease);
        if (!rows) return std::move(rows).error();
        auto prepared = prepare(family, std::move(*rows), text_model);
        if (!prepared) return std::move(prepared).error();
        labels = std::move(*prepared);
        if (labels) labels->ready();
    }
    if (!labels) return utils::ok();  // no text encoder: nothing to match, nothing changes

    MatchMap map;
    // Declared before the matching that it runs beside, so that it is waited for on every return.
    std::optional<ReadAhead> ahead;
    if (resolved.scope == Scope::Global && t.embeddings) {
        if (runs().cancelled()) return cancelled_error();
        // A whole-library save reads every image's name and path; that read goes on beside
        // the matching, on the connection the save will write through.
        if (auto lease = connection.acquire()) {
            if (auto version = lease->version_of_others()) {
                ahead.emplace(std::move(*lease), *version);
                ahead->images = std::async(std::launch::async, [&session = ahead->lease] {
                    return ImageSources::read(session);
                });
            }
        }
        auto matched = match_whole_library(*labels, *threshold, connection, stored, map);
        if (!matched) return std::move(matched).error();
    } else {
        auto lease = connection.acquire();
        if (!lease) return std::move(lease).error();
        // Two pages: one filled from the database while the pool matches the other.
        std::array<std::vector<Item>, 2> pages;
        std::size_t filling = 0;
        std::future<void> matching;
        Cursor cursor;
        for (;;) {
            if (runs().cancelled()) {
                if (matching.valid()) matching.get();
                return cancelled_error();
            }
            auto read = page(t, resolved, *lease, cursor, pages[filling]);
            if (matching.valid()) matching.get();
            if (!read) return std::move(read).error();
            if (cursor.done) break;
            matching = std::async(std::launch::async, [&, family, &current = pages[filling]] {
                match(family, *labels, *threshold, current, map);
            });
            filling = 1 - filling;
        }
    }
    const auto matched = std::chrono::steady_clock::now();
    std::vector<DataClassification> records;
    for (auto& [id, hashes] : map) records.push_back({id, std::move(hashes)});
    auto saved =
        save(t, resolved, std::move(records), labels->ids, connection, ahead ? &*ahead : nullptr);
    if (!saved && runs().cancelled()) return std::move(saved).error();
    if (!saved) return std::move(saved).error().context("save error");
    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    utils::log::info(t.module, "grouping {}: {} albums recounted, {} members written in {:.2f}s (matching {:.2f}s)",
                     resolved.kind, saved->directories, saved->members,
                     seconds(started, std::chrono::steady_clock::now()), seconds(started, matched));
    return utils::ok();
}

utils::Result<void> execute(Family family, const ZeroShotConfig& config) {
    auto pool = database::writeable();
    if (!pool) return std::move(pool).error();
    // Only the families over embeddings read stored vectors the store may hold.
    const auto stored =
        traits(family).embeddings ? image_embedding::embedding_table() : std::nullopt;
    return execute(family, config, *pool, family == Family::Text ? find_text_model() : std::nullopt,
                   stored ? &*stored : nullptr);
}

bool is_running(Family family) {
    std::lock_guard hold(flag(family).mutex);
    return flag(family).running;
}

void runing(Family family, bool value) {
    std::lock_guard hold(flag(family).mutex);
    flag(family).running = value;
}

void run(Family family, const ZeroShotConfig& config) {
    {
        std::lock_guard hold(flag(family).mutex);
        if (flag(family).running) return;
        flag(family).running = true;
    }
    ClassificationEvent{0}.on_done();
    auto body = [family, config] {
        struct Clear {
            Family family;
            ~Clear() {
                runing(family, false);
                ClassificationEvent{2}.on_done();
            }
        } clear{family};
        if (auto done = execute(family, config); !done) {
            utils::log::error(traits(family).module, "execute error: {}", done.error().describe());
        }
    };
    bool started = false;
    try {
        started = runs().start(family, body);
    } catch (const std::system_error& error) {
        utils::log::error(traits(family).module, "execute error: {}", error.what());
    }
    if (!started) {
        // The process is quitting, or no thread could be made: the run ends before it began.
        runing(family, false);
        ClassificationEvent{2}.on_done();
    }
}

void stop() { runs().stop(); }

bool stopping() { return runs().cancelled(); }

void reset() { runs().reset(); }

}  // namespace tesvani::vector::grouping
