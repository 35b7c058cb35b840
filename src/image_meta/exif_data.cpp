/*
 * Converts camera metadata to and from a flat JSON object, with no state kept between calls.
 * Writing goes through small helpers that turn an absent value into null. Reading text first runs
 * the parser with a callback that watches for repeated keys, then hands the parsed value to
 * from_json, which looks up each key through member() so that absent and null mean the same.
 * Errors in the nine own keys travel back as a Result and stop the read, while the GPS and Windows
 * readers answer with an empty optional instead.
 */
#include "image_meta/exif_data.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <set>

namespace tesvani::image_meta {
namespace {

using Json = nlohmann::json;

// The keys from_json_text refuses to see twice. The GPS and Windows keys are left out on purpose
// of the check, so a new own field needs an entry here as well as in to_json and from_json.
constexpr std::array<std::string_view, 9> OWN_KEYS = {"make",  "model",       "datetime_original",
                                                      "camera", "focal_length", "f_number",
                                                      "iso",    "description", "exposure_time"};

// Both branches are spelled as Json because the conditional operator needs one common type.
template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// JSON has no NaN or infinity, so a non-finite number is written as null and reads back as absent.
Json number_or_null(const std::optional<double>& value) {
    return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

// Words a value for error messages: scalars show their content, arrays and objects only their
// kind, which keeps the message short. The number 5 under "make" ends up as "make: invalid type:
// integer `5`, expected a string".
std::string kind_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string: return fmt::format("string {}", value.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

utils::Error invalid_type(std::string_view key, const Json& value, std::string_view expected) {
    return utils::Error(fmt::format("{}: invalid type: {}, expected {}", key, kind_of(value), expected));
}

// Accepts integers from 0 to 4294967295 and gives nullopt for everything else, including
// 4294967296, -1 and the float 100.0.
std::optional<std::uint32_t> as_u32(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    } else if (value.is_number_integer()) {
        // The library keeps signed and unsigned integers apart, and a Json built in code from an
        // int is signed even when it is positive, so this branch is needed besides the unsigned
        // one.
        const auto v = value.get<std::int64_t>();
        if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

// The JSON value of a key, or null when the key is absent.
const Json& member(const Json& object, std::string_view key) {
    // Static, so the returned reference stays valid after the call; otherwise the result refers
    // into the object and lives only as long as that does.
    static const Json null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// The two layers differ: a failed Result means a wrong type, while a successful one holding an
// empty optional means the key is absent or null.
utils::Result<std::optional<std::string>> read_text(const Json& object, std::string_view key) {
    const Json& value = member(object, key);
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return invalid_type(key, value, "a string");
    return std::optional<std::string>(value.get<std::string>());
}

utils::Result<std::optional<double>> read_number(const Json& object, std::string_view key) {
    const Json& value = member(object, key);
    if (value.is_null()) return std::optional<double>();
    // Integers pass too, so 50 is read as 50.0.
    if (!value.is_number()) return invalid_type(key, value, "f64");
    return std::optional<double>(value.get<double>());
}

// Needs both coordinates as numbers; a missing one, or a location that is neither null nor a
// string, drops the whole position without an error. Ranges are not checked here.
std::optional<GPS> read_gps(const Json& object) {
    const Json& latitude = member(object, "latitude");
    const Json& longitude = member(object, "longitude");
    const Json& location = member(object, "location");
    if (!latitude.is_number() || !longitude.is_number()) return std::nullopt;
    if (!location.is_null() && !location.is_string()) return std::nullopt;
    GPS gps;
    gps.latitude = latitude.get<double>();
    gps.longitude = longitude.get<double>();
    if (location.is_string()) gps.location = location.get<std::string>();
    return gps;
}

// Works on the same flat object as the own keys. Absent and null keys are accepted, so an object
// with none of the eight yields a value whose members are all empty, not nullopt.
std::optional<exif::WindowsMetadata> read_windows(const Json& object) {
    exif::WindowsMetadata meta;
    // Both lambdas return whether the key is acceptable, not whether it was found.
    const auto rating = [&](std::string_view key, std::optional<std::uint32_t>& out) {
        const Json& value = member(object, key);
        if (value.is_null()) return true;
        out = as_u32(value);
        return out.has_value();
    };
    const auto text = [&](std::string_view key, std::optional<std::string>& out) {
        const Json& value = member(object, key);
        if (value.is_null()) return true;
        if (!value.is_string()) return false;
        out = value.get<std::string>();
        return true;
    };
    const bool ok = rating("rating", meta.rating) && rating("rating_percent", meta.rating_percent) &&
                    text("title", meta.title) && text("comment", meta.comment) && text("author", meta.author) &&
                    text("keywords", meta.keywords) && text("subject", meta.subject) &&
                    text("application_notes", meta.application_notes);
    // The chain stops at the first bad key and leaves meta half filled, so it is discarded whole:
    // a rating of 5 next to a title of 7 loses the rating too.
    if (!ok) return std::nullopt;
    return meta;
}

}  // namespace

// The ordered JSON type keeps insertion order, so the sequence of assignments below is the key
// order of the output.
utils::Result<nlohmann::ordered_json> to_json(const ExifData& data) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["make"] = or_null(data.make);
    out["model"] = or_null(data.model);
    if (data.datetime_original) {
        const auto text = to_rfc3339(*data.datetime_original);
        // One unwritable date fails the whole conversion; no partial object is returned.
        if (!text) return utils::Error("datetime_original cannot be written as RFC 3339 text");
        out["datetime_original"] = *text;
    } else {
        out["datetime_original"] = nullptr;
    }
    if (data.gps) {
        out["location"] = or_null(data.gps->location);
        out["latitude"] = number_or_null(data.gps->latitude);
        out["longitude"] = number_or_null(data.gps->longitude);
    }
    out["camera"] = or_null(data.camera);
    out["focal_length"] = number_or_null(data.focal_length);
    out["f_number"] = number_or_null(data.f_number);
    out["iso"] = or_null(data.iso);
    out["description"] = or_null(data.description);
    out["exposure_time"] = or_null(data.exposure_time);
    if (data.windows) {
        const exif::WindowsMetadata& w = *data.windows;
        out["rating"] = or_null(w.rating);
        out["rating_percent"] = or_null(w.rating_percent);
        out["title"] = or_null(w.title);
        out["comment"] = or_null(w.comment);
        out["author"] = or_null(w.author);
        out["keywords"] = or_null(w.keywords);
        out["subject"] = or_null(w.subject);
        out["application_notes"] = or_null(w.application_notes);
    }
    return out;
}

utils::Result<ExifData> from_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        return utils::Error(fmt::format("invalid type: {}, expected struct ExifData", kind_of(value)));
    }
    ExifData data;
    // Pairs each key with the member it fills. The keys are tried in this order, and the first
    // wrong type is the one reported.
    for (const auto& [key, target] : {std::pair{"make", &data.make}, std::pair{"model", &data.model},
                                      std::pair{"camera", &data.camera}, std::pair{"description", &data.description},
                                      std::pair{"exposure_time", &data.exposure_time}}) {
        auto text = read_text(value, key);
        if (!text) return std::move(text).error();
        *target = std::move(*text);
    }
    for (const auto& [key, target] : {std::pair{"focal_length", &data.focal_length},
                                      std::pair{"f_number", &data.f_number}}) {
        auto number = read_number(value, key);
        if (!number) return std::move(number).error();
        *target = *number;
    }
    const Json& iso = member(value, "iso");
    if (!iso.is_null()) {
        data.iso = as_u32(iso);
        if (!data.iso) {
            // An integer that did not fit, such as -1, is reported as an invalid value; other
            // kinds, such as 1.5 or a string, as an invalid type.
            if (iso.is_number_integer()) {
                return utils::Error(fmt::format("iso: invalid value: {}, expected u32", kind_of(iso)));
            }
            return invalid_type("iso", iso, "u32");
        }
    }
    const Json& taken = member(value, "datetime_original");
    if (!taken.is_null()) {
        if (!taken.is_string()) return invalid_type("datetime_original", taken, "an RFC 3339 formatted date and time");
        data.datetime_original = parse_rfc3339(taken.get<std::string>());
        if (!data.datetime_original) {
            return utils::Error(fmt::format("datetime_original: invalid RFC 3339 text {}", taken.dump()));
        }
    }
    // These two cannot fail the read; malformed parts just stay absent.
    data.gps = read_gps(value);
    data.windows = read_windows(value);
    return data;
}

utils::Result<ExifData> from_json_text(std::string_view text) {
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    // Duplicate own keys of the top-level object are refused, as a strict field reader would.
    const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth 1 is the top-level object, so equal keys inside nested values are not counted.
        if (event == Json::parse_event_t::key && depth == 1) {
            const std::string key = parsed.get<std::string>();
            const bool own = std::find(OWN_KEYS.begin(), OWN_KEYS.end(), key) != OWN_KEYS.end();
            // insert() reports false for a key already seen; only the first repeat is remembered.
            if (own && !seen.insert(key).second && !duplicate) duplicate = key;
        }
        // Returning true keeps every element; the callback only observes and cannot itself raise
        // the error.
        return true;
    };
    Json value;
    try {
        value = Json::parse(text.begin(), text.end(), check);
    } catch (const Json::exception& error) {
        return utils::Error(error.what());
    }
    // Checked after parsing, so a syntax error is reported ahead of a duplicate, and before
    // from_json, because the parsed object holds each key once and no longer shows the repeat.
    if (duplicate) return utils::Error(fmt::format("duplicate field `{}`", *duplicate));
    return from_json(value);
}

}  // namespace tesvani::image_meta
