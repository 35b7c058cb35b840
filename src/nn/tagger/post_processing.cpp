/*
 * Turns CSV text into tag rows, and a row of model scores into named tags. parse_tag_table splits
 * the text with read_records, finds its columns by header name and converts the numbers with
 * to_int. One bad row fails the whole table, because row i is paired with score i and a skipped
 * row would shift every later tag onto a wrong score. process_inference_results does that pairing
 * and orders the entries by score, while TagOutputs::text orders them by name.
 */
#include "nn/tagger/post_processing.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace tesvani::nn::tagger::post_processing {
namespace {

// Splits CSV text into records of fields; quotes may hold commas, line breaks and "" pairs.
utils::Result<std::vector<std::vector<std::string>>> read_records(std::string_view csv) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    // Tells a field that was opened but is empty from one not begun, so a last line holding just
    // "" still gives a record.
    bool field_started = false;
    size_t line = 1;
    auto end_record = [&] {
        record.push_back(std::move(field));
        // A moved-from string has an unspecified value, so it is cleared before reuse; the same
        // goes for record below.
        field.clear();
        records.push_back(std::move(record));
        record.clear();
        field_started = false;
    };
    for (size_t i = 0; i < csv.size(); ++i) {
        const char c = csv[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < csv.size() && csv[i + 1] == '"') {
                    field += '"';
                    // Skips the second quote of a pair, which would otherwise be taken for the
                    // closing one: "a""b" gives a"b.
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n') ++line;
                field += c;
            }
            continue;
        }
        // A quote opens a quoted field only as its first character; in a"b it is kept as plain
        // text.
        if (c == '"' && field.empty() && !field_started) {
            quoted = true;
            field_started = true;
        } else if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
            field_started = false;
        } else if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
            // Drops the CR of a CR LF pair, and the LF ends the record on the next turn. A CR
            // elsewhere stays in the field.
            continue;
        } else if (c == '\n') {
            // An empty line gives a record with one empty field, which parse_tag_table refuses by
            // its field count.
            end_record();
            ++line;
        } else {
            field += c;
            field_started = true;
        }
    }
    // The line given is where the text ended, not where the quote opened.
    if (quoted) return utils::Error(fmt::format("unterminated quoted field at line {}", line));
    // Keeps a last line that has no line break; text ending in a line break adds no extra record.
    if (field_started || !record.empty()) end_record();
    return records;
}

std::optional<int64_t> to_int(const std::string& text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number within range: "12" gives 12, while "", " 12" and "12a" give
    // nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

utils::Result<std::vector<Tag>> parse_tag_table(std::string_view csv) {
    auto records = read_records(csv);
    if (!records) return std::move(records).error().context("read tag table");
    if (records->empty()) return utils::Error("tag table has no header");
    constexpr std::array<std::string_view, 5> names{"tag_id", "name", "zh", "category", "count"};
    const auto& header = records->front();
    std::array<size_t, 5> column{};
    for (size_t k = 0; k < names.size(); ++k) {
        // Extra columns and another order are accepted: a header "name,tag_id,zh,category,count"
        // gives the positions 1, 0, 2, 3, 4.
        auto it = std::find(header.begin(), header.end(), names[k]);
        if (it == header.end()) return utils::Error(fmt::format("tag table has no column {}", names[k]));
        column[k] = size_t(it - header.begin());
    }
    std::vector<Tag> tags;
    tags.reserve(records->size() - 1);
    for (size_t r = 1; r < records->size(); ++r) {
        const auto& row = (*records)[r];
        // Equal lengths make every position found in the header valid in this row. The row number
        // counts records, with the header as 0, so line breaks inside quotes make it differ from
        // the text line.
        if (row.size() != header.size()) {
            return utils::Error(fmt::format("tag table row {} has {} fields, expected {}", r,
                                            row.size(), header.size()));
        }
        auto id = to_int(row[column[0]]);
        auto count = to_int(row[column[4]]);
        if (!id || !count) return utils::Error(fmt::format("tag table row {} has a bad number", r));
        tags.push_back(Tag{*id, row[column[1]], row[column[2]], row[column[3]], *count});
    }
    return tags;
}

utils::Result<TagOutputs> process_inference_results(std::span<const float> scores,
                                                    std::optional<float> threshold,
                                                    const std::vector<Tag>& table) {
    const float t = std::clamp(threshold.value_or(0.5f), 0.0f, 1.0f);
    TagOutputs out;
    // The shorter side sets the limit: 3 table rows and 5 scores pair the first 3.
    const size_t paired = std::min(table.size(), scores.size());
    for (size_t i = 0; i < paired; ++i) {
        // A non-number never compares greater, so it is never reported.
        if (table[i].category == "0" && scores[i] > t) {
            out.entries.push_back(TagEntry{table[i].name, table[i].zh, scores[i]});
        }
    }
    // The filter above has already dropped non-numbers, which would break the ordering the sort
    // relies on.
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const TagEntry& a, const TagEntry& b) { return a.score > b.score; });
    return out;
}

std::string TagOutputs::text(std::optional<std::string_view> separator, bool chinese) const {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(chinese ? entry.zh : entry.name);
    // unique removes only neighbouring repeats, so the sort must come first: b, a, b becomes "a;
    // b".
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const std::string_view sep = separator.value_or("; ");
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += sep;
        out += names[i];
    }
    return out;
}

}  // namespace tesvani::nn::tagger::post_processing
