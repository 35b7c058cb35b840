/*
 * Turns the key and value pairs of a listing request into a filter, and that filter into one SQL
 * condition with bound values. from_pairs checks and stores the values, handing the keys it does
 * not know to the time range reader; to_condition then builds a term for each filter that applies
 * and joins them with AND. Time texts in compact digits are expanded separately by i_to_time_utc.
 */
#include "database/items/images_query.h"

#include "database/query/like.h"
#include "utils/text.h"

#include <rgeo/names.h>

#include <fmt/core.h>

#include <climits>
#include <map>
#include <set>

namespace tesvani::database::items::images {
namespace {

// The text as typed: a "_" or "%" in it is no wildcard.
query::Condition contains(std::string_view column, std::string_view text) {
    // The column becomes part of the SQL text and must come from the fixed tables below, while the
    // searched text is bound as a value. The C++ literal '\\' reaches SQL as a single backslash,
    // the escape character.
    return {fmt::format("{} LIKE ? ESCAPE '\\'", column), {fmt::format("%{}%", query::like_literal(text))}};
}

// A place text holds the Chinese name of a place wherever the place data has one: a place
// searched by its other name is found through that one too.
void add_place_names(std::vector<query::Condition>& any, std::string_view text) {
    for (const std::string_view chinese : rgeo::built_in_names().chinese_of(text)) {
        any.push_back(contains("location", chinese));
    }
}

// Pairs a text member of Query with the column it searches, so that one loop serves all part
// filters. The two names can differ: tag searches the column tags.
struct PartFilter {
    std::optional<std::string> Query::*field;
    std::string_view column;
};

// The same eight columns as the part filters in to_condition; a column added to one table usually
// belongs in the other too.
constexpr std::string_view SEARCH_COLUMNS[] = {"name",   "mime",     "description", "location",
                                               "camera", "keywords", "ocr",         "tags"};

utils::Error unreadable(std::string_view key, std::string_view why) {
    return utils::Error(fmt::format("{}: {}", key, why));
}

}  // namespace

query::Condition Query::to_condition() const {
    static constexpr PartFilter PARTS[] = {
        {&Query::name, "name"},         {&Query::mime, "mime"},
        {&Query::description, "description"}, {&Query::location, "location"},
        {&Query::camera, "camera"},     {&Query::keywords, "keywords"},
        {&Query::ocr, "ocr"},           {&Query::tag, "tags"},
    };
    std::vector<query::Condition> terms;
    // The presence of search decides, not its content: a search of blanks with name "cat" adds
    // neither a search term nor a name term. The path, rating, hash, deleted, time and number
    // filters below apply in both cases.
    if (!search) {
        for (const PartFilter& part : PARTS) {
            const auto& value = this->*part.field;
            if (!value) continue;
            const std::string_view text = utils::text::trim(*value);
            if (text.empty()) continue;
            if (part.column != "location") {
                terms.push_back(contains(part.column, text));
                continue;
            }
            // The typed text and the Chinese names found for it are joined with OR, so a location
            // matches when it contains one of them.
            std::vector<query::Condition> any{contains(part.column, text)};
            add_place_names(any, text);
            terms.push_back(query::any_of(std::move(any)));
        }
    } else if (const std::string_view text = utils::text::trim(*search); !text.empty()) {
        std::vector<query::Condition> any;
        for (const std::string_view column : SEARCH_COLUMNS) any.push_back(contains(column, text));
        add_place_names(any, text);
        terms.push_back(query::any_of(std::move(any)));
    }
    if (path) {
        std::string folder(utils::text::trim(*path));
        if (!folder.empty()) {
            // The closing slash makes the match end at a whole folder name: "/pics" becomes
            // "/pics/", which does not match "/pics2/a.jpg".
            if (folder.back() != '/') folder += '/';
            // Folder names are matched literally: a "_" or "%" in a name is no wildcard.
            const std::string literal = query::like_literal(folder);
            if (recursive.value_or(false)) {
                terms.push_back({"path LIKE ? ESCAPE '\\'", {literal + "%"}});
            } else {
                // The second pattern drops the deeper levels: for "/pics/", "/pics/a.jpg" stays,
                // while "/pics/sub/b.jpg" matches "/pics/%/%" and is left out.
                terms.push_back({"path LIKE ? ESCAPE '\\' AND path NOT LIKE ? ESCAPE '\\'",
                                 {literal + "%", literal + "%/%"}});
            }
        }
    }
    if (rating) terms.push_back({"rating = ?", {*rating}});
    if (hash) {
        const std::string_view text = utils::text::trim(*hash);
        if (!text.empty()) terms.push_back({"file_hash = ?", {text}});
    }
    if (deleted) terms.push_back({*deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL", {}});
    if (auto range = time_range.to_query()) terms.push_back(std::move(*range));
    if (auto numbers = num_field.to_sql()) terms.push_back(std::move(*numbers));
    return query::all_of(std::move(terms));
}

utils::Result<Query> Query::from_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    static const std::map<std::string_view, std::optional<std::string> Query::*> TEXTS = {
        {"name", &Query::name},         {"mime", &Query::mime},
        {"hash", &Query::hash},         {"description", &Query::description},
        {"keywords", &Query::keywords}, {"ocr", &Query::ocr},
        {"camera", &Query::camera},     {"location", &Query::location},
        {"color", &Query::color},       {"path", &Query::path},
        {"tag", &Query::tag},           {"search", &Query::search},
    };
    Query q;
    std::set<std::string> seen;
    std::vector<std::pair<std::string, std::string>> rest;
    for (const auto& [key, value] : pairs) {
        if (auto it = TEXTS.find(key); it != TEXTS.end()) {
            // insert reports false when the key was already there, so a repeated field fails
            // instead of the last value winning.
            if (!seen.insert(key).second) return unreadable(key, "duplicate field");
            q.*(it->second) = value;
        } else if (key == "rating" || key == "faces") {
            if (!seen.insert(key).second) return unreadable(key, "duplicate field");
            auto v = query::parse_signed(value);
            // The bounds are tested before the cast to 32 bits; 3000000000 is refused rather than
            // wrapped to a negative number.
            if (!v || *v < INT32_MIN || *v > INT32_MAX) return unreadable(key, "invalid digit found in string");
            (key == "rating" ? q.rating : q.faces) = static_cast<std::int32_t>(*v);
        } else if (key == "recursive" || key == "deleted") {
            if (!seen.insert(key).second) return unreadable(key, "duplicate field");
            if (value != "true" && value != "false") {
                return unreadable(key, "provided string was not `true` or `false`");
            }
            (key == "recursive" ? q.recursive : q.deleted) = value == "true";
        } else if (key == "num_field") {
            if (!seen.insert(key).second) return unreadable(key, "duplicate field");
            q.num_field.num_field = value;
        } else {
            // Repeats of these keys are not checked here; the whole list goes to the time range
            // reader after the loop.
            rest.emplace_back(key, value);
        }
    }
    auto range = query::time_range::TimeRangeQuery::from_query(rest);
    if (!range) return std::move(range).error();
    q.time_range = std::move(*range);
    return q;
}

// No time is converted, whatever the name suggests: the digits stay as given and the offset is
// appended. "20240131" with end and offset 8 gives "2024-01-31T23:59:59.000+08:00".
utils::Result<std::string> i_to_time_utc(std::string_view text, bool end, std::int8_t offset) {
    if (text.size() < 8) {
        return utils::Error("Input time string too short, expected at least 8 characters");
    }
    // These lengths stop in the middle of the hour, minute or second; 8, 10, 12 and 14 end on a
    // whole part.
    if (text.size() == 9 || text.size() == 11 || text.size() == 13) {
        return utils::Error(fmt::format("malformed time text \"{}\"", text));
    }
    auto part = [&](std::size_t at, std::string_view missing) {
        return text.size() >= at + 2 ? text.substr(at, 2) : missing;
    };
    // The sign is written separately from the hours, so that -5 is padded to "-05:00".
    const int hours = offset < 0 ? -static_cast<int>(offset) : offset;
    const std::string zone = offset == 0 ? "+00:00"
                                         : fmt::format("{}{:02}:00", offset < 0 ? '-' : '+', hours);
    return fmt::format("{}-{}-{}T{}:{}:{}.000{}", text.substr(0, 4), text.substr(4, 2),
                       text.substr(6, 2), part(8, end ? "23" : "00"), part(10, end ? "59" : "00"),
                       part(12, end ? "59" : "00"), zone);
}

}  // namespace tesvani::database::items::images
