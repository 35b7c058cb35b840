#pragma once

#include <cstdint>
#include <vector>

namespace tesvani::database::query {

//! A request body of record ids, {"id": [...]}; `id` is required.
struct IdentifiersBody {
    std::vector<std::int32_t> id;
};

}  // namespace tesvani::database::query
