#include "database/items/id_lists.h"

#include <algorithm>

namespace tesvani::database::items::id_lists {

std::string placeholders(std::size_t count) {
    std::string out = "(";
    out.reserve(count * 3 + 2);
    for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
    out += ')';
    return out;
}

std::vector<std::int32_t> distinct(std::vector<std::int32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

utils::Result<void> for_each_chunk(
    std::span<const std::int32_t> ids,
    const std::function<utils::Result<void>(const std::string& in_list, const Params& params)>&
        visit) {
    for (std::size_t start = 0; start < ids.size(); start += CHUNK) {
        const auto part = ids.subspan(start, std::min(CHUNK, ids.size() - start));
        const Params params(part.begin(), part.end());
        if (auto done = visit(placeholders(part.size()), params); !done) return done;
    }
    return utils::ok();
}

}  // namespace tesvani::database::items::id_lists
