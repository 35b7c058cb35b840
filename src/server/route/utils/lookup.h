#pragma once

// Headers of server::route that write utils:: for the general utilities come before this
// namespace is opened.
#include "server/route/record.h"
#include "server/error.h"
#include "server/request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Small lookups of the web interface: colour palettes and place names.
namespace tesvani::server::route::utils {

//! The query of GET /colors.
struct PaletteQuery {
    std::int32_t n = 0;
    std::optional<float> lightness;
    std::optional<float> saturation;
};

//! The body of POST /place.
struct Location {
    float latitude = 0;
    float longitude = 0;
};

//! The body of POST /place/names.
struct PlaceTexts {
    std::vector<std::string> texts;
};

::tesvani::utils::Result<PaletteQuery, error::Error> read_palette_query(const Request& request);
::tesvani::utils::Result<Location, error::Error> read_location(const Request& request);
::tesvani::utils::Result<PlaceTexts, error::Error> read_place_texts(const Request& request);

//! GET /colors: `n` colours of evenly spaced hues; n above the palette's limit is a 400.
error::HandlerResult colors(PaletteQuery query);
//! POST /place: {"name": the place name or null}.
error::HandlerResult place(Location location);
//! POST /place/names: each place text as it reads in English, {text: English text}.
error::HandlerResult place_names(PlaceTexts body);

}  // namespace tesvani::server::route::utils
