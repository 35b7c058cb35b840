#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tesvani::database {

using Blob = std::vector<std::uint8_t>;

//! One SQL value: what a statement binds and what a result column holds.
class Value {
public:
    using Variant = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

    Value() = default;
    Value(std::nullptr_t) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    Value(T value) : data_(static_cast<std::int64_t>(value)) {}
    template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    Value(T value) : data_(static_cast<double>(value)) {}
    Value(std::string value) : data_(std::move(value)) {}
    Value(std::string_view value) : data_(std::string(value)) {}
    Value(const char* value) : data_(std::string(value)) {}
    Value(Blob value) : data_(std::move(value)) {}
    //! An absent optional is NULL.
    template <typename T>
    Value(const std::optional<T>& value) {
        if (value) *this = Value(*value);
    }

    bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
    bool is_integer() const { return std::holds_alternative<std::int64_t>(data_); }
    bool is_real() const { return std::holds_alternative<double>(data_); }
    bool is_text() const { return std::holds_alternative<std::string>(data_); }
    bool is_blob() const { return std::holds_alternative<Blob>(data_); }

    //! The value when it has that type, else none.
    std::optional<std::int64_t> integer() const;
    std::optional<double> real() const;
    //! An integer also reads as a number.
    std::optional<double> number() const;
    const std::string* text() const { return std::get_if<std::string>(&data_); }
    const Blob* blob() const { return std::get_if<Blob>(&data_); }

    const Variant& variant() const { return data_; }
    bool operator==(const Value& other) const = default;

private:
    Variant data_;
};

using Params = std::vector<Value>;

//! One result row: the values in select order plus the shared column names.
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    //! The value of the named column, or nullptr when the result has no such column.
    const Value* find(std::string_view column) const;
    //! As `find`, looking at position `hint` first (where a select list in field order has it).
    const Value* find(std::string_view column, std::size_t hint) const;
    const Value& at(std::size_t index) const { return values_.at(index); }
    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& columns() const { return *columns_; }

private:
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Value> values_;
};

using Rows = std::vector<Row>;

}  // namespace tesvani::database
