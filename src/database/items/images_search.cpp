/*
 * Answers a text query with image rows ranked by how close their stored embeddings lie to the
 * embedding of the text. When the text model cannot be used, the search becomes a listing filtered
 * by words and carries a message saying so. Otherwise the text is embedded, and two row counts
 * pick the path: a small filtered subset is scored here hash by hash, a wide one goes to the
 * backend's nearest-vector function. Both paths settle a ranking of content hashes first and read
 * the image rows through the filter afterwards, so the order has to be restored after the read.
 */
#include "database/items/images_search.h"

#include "database/connection.h"
#include "database/items/images.h"
#include "nn/model_registry.h"
#include "nn/siglip.h"
#include "utils/log.h"
#include "utils/numeric.h"
#include "utils/resource.h"
#include "utils/text.h"
#include "vector/image_embedding.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>

namespace tesvani::database::items::images {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::database::items::images";
// Exclusive bound on the filtered row count: 4999 rows are compared directly, 5000 go to the
// index.
constexpr std::size_t DIRECT_COMPARISON_MAX = 5000;
// Hashes bound per IN list, so 250 hashes are read as 100, 100 and 50.
constexpr std::size_t HASH_CHUNK = 100;
// Replaces a missing threshold in the direct comparison only; the index path hands the missing
// value on to the backend.
constexpr float DEFAULT_THRESHOLD = 0.18F;
constexpr std::size_t MIN_KEPT = 10;

// The text side of SigLIP; a model or tokenizer that does not load fails every call.
class SiglipTextModel : public TextModel {
public:
    SiglipTextModel(const std::string& model_path, const std::string& tokenizer_path)
        : siglip_(nn::siglip::Siglip::create(model_path, tokenizer_path, std::nullopt)) {}

    utils::Result<std::vector<float>> text_embedding(const std::string& text) override {
        auto embedding = siglip_.text_embedding({text});
        if (!embedding) return std::move(embedding).error();
        return std::move(embedding->data);
    }

private:
    nn::siglip::Siglip siglip_;
};

// Builds the bracketed list of an IN test: 3 gives (?,?,?). The count must equal the number of
// values bound for it.
std::string placeholders(std::size_t n) {
    std::string out = "(";
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out + ")";
}

// Joins the filter with one more test; either may be empty. The brackets keep an OR inside the
// filter from swallowing the added AND. The filter's text comes first, so its parameters must be
// bound before those of `extra`.
std::string where(const query::Condition& condition, const std::string& extra) {
    if (condition.sql.empty()) return extra.empty() ? std::string{} : " WHERE " + extra;
    if (extra.empty()) return " WHERE " + condition.sql;
    return " WHERE (" + condition.sql + ") AND " + extra;
}

// Reads an embedding stored as JSON text. A value without text, broken JSON, something other than
// an array, or a single non-numeric element gives an empty vector, never a partial one.
std::vector<float> decode_vector(const Value& value) {
    std::vector<float> out;
    if (!value.text()) return out;
    // With exceptions switched off, bad JSON comes back as a discarded value, which the array test
    // then turns away.
    auto parsed = nlohmann::json::parse(*value.text(), nullptr, false);
    if (!parsed.is_array()) return out;
    out.reserve(parsed.size());
    for (const auto& item : parsed) {
        if (!item.is_number()) return {};
        out.push_back(utils::to_f32(item.get<double>()));
    }
    return out;
}

// Sorts rows stably by the position of their content hash.
void order_by_hash(std::vector<entity::images::Model>& rows,
                   const std::map<std::string, std::size_t>& position) {
    // A hash without a position counts as SIZE_MAX and goes last; rows sharing a hash keep the
    // order they had.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        auto pa = position.find(a.file_hash);
        auto pb = position.find(b.file_hash);
        const std::size_t ia = pa == position.end() ? SIZE_MAX : pa->second;
        const std::size_t ib = pb == position.end() ? SIZE_MAX : pb->second;
        return ia < ib;
    });
}

