/*
 * Carries failures as return values: a Result holds either a value or an error, and callers test
 * it before reading a side. An Error starts with one text, and each level on the way up may wrap
 * it with context(), which puts the new text in front. Result<void> has its own form, since there
 * is no value to store.
 */
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tesvani::utils {

//! The one general error: an outermost message plus the causes beneath it, outermost first.
class Error {
public:
    explicit Error(std::string message) : chain_{std::move(message)} {}

    //! Wraps this error under a new outer message; the old text becomes its cause.
    Error&& context(std::string outer) && {
        // Changes and returns this same object, so the result must be used or moved from while the
        // object still lives.
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    //! The outermost text.
    const std::string& message() const { return chain_.front(); }
    //! The innermost text, where the failure was detected.
    const std::string& root_cause() const { return chain_.back(); }
    //! The whole chain, "outer: cause: root cause".
    std::string describe() const {
        std::string out;
        for (const auto& part : chain_) {
            if (!out.empty()) out += ": ";
            out += part;
        }
        return out;
    }
    const std::vector<std::string>& chain() const { return chain_; }

private:
    // Starts with one text and only grows, so front() and back() have an element to return; a
    // moved-from error must not be read.
    std::vector<std::string> chain_;
};

//! A value or an error. No accessor throws; reading the wrong side is a bug (assert).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Takes what a T can be built from, except an E or a Result; otherwise a T that accepts nearly
    // anything would swallow them as a value.
    template <typename U = T,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, E> &&
                                          !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}
    // Converts another error type, but only when T cannot be built from it, so the value side wins
    // where both fit. A const char* returned as Result<int> becomes an Error, as no int can be
    // made from it.
    template <typename E2, typename = std::enable_if_t<!std::is_same_v<E2, E> &&
                                                       std::is_constructible_v<E, E2&&> &&
                                                       !std::is_constructible_v<T, E2&&>>>
    Result(E2 error) : data_(std::in_place_index<1>, E(std::move(error))) {}

    bool has_value() const { return data_.index() == 0; }
    bool has_error() const { return data_.index() == 1; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(data_); }
    const T& value() const& { assert(has_value()); return std::get<0>(data_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { assert(has_error()); return std::get<1>(data_); }
    E&& error() && { assert(has_error()); return std::get<1>(std::move(data_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(data_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    // Index 0 is the value and index 1 the error; the constructors and accessors rely on that
    // order.
    std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(E error) : error_(std::move(error)), failed_(true) {}
    template <typename E2, typename = std::enable_if_t<!std::is_same_v<E2, E> &&
                                                       std::is_constructible_v<E, E2&&>>>
    Result(E2 error) : error_(E(std::move(error))), failed_(true) {}

    bool has_value() const { return !failed_; }
    bool has_error() const { return failed_; }
    explicit operator bool() const { return has_value(); }

    const E& error() const& { assert(failed_); return error_; }
    E&& error() && { assert(failed_); return std::move(error_); }

private:
    // Error has no default constructor, so an empty text fills it on success; `failed_` alone
    // tells the sides apart. An E used here must be constructible from a std::string.
    E error_{std::string{}};
    bool failed_ = false;
};

//! The success value of a `Result<void>`.
inline Result<void> ok() { return {}; }

}  // namespace tesvani::utils
