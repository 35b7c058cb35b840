#pragma once

// Shared machinery of the entity files: decoding a row, binding values, the JSON form, the
// one-row statements. Included by src/database/entity/*.cpp only.

#include "database/connection.h"
#include "database/entity/datetime_text.h"
#include "database/entity/types.h"
#include "database/row_view.h"
#include "utils/json.h"
#include "utils/json_text.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tesvani::database::entity::detail {

using MaybeError = std::optional<utils::Error>;

inline utils::Error mismatch(std::string_view column, std::string_view expected) {
    return utils::Error(fmt::format("column {} does not hold {}", column, expected));
}

// Each decode reads a value as the SQL column shows it (`Cell`): the same readings serve rows
// copied into values and rows read in place from a running statement.
inline MaybeError decode(const Cell& value, std::string_view column, std::string& out) {
    auto text = value.text();
    if (!text) return mismatch(column, "text");
    out.assign(*text);
    return std::nullopt;
}

inline MaybeError decode(const Cell& value, std::string_view column, std::int32_t& out) {
    auto integer = value.integer();
    if (!integer || *integer < std::numeric_limits<std::int32_t>::min() ||
        *integer > std::numeric_limits<std::int32_t>::max()) {
        return mismatch(column, "a 32-bit integer");
    }
    out = static_cast<std::int32_t>(*integer);
    return std::nullopt;
}

inline MaybeError decode(const Cell& value, std::string_view column, std::int64_t& out) {
    auto integer = value.integer();
    if (!integer) return mismatch(column, "an integer");
    out = *integer;
    return std::nullopt;
}

inline MaybeError decode(const Cell& value, std::string_view column, float& out) {
    auto number = value.number();
    if (!number) return mismatch(column, "a number");
    out = static_cast<float>(*number);
    return std::nullopt;
}

inline MaybeError decode(const Cell& value, std::string_view column, bool& out) {
    auto integer = value.integer();
    if (!integer) return mismatch(column, "a boolean");
    out = *integer != 0;
    return std::nullopt;
}

inline MaybeError decode(const Cell& value, std::string_view column, Decimal& out) {
    if (auto number = value.number()) {
        auto decimal = Decimal::from_double(*number);
        if (!decimal) return mismatch(column, "a finite number");
        out = std::move(*decimal);
        return std::nullopt;
    }
    if (auto text = value.text()) {
        if (auto decimal = Decimal::parse(*text)) {
            out = std::move(*decimal);
            return std::nullopt;
        }
    }
    return mismatch(column, "a decimal number");
}

inline MaybeError decode(const Cell& value, std::string_view column, Json& out) {
    auto text = value.text();
    if (!text) return mismatch(column, "JSON text");
    out.text.assign(*text);
    return std::nullopt;
}

inline MaybeError decode(const Cell& value, std::string_view column, DateTime& out) {
    if (auto seconds = value.integer()) {
        if (auto parsed = DateTime::from_unix_seconds(*seconds)) {
            out = *parsed;
            return std::nullopt;
        }
    } else if (auto text = value.text()) {
        if (auto parsed = DateTime::parse_stored(*text)) {
            out = *parsed;
            return std::nullopt;
        }
        // A TEXT column keeps an integer written into it as its digits.
        std::int64_t seconds = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
        if (ec == std::errc() && end == text->data() + text->size()) {
            if (auto parsed = DateTime::from_unix_seconds(seconds)) {
                out = *parsed;
                return std::nullopt;
            }
        }
    }
    return mismatch(column, "a timestamp");
}

// A required field's column must be selected and not NULL.
inline MaybeError required(const Cell* value, std::string_view column) {
    if (value == nullptr) return utils::Error(fmt::format("no column found for name: {}", column));
    if (value->is_null()) {
        return utils::Error(fmt::format("A null value was encountered while decoding {}", column));
    }
    return std::nullopt;
}

// A required field: a missing column or NULL fails the read.
template <typename T>
MaybeError decode_field(const Cell* value, std::string_view column, T& out) {
    if (auto failed = required(value, column)) return failed;
    return decode(*value, column, out);
}

// An optional field: a missing column (a select that leaves it out) or NULL reads as absent.
template <typename T>
MaybeError decode_field(const Cell* value, std::string_view column, std::optional<T>& out) {
    if (value == nullptr || value->is_null()) {
        out.reset();
        return std::nullopt;
    }
    T inner{};
    if (auto failed = decode(*value, column, inner)) return failed;
    out = std::move(inner);
    return std::nullopt;
}

