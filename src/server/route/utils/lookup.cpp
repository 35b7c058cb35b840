/*
 * Answers small questions that need no database: a palette of colours, the place at a coordinate,
 * and English forms of place texts. Each reader fills a plain struct from the query or the body,
 * and its handler computes the answer and returns it as JSON. Limits on the palette are applied in
 * the handler, not in the reader.
 */
#include "server/route/utils/lookup.h"

#include "image_meta/color.h"
#include "image_meta/metadata.h"
#include "server/route/utils/body.h"
#include "server/read/query.h"
#include "server/route/record.h"

#include <rgeo/names.h>

#include <algorithm>

namespace tesvani::server::route::utils {
namespace {

namespace color = image_meta::color;

// Pulls a given value into 0 to 1, so 1.7 becomes 1 and -0.2 becomes 0; an absent one stays
// absent.
std::optional<float> unit(std::optional<float> value) {
    if (!value) return std::nullopt;
    return std::clamp(*value, 0.0f, 1.0f);
}

}  // namespace

::tesvani::utils::Result<PaletteQuery, error::Error> read_palette_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    PaletteQuery out;
    auto n = query->i32("n");
    if (!n) return std::move(n).error();
    if (!*n) return error::status(400, "Failed to deserialize query string: missing field `n`");
    out.n = **n;
    for (auto [key, slot] : {std::pair{"lightness", &out.lightness}, std::pair{"saturation", &out.saturation}}) {
        auto value = query->f64(key);
        if (!value) return std::move(value).error();
        // An absent key leaves the member empty, which differs from sending 0.
        if (*value) *slot = static_cast<float>(**value);
    }
    return out;
}

::tesvani::utils::Result<Location, error::Error> read_location(const Request& request) {
    return object_body<Location>(request, [](const nlohmann::json& body, Location& out) {
        read::field(body, "latitude", out.latitude);
        read::field(body, "longitude", out.longitude);
    });
}

::tesvani::utils::Result<PlaceTexts, error::Error> read_place_texts(const Request& request) {
    return object_body<PlaceTexts>(request, [](const nlohmann::json& body, PlaceTexts& out) {
        read::field(body, "texts", out.texts);
    });
}

error::HandlerResult colors(PaletteQuery query) {
    // Has to come before the casts below: -1 as an unsigned number would be 4294967295.
    if (query.n <= 0) return ::tesvani::utils::Error("n must be greater than 0");
    // The palette would cut a larger count silently; refusing it tells the caller, before any
    // work is done.
    if (static_cast<std::uint32_t>(query.n) > color::MAX_PALETTE_COUNT) {
        return error::status(400, fmt::format("n must be at most {}", color::MAX_PALETTE_COUNT));
    }
    // Saturation goes before lightness here, the reverse of their order in PaletteQuery. Both have
    // the same type, so the compiler would not notice a swap.
    const auto palette = color::palette_n(static_cast<std::uint32_t>(query.n), unit(query.saturation),
                                          unit(query.lightness));
    return record::json_reply(nlohmann::ordered_json(palette));
}

error::HandlerResult place(Location location) {
    const auto name = image_meta::place_text(location.latitude, location.longitude);
    nlohmann::ordered_json out;
    // The key is present either way, with null when no name is found.
    out["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    return record::json_reply(out);
}

error::HandlerResult place_names(PlaceTexts body) {
    const auto& names = rgeo::built_in_names();
    // Created as an object so that an empty list of texts answers {} instead of null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The text itself is the key, so a repeated text yields one entry: ["Roma", "Roma"] gives a
    // single "Roma".
    for (const auto& text : body.texts) out[text] = names.english(text);
    return record::json_reply(out);
}

}  // namespace tesvani::server::route::utils
