#pragma once

#include "image_meta/date_time.h"
#include "image_meta/exif.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesvani::image_meta {

//! A GPS position and the place name found for it.
struct GPS {
    std::optional<std::string> location;
    double latitude = 0.0;
    double longitude = 0.0;

    bool operator==(const GPS&) const = default;
};

//! Camera metadata of one photo; stored and exchanged as one flat JSON object.
struct ExifData {
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<DateTime> datetime_original;
    std::optional<GPS> gps;
    std::optional<std::string> camera;
    std::optional<double> focal_length;
    std::optional<double> f_number;
    std::optional<std::uint32_t> iso;
    std::optional<std::string> description;
    std::optional<std::string> exposure_time;
    std::optional<exif::WindowsMetadata> windows;

    bool operator==(const ExifData&) const = default;
};

//! The flat JSON object, keys in their fixed order: nine own keys (null when absent), the three
//! GPS keys and the eight Windows keys only when those parts are present. Fails only for a date
//! outside the years 0 to 9999.
utils::Result<nlohmann::ordered_json> to_json(const ExifData& data);

//! Reads the flat JSON object. A wrong type of an own key fails; a malformed GPS or Windows part
//! only leaves that part absent. Unknown keys are ignored.
utils::Result<ExifData> from_json(const nlohmann::json& value);
//! Reads JSON text by the same rules; an own key given twice fails as a duplicate field.
utils::Result<ExifData> from_json_text(std::string_view text);

}  // namespace tesvani::image_meta