// A stored date that does not read is taken as absent, so that one bad value cannot take a
// whole list down; the first of them is logged.
inline MaybeError decode_field(const Cell* value, std::string_view column,
                               std::optional<DateTime>& out) {
    out.reset();
    if (value == nullptr || value->is_null()) return std::nullopt;
    DateTime inner;
    if (decode(*value, column, inner)) {
        note_unreadable_date(column, value->text().value_or(""));
        return std::nullopt;
    }
    out = inner;
    return std::nullopt;
}

inline Value encode(const std::string& value) { return Value(value); }
inline Value encode(std::int32_t value) { return Value(value); }
inline Value encode(std::int64_t value) { return Value(value); }
inline Value encode(float value) { return Value(static_cast<double>(value)); }
inline Value encode(bool value) { return Value(value ? 1 : 0); }
// The REAL column turns the decimal text into its float.
inline Value encode(const Decimal& value) { return Value(value.text); }
inline Value encode(const Json& value) { return Value(value.text); }
inline Value encode(const DateTime& value) { return Value(value.to_rfc3339()); }
template <typename T>
Value encode(const std::optional<T>& value) {
    return value ? encode(*value) : Value();
}

inline nlohmann::ordered_json json_of(const std::string& value) { return value; }
inline nlohmann::ordered_json json_of(std::int32_t value) { return value; }
inline nlohmann::ordered_json json_of(std::int64_t value) { return value; }
inline nlohmann::ordered_json json_of(bool value) { return value; }
// The shortest decimal that reads back as the same float, so 0.1f is written as 0.1.
inline nlohmann::ordered_json json_of(float value) {
    if (!std::isfinite(value)) return nullptr;
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    double shortest = value;
    std::from_chars(buffer, end, shortest);
    return shortest;
}
inline nlohmann::ordered_json json_of(const Decimal& value) { return value.text; }
inline nlohmann::ordered_json json_of(const Json& value) {
    // Stored text may come from an older build: too deep to write back out, it stays text.
    if (!utils::json::check_depth(value.text)) return value.text;
    auto parsed = nlohmann::ordered_json::parse(value.text, nullptr, false);
    if (parsed.is_discarded()) return value.text;
    return parsed;
}
inline nlohmann::ordered_json json_of(const DateTime& value) { return value.to_rfc3339(); }
template <typename T>
nlohmann::ordered_json json_of(const std::optional<T>& value) {
    return value ? json_of(*value) : nlohmann::ordered_json(nullptr);
}

// The JSON form written straight as text: the same bytes as `json_of` of the field dumped.
inline void append_json(std::string& out, const std::string& value) {
    utils::json_text::append_string(out, value);
}
inline void append_json(std::string& out, std::int32_t value) {
    utils::json_text::append_integer(out, value);
}
inline void append_json(std::string& out, std::int64_t value) {
    utils::json_text::append_integer(out, value);
}
inline void append_json(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void append_json(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out.append("null", 4);
        return;
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    double shortest = value;
    std::from_chars(buffer, end, shortest);
    utils::json_text::append_double(out, shortest);
}
inline void append_json(std::string& out, const Decimal& value) {
    utils::json_text::append_string(out, value.text);
}
inline void append_json(std::string& out, const Json& value) {
    utils::json_text::append_stored(out, value.text);
}
// RFC 3339 text holds nothing JSON escapes.
inline void append_json(std::string& out, const DateTime& value) {
    out += '"';
    append_rfc3339(out, value);
    out += '"';
}
template <typename T>
void append_json(std::string& out, const std::optional<T>& value) {
    if (value) {
        append_json(out, *value);
    } else {
        out.append("null", 4);
    }
}

template <typename Model>
utils::Result<Model> read_row(const Row& row, std::string_view prefix) {
    Model model{};
    MaybeError failure;
    std::string prefixed;
    // A select list in field order finds each column at the next position; one that leaves
    // columns out is searched from there on.
    std::size_t next = 0;
    for_each_field(
        [&](auto column, auto& field) {
            if (failure) return;
            // Without a prefix the column's own name is looked up, with no copy.
            std::string_view name = to_string(column);
            if (!prefix.empty()) {
                prefixed.assign(prefix);
                prefixed += name;
                name = prefixed;
            }
            const Value* value = row.find(name, next);
            if (value != nullptr) next = static_cast<std::size_t>(value - &row.at(0)) + 1;
            const Cell cell = value != nullptr ? Cell::of(*value) : Cell{};
            failure = decode_field(value != nullptr ? &cell : nullptr, name, field);
        },
        model);
    if (failure) return std::move(*failure);
    return model;
}

// The fields' column names (without a prefix) in field order.
template <typename Model>
const std::vector<std::string_view>& field_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        Model model{};
        for_each_field([&out](auto column, const auto&) { out.push_back(to_string(column)); },
                       model);
        return out;
    }();
    return names;
}

