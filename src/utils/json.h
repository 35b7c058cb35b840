#pragma once

#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <set>
#include <string>
#include <string_view>

// JSON reading that notices what the ordinary reader lets pass silently: repeated keys.
namespace tesvani::utils::json {

//! Parses `text` as one JSON document; a key repeated within any object is an error.
Result<nlohmann::json> parse_strict(std::string_view text);

//! Parses `text` like the ordinary reader (a repeated key keeps its last value) and adds the
//! keys repeated in the top-level object to `repeated_top_level_keys`.
Result<nlohmann::json> parse_noting_repeats(std::string_view text,
                                            std::set<std::string>& repeated_top_level_keys);

}  // namespace tesvani::utils::json
