#pragma once

#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Path templates of file jobs: "{year}/{album}/{file_stem}.{ext}" expanded for one image.
namespace tesvani::native::task::path_template {

//! The fallback texts of a request, read from its top-level JSON keys of the same names.
struct DefaultPlaceholder {
    std::optional<std::string> unknown;
    std::optional<std::string> album;
    std::optional<std::string> location;
    std::optional<std::string> person;
    std::optional<std::string> camera;
    std::optional<std::string> tag;

    //! The text standing in for a missing file name: `unknown` trimmed, else "unknown".
    std::string unkown() const;
    //! The joined default of one placeholder: "value_default" for plain letters, else
    //! "valuedefault"; empty when the value is blank.
    static std::string unkown_value(std::string_view value, std::string_view fallback);
};

//! Reads the six keys from a request object; none when one holds something other than a
//! string or null. Other keys are left to the request.
std::optional<DefaultPlaceholder> read_default_placeholder(const nlohmann::json& request);
//! The same from the request body text; a repeated key also gives none.
std::optional<DefaultPlaceholder> read_default_placeholder(std::string_view request_body);

//! A date and time as stored, without conversion to another zone.
struct DateTime {
    int year = 0;
    unsigned month = 1;
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    std::uint32_t nanosecond = 0;
};

//! A template together with the values of one image.
struct Template {
    std::string format;
    std::optional<std::vector<std::string>> album;
    std::optional<std::string> location;
    std::optional<std::vector<std::string>> person;
    std::optional<std::string> camera;
    std::optional<std::vector<std::string>> tag;
    std::optional<DateTime> date_time;

    //! The generated paths for the image at `image_path` ("/" separators, each once, in order of
    //! generation: albums slowest, tags fastest).
    std::vector<std::string> paths(const std::filesystem::path& image_path,
                                   const std::optional<DefaultPlaceholder>& defaults) const;
};

//! The stem and extension of the path's file name (".bashrc" has only an extension).
std::pair<std::optional<std::string>, std::optional<std::string>> file_stem_ext(
    const std::filesystem::path& path);

//! Lexical clean-up: "." and empty components dropped, ".." removes its predecessor (dropped
//! after the root, kept at the start); "." when nothing is left. Written with "/".
std::string clean_path(std::string_view path);

}  // namespace tesvani::native::task::path_template
