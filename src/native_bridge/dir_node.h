#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tesvani::native_bridge {

//! One node of a folder tree sent to the web interface.
struct DirNode {
    std::int32_t id = 0;
    std::int32_t level = 0;
    std::string path;
    std::string name;
    std::vector<DirNode> children;

    bool operator==(const DirNode&) const = default;
};

//! JSON object with the keys "id", "level", "path", "name", "children" in this order.
void to_json(nlohmann::ordered_json& out, const DirNode& node);
void to_json(nlohmann::json& out, const DirNode& node);

}  // namespace tesvani::native_bridge