// Collects the hashes the filter lets through, scores their stored vectors chunk by chunk, then
// reads whole rows for the best ones. A failed read shrinks or empties the result instead of
// returning an error. The cut counts hashes, not rows, so images sharing a hash can give more rows
// than hashes kept.
utils::Result<std::vector<entity::images::Model>> direct_comparison(
    const query::Condition& condition, const std::vector<float>& q,
    std::optional<float> threshold, const Connection& conn, std::size_t limit) {
    std::vector<entity::images::Model> result;
    auto hashes = conn.query("SELECT file_hash FROM images" + where(condition, ""), condition.params);
    if (!hashes || hashes->empty()) return result;

    const float minimum = threshold.value_or(DEFAULT_THRESHOLD);
    std::vector<std::pair<std::string, float>> scored;
    for (std::size_t start = 0; start < hashes->size(); start += HASH_CHUNK) {
        const std::size_t end = std::min(hashes->size(), start + HASH_CHUNK);
        Params params;
        for (std::size_t i = start; i < end; ++i) params.push_back((*hashes)[i].at(0));
        auto rows = conn.query("SELECT file_hash, vector FROM embeddings WHERE file_hash IN " +
                                   placeholders(params.size()),
                               params);
        if (!rows) continue;
        for (const Row& row : *rows) {
            if (!row.at(0).text()) continue;
            const float s = vector::image_embedding::cosine_similarity(q, decode_vector(row.at(1)));
            // NaN must not reach the sort, whose comparison needs values that can be ordered. The
            // bound is inclusive: a score equal to the minimum stays in.
            if (!std::isnan(s) && s >= minimum) scored.emplace_back(*row.at(0).text(), s);
        }
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // With 40 scored hashes, a limit of 3 keeps 10, a limit of 25 keeps 25 and a limit of 100
    // keeps all 40.
    scored.resize(std::min(scored.size(), std::max(limit, MIN_KEPT)));
    if (scored.empty()) return result;

    std::map<std::string, std::size_t> position;
    // Filter parameters go in first and the hashes after them, the order in which their
    // placeholders stand in the statement below.
    Params params = condition.params;
    for (std::size_t i = 0; i < scored.size(); ++i) {
        position[scored[i].first] = i;
        params.push_back(scored[i].first);
    }
    // The filter applies again here: a soft-deleted row sharing a kept hash must not come back
    // to a query for live rows.
    auto lease = conn.acquire();
    if (!lease) return result;
    auto rows = find_rows(*lease, where(condition, "file_hash IN " + placeholders(scored.size())),
                          params);
    if (!rows) return result;
    result = std::move(*rows);
    // An IN test promises no row order, so the ranking is put back from the positions, where 0 is
    // the best score.
    order_by_hash(result, position);
    return result;
}

// The limit is spent before the filter applies: of 50 nearest hashes only those with rows passing
// the filter remain, so the result can be shorter than the limit although more matches are stored.
std::vector<entity::images::Model> index_search(const query::Condition& condition,
                                                const std::vector<float>& q,
                                                std::optional<float> threshold,
                                                const Connection& conn, std::size_t limit,
                                                const SemanticBackend& backend) {
    const std::vector<std::string> hashes = backend.nearest(q, threshold, conn, limit);
    std::vector<entity::images::Model> result;
    std::map<std::string, std::size_t> position;
    // A hash returned twice keeps its first, nearer place.
    for (std::size_t i = 0; i < hashes.size(); ++i) position.try_emplace(hashes[i], i);
    auto lease = conn.acquire();
    // Without a lease the loop does not start and the result is empty. A chunk that fails is
    // logged and skipped, and the others still count.
    for (std::size_t start = 0; lease && start < hashes.size(); start += HASH_CHUNK) {
        const std::size_t end = std::min(hashes.size(), start + HASH_CHUNK);
        Params params = condition.params;
        for (std::size_t i = start; i < end; ++i) params.push_back(hashes[i]);
        auto rows = find_rows(*lease, where(condition, "file_hash IN " + placeholders(end - start)),
                              params);
        if (!rows) {
            utils::log::error(LOG_TARGET, "db search error: {}", rows.error().describe());
            continue;
        }
        for (auto& row : *rows) result.push_back(std::move(row));
    }
    // Sorting waits until all chunks are in, because each arrives in the order of its own read.
    order_by_hash(result, position);
    return result;
}

// The plain filtered listing, newest first, whole rows.
utils::Result<std::vector<entity::images::Model>> fallback_listing(const Query& filter,
                                                                   std::size_t limit,
                                                                   const Connection& conn) {
    query::pagination::Pagination page;
    page.page = 0;
    // Clamped before the cast, so that a huge unsigned limit cannot turn negative.
    page.limit = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
    page.order_by = "created_at";
    const query::Condition condition = filter.to_condition();
    const auto order = page.order_column("", entity::images::COLUMN_NAMES);
    auto rows = conn.query(fmt::format("SELECT {} FROM images{} ORDER BY {} LIMIT {} OFFSET {}",
                                       entity::images::select_list(),
                                       query::where_clause(condition), order.sql(),
                                       page.page_size(), page.offset()),
                           condition.params);
    if (!rows) return std::move(rows).error();
    std::vector<entity::images::Model> out;
    for (const Row& row : *rows) {
        auto model = entity::images::from_row(row);
        // One row that cannot be decoded fails the whole listing.
        if (!model) return std::move(model).error();
        out.push_back(std::move(*model));
    }
    return out;
}

}  // namespace

