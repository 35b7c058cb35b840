#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tesvani::rgeo::record {

//! The kind of a place, stored as 0 to 9.
enum class Kind : std::uint8_t {
    Place = 0,
    Locality = 1,
    Island = 2,
    Area = 3,
    Region = 4,
    Water = 5,
    Landmark = 6,
    Road = 7,
    Other = 8,
    Unknown = 9,
};

//! One row of the place table.
struct Place {
    std::uint16_t country_id = 0;  // ISO 3166-1 numeric
    std::string name;
    std::optional<std::string> name_zh;
    float latitude = 0.0f;
    float longitude = 0.0f;
    //! Administrative codes of the containing areas, top level first, joined by ".".
    std::optional<std::string> parent_codes;
    Kind kind = Kind::Place;
};

//! One row of the country table.
struct Country {
    std::string name;  // English short name
    std::string alpha2;
    std::string name_zh;
};

//! The place found for a position, with its chain of areas written top-down.
struct Location {
    std::string country;  // the country's Chinese name
    std::string name;
    std::optional<std::string> name_zh;
    std::string path;     // names joined by ", "
    std::string path_zh;  // Chinese names (or names) joined by ", "
    float latitude = 0.0f;
    float longitude = 0.0f;
    std::uint16_t country_id = 0;
    Kind kind = Kind::Unknown;

    //! The Chinese path when it is not empty, else the path.
    const std::string& full_name() const { return path_zh.empty() ? path : path_zh; }
    //! A location of one place: its name as path, its Chinese name (or name) as Chinese path.
    static Location from_place(const Place& place);
};

}  // namespace tesvani::rgeo::record
