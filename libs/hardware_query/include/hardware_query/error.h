/*
 * Carries the outcome of a hardware query: either a value or an error with a kind and a message.
 * Both constructors convert implicitly, so a function can return either one directly. The caller
 * tests the result first, then takes the side that is present.
 */
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tesvani::hardware_query::error {

//! The kinds of survey failure.
enum class ErrorKind {
    SystemInfoUnavailable,
    HardwareNotFound,
    ClockError,
    Io,
    Json,
};

//! The survey's error: a kind and a message text.
struct HardwareQueryError {
    ErrorKind kind;
    std::string message;
};

//! A value or a survey error.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(HardwareQueryError error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return data_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // With asserts compiled out, std::get still throws std::bad_variant_access when the result
    // holds an error.
    T& value() & { assert(has_value()); return std::get<0>(data_); }
    const T& value() const& { assert(has_value()); return std::get<0>(data_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const HardwareQueryError& error() const { assert(!has_value()); return std::get<1>(data_); }

private:
    std::variant<T, HardwareQueryError> data_;
};

}  // namespace tesvani::hardware_query::error
