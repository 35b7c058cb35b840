#pragma once

#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

// JSON reading that notices what the ordinary reader lets pass silently: repeated keys, and
// nesting deep enough to exhaust the stack of the recursive walks (writing, comparing,
// converting) that follow a parse.
namespace tesvani::utils::json {

//! The deepest nesting of arrays and objects accepted from outside input.
constexpr std::size_t MAX_DEPTH = 128;

//! Fails when arrays and objects in `text` nest deeper than `limit`. A scan of the text
//! without building anything, so it is safe to run before any parse.
Result<void> check_depth(std::string_view text, std::size_t limit = MAX_DEPTH);

//! Parses `text` as one JSON document; a key repeated within any object, or nesting deeper
//! than MAX_DEPTH, is an error.
Result<nlohmann::json> parse_strict(std::string_view text);

//! Parses `text` like the ordinary reader (a repeated key keeps its last value) and adds the
//! keys repeated in the top-level object to `repeated_top_level_keys`. Nesting deeper than
//! MAX_DEPTH is an error.
Result<nlohmann::json> parse_noting_repeats(std::string_view text,
                                            std::set<std::string>& repeated_top_level_keys);

}  // namespace tesvani::utils::json
