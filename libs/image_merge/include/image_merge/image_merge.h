#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Collages: the shared picture type, the collage failure and a small value-or-error.
namespace tesvani::image_merge {

//! An 8-bit picture: 3 channels (RGB) or 4 (RGBA), rows top to bottom.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 4;
    std::vector<std::uint8_t> data;

    //! A transparent RGBA picture (every sample 0), or a white RGB one.
    static Picture blank(std::uint32_t width, std::uint32_t height, std::uint32_t channels);
    //! The same picture as RGBA (an opaque alpha for RGB).
    Picture to_rgba() const;
};

//! Pictures above this many pixels are refused instead of allocated.
constexpr std::uint64_t MAX_PICTURE_PIXELS = std::uint64_t{1} << 28;

//! The failure of a composition.
class GridError {
public:
    enum class Kind : std::uint8_t { NoImages, NoColumns, OpenError, SizeError, ResizeError };

    explicit GridError(Kind kind, std::optional<std::string> source = std::nullopt)
        : kind_(kind), source_(std::move(source)) {}

    Kind kind() const { return kind_; }
    //! The error's own text (without the source's).
    std::string message() const;
    //! The wrapped cause: the decoders' or the resampler's text.
    const std::optional<std::string>& source() const { return source_; }

private:
    Kind kind_;
    std::optional<std::string> source_;
};

//! A value or an error; no accessor throws.
template <typename T, typename E = GridError>
class [[nodiscard]] Expected {
public:
    Expected(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : data_(std::in_place_index<1>, std::move(error)) {}
    bool has_value() const { return data_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return std::get<0>(data_); }
    const T& operator*() const { return std::get<0>(data_); }
    T* operator->() { return &std::get<0>(data_); }
    const T* operator->() const { return &std::get<0>(data_); }
    const E& error() const { return std::get<1>(data_); }

private:
    std::variant<T, E> data_;
};

//! Opens one picture by path; the error is the image decoders' text.
using Opener = std::function<Expected<Picture, std::string>(const std::string& path)>;

}  // namespace tesvani::image_merge
