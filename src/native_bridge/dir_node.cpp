/*
 * Turns a folder tree into JSON by recursion, with one template serving both JSON kinds: the
 * ordered kind keeps the insertion order below, the plain kind sorts its keys.
 */
#include "native_bridge/dir_node.h"

#include <nlohmann/json.hpp>

namespace tesvani::native_bridge {
namespace {

template <typename Json>
void write_node(Json& out, const DirNode& node) {
    out = Json::object();
    out["id"] = node.id;
    out["level"] = node.level;
    out["path"] = node.path;
    out["name"] = node.name;
    auto children = Json::array();
    for (const auto& child : node.children) {
        Json c;
        write_node(c, child);
        children.push_back(std::move(c));
    }
    // Set even for a leaf, which gets an empty array.
    out["children"] = std::move(children);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const DirNode& node) { write_node(out, node); }
void to_json(nlohmann::json& out, const DirNode& node) { write_node(out, node); }

}  // namespace tesvani::native_bridge
