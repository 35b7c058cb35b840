#pragma once

#include "database/entity/datetime.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// The value types of entity fields and the three-state slot of a mutable row.
namespace tesvani::database::entity {

//! A JSON column's value, held as its JSON text (as stored). Build it from a JSON value with
//! `of`, read it back with `value` (both need the full nlohmann header at the call site).
struct Json {
    std::string text = "null";

    static Json of(const nlohmann::json& value);
    static Json of(const nlohmann::ordered_json& value);
    //! The parsed value; text that is not JSON gives a JSON string holding the text.
    nlohmann::json value() const;
    bool operator==(const Json&) const = default;
};

//! An exact decimal number held as its decimal text (latitude, longitude). Stored as REAL;
//! a stored float reads back as the shortest decimal text that gives the same float.
struct Decimal {
    std::string text = "0";

    //! A plain decimal ("-12.5") or one with an exponent ("3.99e1"); none for anything else.
    static std::optional<Decimal> parse(std::string_view text);
    //! The shortest decimal text of a finite double (none for NaN and infinities).
    static std::optional<Decimal> from_double(double value);
    double to_double() const;
    bool operator==(const Decimal&) const = default;
};

//! The declared kind of a column: how its value is stored and decoded.
enum class ColumnKind { String, Integer, Float, Decimal, Boolean, Json, JsonBinary, Timestamp };

//! One column of an entity: name, kind and flags.
struct ColumnDef {
    std::string_view name;
    ColumnKind kind;
    bool nullable;
    bool unique;
};

//! The column names of a column table, in order (for `order_column` and select lists).
template <std::size_t N>
constexpr std::array<std::string_view, N> column_names(const std::array<ColumnDef, N>& columns) {
    std::array<std::string_view, N> names{};
    for (std::size_t i = 0; i < N; ++i) names[i] = columns[i].name;
    return names;
}

//! One slot of a mutable row: set (written by the next INSERT or UPDATE), unchanged (loaded,
//! not written) or not set (left out of the statement).
template <typename T>
class ActiveValue {
public:
    enum class State { NotSet, Set, Unchanged };

    ActiveValue() = default;
    //! Assigning a value (anything a T is made from, std::nullopt included) sets the slot.
    template <typename U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                               !std::is_same_v<std::decay_t<U>, ActiveValue>,
                                           int> = 0>
    ActiveValue(U&& value) : state_(State::Set), value_(T(std::forward<U>(value))) {}
    static ActiveValue unchanged(T value) {
        ActiveValue slot;
        slot.value_ = std::move(value);
        slot.state_ = State::Unchanged;
        return slot;
    }

    State state() const { return state_; }
    bool is_set() const { return state_ == State::Set; }
    //! The held value (set or unchanged), or nullptr when not set.
    const T* value() const { return value_ ? &*value_ : nullptr; }
    //! Moves the value out and leaves the slot not set.
    std::optional<T> take() {
        state_ = State::NotSet;
        return std::exchange(value_, std::nullopt);
    }

private:
    State state_ = State::NotSet;
    std::optional<T> value_;
};

}  // namespace tesvani::database::entity
