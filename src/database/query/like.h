#pragma once

#include <string>
#include <string_view>

namespace tesvani::database::query {

//! `text` for a LIKE pattern with ESCAPE '\': "\", "%" and "_" match only themselves.
std::string like_literal(std::string_view text);

}  // namespace tesvani::database::query
