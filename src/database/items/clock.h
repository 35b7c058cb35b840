#pragma once

#include <string>

namespace tesvani::database::items {

//! The current UTC time as RFC 3339 text ("2024-05-01T10:20:30.5Z"; no fraction when whole).
std::string now_text();

}  // namespace tesvani::database::items
