#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// JSON text written straight into a reply, byte for byte what `dump(-1, ' ', false, replace)`
// of the same values writes, without building the values first.
namespace tesvani::utils::json_text {

//! `text` as a JSON string; bytes that are not UTF-8 become U+FFFD.
void append_string(std::string& out, std::string_view text);

//! A whole number.
void append_integer(std::string& out, std::int64_t value);

//! A double in the shortest form that reads back the same ("null" when not finite).
void append_double(std::string& out, double value);

//! A value built by the JSON library.
void append_value(std::string& out, const nlohmann::ordered_json& value);

//! Stored JSON text as the document it holds; text that is not JSON, or nests too deep to be
//! walked, as a JSON string. Long texts are remembered, since a page shows the same rows again.
void append_stored(std::string& out, std::string_view stored);

//! Forgets the remembered texts (for tests).
void reset_stored_memo();

}  // namespace tesvani::utils::json_text
