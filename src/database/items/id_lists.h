#pragma once

#include "database/value.h"
#include "utils/error.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Lists of ids in SQL IN lists. A list may hold more ids than one statement may bind, so it is
// bound in chunks; callers run the chunks in one transaction so that they see one state.
namespace tesvani::database::items::id_lists {

//! Ids bound per statement; far below SQLite's limit on bound values.
inline constexpr std::size_t CHUNK = 10000;

//! "(?, ?, …)" with `count` marks (count > 0).
std::string placeholders(std::size_t count);

//! The ids sorted, each once.
std::vector<std::int32_t> distinct(std::vector<std::int32_t> ids);

//! Calls `visit` with each run of at most CHUNK ids, their IN list ("(?, …)") and their bound
//! values, in order; the first failure stops the walk and is returned.
utils::Result<void> for_each_chunk(
    std::span<const std::int32_t> ids,
    const std::function<utils::Result<void>(const std::string& in_list, const Params& params)>&
        visit);

}  // namespace tesvani::database::items::id_lists
