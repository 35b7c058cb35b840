#include "database/value.h"

namespace tesvani::database {

std::optional<std::int64_t> Value::integer() const {
    if (const auto* v = std::get_if<std::int64_t>(&data_)) return *v;
    return std::nullopt;
}

std::optional<double> Value::real() const {
    if (const auto* v = std::get_if<double>(&data_)) return *v;
    return std::nullopt;
}

std::optional<double> Value::number() const {
    if (const auto* v = std::get_if<double>(&data_)) return *v;
    if (const auto* v = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*v);
    return std::nullopt;
}

const Value* Row::find(std::string_view column) const {
    const auto& names = *columns_;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == column) return &values_[i];
    }
    return nullptr;
}

const Value* Row::find(std::string_view column, std::size_t hint) const {
    const auto& names = *columns_;
    if (hint < names.size() && names[hint] == column) return &values_[hint];
    return find(column);
}

}  // namespace tesvani::database
