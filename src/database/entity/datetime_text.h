#pragma once

#include "database/entity/datetime.h"

#include <string>

namespace tesvani::database::entity {

//! Appends `value.to_rfc3339()` to `out`, without a string of its own.
void append_rfc3339(std::string& out, const DateTime& value);

}  // namespace tesvani::database::entity
