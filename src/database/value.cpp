/*
 * Reads SQL values by type and finds them in a row by column name. The Value readers return none
 * on a type mismatch instead of converting, except that number also accepts integers. Cell::of
 * gives a view of the same value without copying its bytes.
 */
#include "database/value.h"

#include "database/row_view.h"

namespace tesvani::database {

std::optional<std::int64_t> Value::integer() const {
    if (const auto* v = std::get_if<std::int64_t>(&data_)) return *v;
    return std::nullopt;
}

std::optional<double> Value::real() const {
    if (const auto* v = std::get_if<double>(&data_)) return *v;
    return std::nullopt;
}

// Integers beyond 2^53 in magnitude may be rounded by the conversion to double.
std::optional<double> Value::number() const {
    if (const auto* v = std::get_if<double>(&data_)) return *v;
    if (const auto* v = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*v);
    return std::nullopt;
}

// A text or blob cell points into `value`, which must outlive it unchanged. NULL matches no branch
// and keeps the default Type::Null.
Cell Cell::of(const Value& value) {
    Cell cell;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
                cell.type = Type::Integer;
                cell.integer_value = v;
            } else if constexpr (std::is_same_v<T, double>) {
                cell.type = Type::Real;
                cell.real_value = v;
            } else if constexpr (std::is_same_v<T, std::string>) {
                cell.type = Type::Text;
                cell.bytes = v;
            } else if constexpr (std::is_same_v<T, Blob>) {
                cell.type = Type::Blob;
                cell.bytes = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
            }
        },
        value.variant());
    return cell;
}

// The first match wins when a result repeats a column name.
const Value* Row::find(std::string_view column) const {
    const auto& names = *columns_;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == column) return &values_[i];
    }
    return nullptr;
}

// A wrong or out-of-range hint only costs the full scan.
const Value* Row::find(std::string_view column, std::size_t hint) const {
    const auto& names = *columns_;
    if (hint < names.size() && names[hint] == column) return &values_[hint];
    return find(column);
}

}  // namespace tesvani::database
