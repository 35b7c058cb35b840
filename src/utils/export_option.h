#pragma once

#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesvani::image_ops {
struct Image;
}

// The optional re-encoding settings of a photo export, read from the export request's own object.
namespace tesvani::utils::export_ {

//! The target size of exported pictures.
struct ExportSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ExportSize&) const = default;
};

//! How a picture is fitted to the size; the numbers are what the export code branches on.
enum class ExportMode : std::uint8_t { None = 5, Contain = 0, Cover = 1, Fill = 2, Width = 3, Height = 4 };

//! Every setting is optional; an absent one is not given.
struct ExportOption {
    std::optional<std::string> format;
    std::optional<std::uint8_t> quality;
    std::optional<ExportSize> size;
    std::optional<ExportMode> mode;
    std::optional<bool> ignore_small;

    //! Scales `picture` in place to `size` by `mode` ("cover" is cropped to the box, centred);
    //! true when it was left unchanged (no size, a zero edge, or no mode or "none").
    Result<bool> resize(image_ops::Image& picture) const;
};

//! Reads the members "format", "quality", "size", "mode", "ignore_small" of a request object
//! (other members are left alone); none when any of them cannot be read.
std::optional<ExportOption> read_export_option(const nlohmann::json& request);

//! The same from the request body text; a repeated member also makes the record not given.
std::optional<ExportOption> read_export_option(std::string_view request_body);

}  // namespace tesvani::utils::export_