// Where each field's column is among a statement's columns, found the way `read_row` finds it
// in a `Row` (at the next position first, else the first of that name). Found again on the
// first row of each run; the later rows of the run look nothing up.
template <typename Model>
const ColumnMap& map_columns(ColumnMap& map, const RowView& row) {
    if (row.index() != 0 && !map.at.empty()) return map;
    const auto& fields = field_names<Model>();
    const auto& columns = row.columns();
    map.at.assign(fields.size(), -1);
    std::size_t next = 0;
    for (std::size_t field = 0; field < fields.size(); ++field) {
        std::size_t found = columns.size();
        if (next < columns.size() && columns[next] == fields[field]) {
            found = next;
        } else {
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (columns[i] == fields[field]) {
                    found = i;
                    break;
                }
            }
        }
        if (found == columns.size()) continue;
        map.at[field] = static_cast<int>(found);
        next = found + 1;
    }
    return map;
}

// The row a statement stands on as a model, read in place: the same model `read_row` gives
// for the same values, with each text copied once (into the model) instead of twice.
template <typename Model>
utils::Result<Model> read_view(const RowView& row, ColumnMap& columns) {
    const auto& map = map_columns<Model>(columns, row);
    Model model{};
    MaybeError failure;
    std::size_t field = 0;
    for_each_field(
        [&](auto column, auto& value) {
            const int at = map.at[field++];
            if (failure) return;
            const Cell cell = at >= 0 ? row.at(static_cast<std::size_t>(at)) : Cell{};
            failure = decode_field(at >= 0 ? &cell : nullptr, to_string(column), value);
        },
        model);
    if (failure) return std::move(*failure);
    return model;
}

template <typename Model>
void write_json(nlohmann::ordered_json& out, const Model& row) {
    out = nlohmann::ordered_json::object();
    for_each_field(
        [&](auto column, const auto& field) { out[std::string(to_string(column))] = json_of(field); },
        row);
}

// Each field's `,"name":` (column names need no escaping), so that a row's keys are written
// one append each.
template <typename Model>
const std::vector<std::string>& json_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        Model model{};
        for_each_field(
            [&out](auto column, const auto&) {
                out.push_back(",\"" + std::string(to_string(column)) + "\":");
            },
            model);
        return out;
    }();
    return keys;
}

// The same text as `write_json` followed by a dump, written without building the object.
template <typename Model>
void write_json_text(std::string& out, const Model& row) {
    const auto& keys = json_keys<Model>();
    out += '{';
    std::size_t field = 0;
    for_each_field(
        [&](auto, const auto& value) {
            const std::string& key = keys[field];
            out.append(key, field == 0 ? 1 : 0);
            ++field;
            append_json(out, value);
        },
        row);
    out += '}';
}

// One field written from its column as `decode_field` followed by `append_json` writes it.
template <typename T>
MaybeError write_field(std::string& out, const Cell* value, std::string_view column) {
    T field{};
    if (auto failed = decode_field(value, column, field)) return failed;
    append_json(out, field);
    return std::nullopt;
}

// Texts and stored JSON go from SQLite's buffer straight into the reply, with no copy between.
template <typename T>
    requires std::is_same_v<T, std::string> || std::is_same_v<T, Json>
MaybeError write_text_field(std::string& out, const Cell& value, std::string_view column) {
    auto text = value.text();
    if constexpr (std::is_same_v<T, std::string>) {
        if (!text) return mismatch(column, "text");
        utils::json_text::append_string(out, *text);
    } else {
        if (!text) return mismatch(column, "JSON text");
        utils::json_text::append_stored(out, *text);
    }
    return std::nullopt;
}
template <>
inline MaybeError write_field<std::string>(std::string& out, const Cell* value,
                                           std::string_view column) {
    if (auto failed = required(value, column)) return failed;
    return write_text_field<std::string>(out, *value, column);
}
template <>
inline MaybeError write_field<Json>(std::string& out, const Cell* value, std::string_view column) {
    if (auto failed = required(value, column)) return failed;
    return write_text_field<Json>(out, *value, column);
}
template <>
inline MaybeError write_field<std::optional<std::string>>(std::string& out, const Cell* value,
                                                          std::string_view column) {
    if (value == nullptr || value->is_null()) {
        out.append("null", 4);
        return std::nullopt;
    }
    return write_text_field<std::string>(out, *value, column);
}
template <>
inline MaybeError write_field<std::optional<Json>>(std::string& out, const Cell* value,
                                                   std::string_view column) {
    if (value == nullptr || value->is_null()) {
        out.append("null", 4);
        return std::nullopt;
    }
    return write_text_field<Json>(out, *value, column);
}

