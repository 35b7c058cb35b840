/*
 * Builds the SQL test from the column that is always needed plus one column for each model flag
 * that is set.
 */
#include "image_task/pool/analysed.h"

#include <fmt/core.h>

namespace tesvani::image_task::pool::analysed {

std::string condition(const parallel::data_processing::Presence& presence, std::string_view table) {
    std::string out = fmt::format("{}.colors IS NOT NULL", table);
    if (presence.feature) out += fmt::format(" AND {}.features IS NOT NULL", table);
    if (presence.face) out += fmt::format(" AND {}.faces IS NOT NULL", table);
    if (presence.blur) out += fmt::format(" AND {}.quality IS NOT NULL", table);
    // The parentheses keep the condition whole when a caller joins it to other SQL.
    return "(" + out + ")";
}

std::string condition_now(std::string_view table) {
    return condition(parallel::data_processing::Presence::detect(), table);
}

}  // namespace tesvani::image_task::pool::analysed