// Built on the first call and kept until the process ends, so the reference stays valid. The
// second function reorders its arguments: the vector store takes the connection first and the
// limit before the threshold.
const SemanticBackend& default_semantic_backend() {
    static const SemanticBackend backend{
        [](const std::string& model_path, const std::string& tokenizer_path) -> std::unique_ptr<TextModel> {
            return std::make_unique<SiglipTextModel>(model_path, tokenizer_path);
        },
        [](const std::vector<float>& vector, std::optional<float> threshold, const Connection& conn,
           std::size_t limit) { return vector::image_embedding::search(conn, vector, limit, threshold); },
    };
    return backend;
}

utils::Result<SearchResult> search(Query filter, std::optional<float> threshold, const std::string& text,
                                   const Connection& conn, std::size_t limit, const SemanticBackend& backend) {
    namespace registry = nn::model_registry;
    // A model file that does not load falls back like a missing one: the search by meaning would fail.
    auto usable = registry::require({registry::Model::TextEmbedding, registry::Model::Tokenizer}, "Search by meaning");
    auto model_path = utils::resource::try_weights_path(utils::resource::TEXT_EMBEDDING_NAMES);
    auto tokenizer_path = utils::resource::try_weights_path(utils::resource::TOKENIZER_NAMES);
    if (!usable || !model_path || !tokenizer_path) {
        // Once per process: a library without the model would otherwise log on every search.
        static std::once_flag noted;
        std::call_once(noted, [] {
            utils::log::warn(LOG_TARGET, "text embedding model not found, use text search");
            utils::resource::check();
        });
        // Matching the words keeps unrelated photos out; a plain listing would pass them off as
        // matches.
        const std::string_view words = utils::text::trim(filter.search.value_or(""));
        // A filter that already has words keeps them, and the query text goes unused; a missing or
        // blank one takes the text.
        if (words.empty()) filter.search = text;
        auto rows = fallback_listing(filter, limit, conn);
        if (!rows) return std::move(rows).error();
        SearchResult out{std::move(*rows), std::nullopt};
        out.words_only = "Search by meaning is unavailable, so only photos whose words match are listed";
        // The reason is added only when the registry check failed; a path that was not found
        // leaves the general message.
        if (!usable) *out.words_only += ". " + usable.error().message();
        return out;
    }

    // From here on the embedding does the matching; words left in the filter would demand a
    // literal match as well.
    filter.search.reset();
    auto model = backend.load_text_model(*model_path, *tokenizer_path);
    auto embedding = model->text_embedding(text);
    // Once the model files are accepted, a failed embedding is returned as an error and does not
    // lead back to the word listing.
    if (!embedding) return std::move(embedding).error();

    const query::Condition condition = filter.to_condition();
    auto matching = conn.query_value("SELECT COUNT(*) FROM images" + where(condition, ""),
                                     condition.params);
    if (!matching) return std::move(matching).error();
    auto all = conn.query_value("SELECT COUNT(*) FROM images");
    if (!all) return std::move(all).error();
    const std::int64_t a = *matching ? (*matching)->integer().value_or(0) : 0;
    const std::int64_t b = *all ? (*all)->integer().value_or(0) : 0;

    // Equal counts mean the filter drops nothing, so the index can answer for the whole library.
    // With 80000 images, a filter matching 1200 is compared directly, while one matching 6000 or
    // all 80000 goes to the index.
    if (a != b && a < static_cast<std::int64_t>(DIRECT_COMPARISON_MAX)) {
        auto rows = direct_comparison(condition, *embedding, threshold, conn, limit);
        if (!rows) return std::move(rows).error();
        return SearchResult{std::move(*rows), std::nullopt};
    }
    return SearchResult{index_search(condition, *embedding, threshold, conn, limit, backend), std::nullopt};
}

}  // namespace tesvani::database::items::images