// The row a statement stands on written as JSON text, read in place: the same text (and the
// same failures) as `read_row` of its values followed by `write_json_text`.
template <typename T>
inline constexpr bool IS_OPTIONAL = false;
template <typename T>
inline constexpr bool IS_OPTIONAL<std::optional<T>> = true;

// Each field's key followed by null, the most common value of a list's optional fields: one
// append for both.
template <typename Model>
const std::vector<std::string>& json_null_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out = json_keys<Model>();
        for (auto& key : out) key += "null";
        return out;
    }();
    return keys;
}

// The row a statement stands on written as JSON text, read in place: the same text (and the
// same failures) as `read_row` of its values followed by `write_json_text`.
template <typename Model>
utils::Result<void> write_view(std::string& out, const RowView& row, ColumnMap& columns) {
    const auto& map = map_columns<Model>(columns, row);
    const auto& keys = json_keys<Model>();
    const auto& null_keys = json_null_keys<Model>();
    static const Model shape{};
    out += '{';
    MaybeError failure;
    std::size_t field = 0;
    for_each_field(
        [&](auto column, const auto& kind) {
            using Field = std::decay_t<decltype(kind)>;
            const std::size_t index = field++;
            if (failure) return;
            const int at = map.at[index];
            const Cell cell = at >= 0 ? row.at(static_cast<std::size_t>(at)) : Cell{};
            if constexpr (IS_OPTIONAL<Field>) {
                if (cell.is_null()) {
                    out.append(null_keys[index], index == 0 ? 1 : 0);
                    return;
                }
            }
            out.append(keys[index], index == 0 ? 1 : 0);
            failure = write_field<Field>(out, at >= 0 ? &cell : nullptr, to_string(column));
        },
        shape);
    if (failure) return std::move(*failure);
    out += '}';
    return utils::ok();
}

template <typename Active, typename Model>
Active to_active(const Model& model) {
    Active active;
    for_each_field(
        [](auto, auto& slot, const auto& value) {
            slot = std::decay_t<decltype(slot)>::unchanged(value);
        },
        active, model);
    return active;
}

inline std::string quote_name(std::string_view name) { return fmt::format("\"{}\"", name); }

template <typename Active>
utils::Result<std::int32_t> insert(Session& session, std::string_view table,
                                   const Active& active) {
    std::string names;
    std::string marks;
    Params params;
    std::optional<std::int32_t> given_id;
    for_each_field(
        [&](auto column, const auto& slot) {
            if (!slot.is_set()) return;
            if (to_string(column) == "id") {
                if constexpr (std::is_same_v<std::decay_t<decltype(*slot.value())>, std::int32_t>) {
                    given_id = *slot.value();
                }
            }
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += quote_name(to_string(column));
            marks += '?';
            params.push_back(encode(*slot.value()));
        },
        active);
    const std::string sql =
        names.empty() ? fmt::format("INSERT INTO {} DEFAULT VALUES", quote_name(table))
                      : fmt::format("INSERT INTO {} ({}) VALUES ({})", quote_name(table), names, marks);
    auto changed = session.execute(sql, params);
    if (!changed) return std::move(changed).error();
    if (*changed == 0) return utils::Error("None of the records are inserted");
    if (given_id) return *given_id;
    const std::int64_t id = session.last_insert_rowid();
    if (id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max()) {
        return utils::Error(fmt::format("inserted row id {} does not fit a 32-bit integer", id));
    }
    return static_cast<std::int32_t>(id);
}

// Several rows in multi-row INSERT statements over the columns any row sets (a row that leaves
// one of them unset writes NULL there). Statements hold at most MAX_INSERT_PARAMS values, so a
// long list runs as several; the caller's transaction keeps them together. The last row's id.
inline constexpr std::size_t MAX_INSERT_PARAMS = 30000;

template <typename Active>
utils::Result<std::int32_t> insert_many(Session& session, std::string_view table,
                                        const std::vector<Active>& rows) {
    if (rows.empty()) return utils::Error("None of the records are inserted");
    std::vector<bool> used;
    std::string names;
    for (const auto& row : rows) {
        std::size_t index = 0;
        for_each_field(
            [&](auto, const auto& slot) {
                if (used.size() <= index) used.resize(index + 1, false);
                if (slot.is_set()) used[index] = true;
                ++index;
            },
            row);
    }
    std::size_t columns = 0;
    {
        std::size_t index = 0;
        for_each_field(
            [&](auto column, const auto&) {
                if (used[index++]) {
                    if (!names.empty()) names += ", ";
                    names += quote_name(to_string(column));
                    ++columns;
                }
            },
            rows.front());
    }
    if (columns == 0) return utils::Error("None of the records are inserted");
    std::string marks_tuple;
    for (std::size_t i = 0; i < columns; ++i) marks_tuple += i == 0 ? "?" : ", ?";
    const std::size_t per_statement = std::max<std::size_t>(1, MAX_INSERT_PARAMS / columns);
    for (std::size_t start = 0; start < rows.size(); start += per_statement) {
        const std::size_t end = std::min(rows.size(), start + per_statement);
        std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ", quote_name(table), names);
        Params params;
        params.reserve((end - start) * columns);
        for (std::size_t r = start; r < end; ++r) {
            if (r != start) sql += ", ";
            sql += "(" + marks_tuple + ")";
            std::size_t index = 0;
            for_each_field(
                [&](auto, const auto& slot) {
                    if (!used[index++]) return;
                    params.push_back(slot.is_set() ? encode(*slot.value()) : Value());
                },
                rows[r]);
        }
        auto changed = session.execute(sql, params);
        if (!changed) return std::move(changed).error();
        if (*changed == 0) return utils::Error("None of the records are inserted");
    }
    const std::int64_t id = session.last_insert_rowid();
    if (id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max()) {
        return utils::Error(fmt::format("inserted row id {} does not fit a 32-bit integer", id));
    }
    return static_cast<std::int32_t>(id);
}

template <typename Model>
std::string select_list(std::string_view table, std::string_view alias_prefix) {
    std::string out;
    Model model{};
    for_each_field(
        [&](auto column, const auto&) {
            if (!out.empty()) out += ", ";
            if (!table.empty()) out += quote_name(table) + ".";
            out += quote_name(to_string(column));
            if (!alias_prefix.empty()) {
                out += " AS ";
                out += quote_name(std::string(alias_prefix) + std::string(to_string(column)));
            }
        },
        model);
    return out;
}

template <typename Model>
utils::Result<std::optional<Model>> find_by_id(Session& session, std::string_view table,
                                               std::int32_t id) {
    auto row = session.query_one(fmt::format("SELECT {} FROM {} WHERE \"id\" = ?",
                                             select_list<Model>({}, {}), quote_name(table)),
                                 {id});
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<Model>();
    auto model = read_row<Model>(**row, {});
    if (!model) return std::move(model).error();
    return std::optional<Model>(std::move(*model));
}

template <typename Model, typename Active>
utils::Result<Model> update(Session& session, std::string_view table, const Active& active) {
    std::optional<std::int32_t> id;
    std::string assignments;
    Params params;
    for_each_field(
        [&](auto column, const auto& slot) {
            if (to_string(column) == "id") {
                if constexpr (std::is_same_v<std::decay_t<decltype(*slot.value())>, std::int32_t>) {
                    if (slot.value()) id = *slot.value();
                }
                return;
            }
            if (!slot.is_set()) return;
            if (!assignments.empty()) assignments += ", ";
            assignments += quote_name(to_string(column)) + " = ?";
            params.push_back(encode(*slot.value()));
        },
        active);
    if (!id) return utils::Error("the mutable row holds no id to update by");
    if (!assignments.empty()) {
        params.push_back(*id);
        auto changed = session.execute(
            fmt::format("UPDATE {} SET {} WHERE \"id\" = ?", quote_name(table), assignments), params);
        if (!changed) return std::move(changed).error();
        if (*changed == 0) return utils::Error("None of the records are updated");
    }
    auto found = find_by_id<Model>(session, table, *id);
    if (!found) return std::move(found).error();
    if (!*found) return utils::Error("Failed to find updated item");
    return std::move(**found);
}

}  // namespace tesvani::database::entity::detail
