/*
 * Keeps the routes in a tree with one node per path segment and looks requests up in it.
 * Registration splits a path, walks or creates its nodes and stores one route per method in the
 * last of them. Layers and guards change the routes already in the tree, so they must be applied
 * after the routes they are to cover. Matching first picks a node by path alone and only then
 * looks up the method, which separates an unknown path from a known one with the wrong method.
 */
#include "server/router.h"

#include <array>
#include <cassert>
#include <map>

namespace tesvani::server {

// One place in the tree; the root stands for "/". A place has a single capture child, so templates
// that capture at the same place must agree on its name.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> capture;
    std::string capture_name;
    std::map<Method, Route> handlers;
};

namespace {

// Fixes the order of Match::allowed and, through it, which route lends its guards to a refusal.
constexpr std::array<Method, 7> METHOD_ORDER{Method::Get,   Method::Head,    Method::Post,
                                             Method::Put,   Method::Delete,  Method::Patch,
                                             Method::Options};

// The pieces are views into `path`, whose characters must outlive them. Empty pieces are kept:
// "/a/" gives "a" and "", so it differs from "/a". Both "/" and "" give no pieces, which means the
// root node.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path == "/") return out;
    if (path.front() == '/') path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Works on a segment that is already split off, so "a%2Fb" becomes "a/b" (2 * 16 + 15 = 47, the
// code of "/") and still counts as one segment. Nothing is decoded twice: "%2541" gives "%41".
std::string percent_decode_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// These members are defined here because destroying a unique_ptr<Node> needs the complete Node. A
// moved-from router has no root and must be assigned to before it is used again.
Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::on(Method method, std::string_view path, Handler handler, RouteOptions options) {
    Node* node = root_.get();
    for (auto segment : split_path(path)) {
        if (!segment.empty() && segment.front() == ':') {
            std::string name(segment.substr(1));
            if (!node->capture) {
                node->capture = std::make_unique<Node>();
                node->capture_name = name;
            }
            assert(node->capture_name == name && "one capture name per place");
            node = node->capture.get();
        } else {
            auto it = node->literals.find(segment);
            if (it == node->literals.end()) {
                it = node->literals.emplace(std::string(segment), std::make_unique<Node>()).first;
            }
            node = it->second.get();
        }
    }
    // The emplace stays outside the assert because NDEBUG removes the asserted expression. It
    // leaves an existing entry alone, so in such a build the first registration stays.
    [[maybe_unused]] bool inserted =
        node->handlers.emplace(method, Route{std::move(handler), {}, std::move(options)}).second;
    assert(inserted && "route registered twice");
    return *this;
}

namespace {

// Moves the routes of `from` into `to`, merging nodes that both have.
void merge(Router::Node& to, Router::Node& from);

}  // namespace

Router& Router::nest(std::string_view prefix, Router child) {
    Node* node = root_.get();
    for (auto segment : split_path(prefix)) {
        auto it = node->literals.find(segment);
        if (it == node->literals.end()) {
            it = node->literals.emplace(std::string(segment), std::make_unique<Node>()).first;
        }
        node = it->second.get();
    }
    merge(*node, *child.root_);
    return *this;
}

namespace {

void merge(Router::Node& to, Router::Node& from) {
    for (auto& [method, handler] : from.handlers) {
        [[maybe_unused]] bool inserted = to.handlers.emplace(method, std::move(handler)).second;
        assert(inserted && "route registered twice");
    }
    for (auto& [name, child] : from.literals) {
        auto it = to.literals.find(name);
        if (it == to.literals.end()) {
            // A subtree that only `from` has is relinked whole, with the layers and guards its
            // routes already carry.
            to.literals.emplace(name, std::move(child));
        } else {
            merge(*it->second, *child);
        }
    }
    if (from.capture) {
        if (!to.capture) {
            to.capture = std::move(from.capture);
            to.capture_name = from.capture_name;
        } else {
            assert(to.capture_name == from.capture_name && "one capture name per place");
            merge(*to.capture, *from.capture);
        }
    }
}

template <typename F>
void for_each_route(Router::Node& node, const F& f) {
    for (auto& [method, route] : node.handlers) f(route);
    for (auto& [name, child] : node.literals) for_each_route(*child, f);
    if (node.capture) for_each_route(*node.capture, f);
}

// Depth-first search; a literal segment is tried before the capture at the same place.
const Router::Node* find(const Router::Node& node, const std::vector<std::string_view>& segments,
                         std::size_t index,
                         std::vector<std::pair<const std::string*, std::string_view>>& captures) {
    if (index == segments.size()) return node.handlers.empty() ? nullptr : &node;
    auto decoded = percent_decode_segment(segments[index]);
    if (auto it = node.literals.find(decoded); it != node.literals.end()) {
        // A literal that leads nowhere is not final before the last segment. With "/count/all" and
        // "/:id/image", the path "/count/image" fails below "count", then matches with id =
        // "count". Each level pops its own capture on failure, so the next try starts clean.
        if (auto* found = find(*it->second, segments, index + 1, captures)) return found;
        // A last segment that names a group of routes ("/items" of "/items/color") names no
        // route: it is not taken for a capture's value.
        if (index + 1 == segments.size()) return nullptr;
    }
    if (node.capture && !segments[index].empty()) {
        captures.emplace_back(&node.capture_name, segments[index]);
        if (auto* found = find(*node.capture, segments, index + 1, captures)) return found;
        captures.pop_back();
    }
    return nullptr;
}

}  // namespace

Router& Router::resource(Resource r) {
    auto add = [this](Method method, std::string_view path, Handler& handler) {
        if (handler) on(method, path, std::move(handler));
    };
    add(Method::Get, "/", r.list);
    add(Method::Post, "/", r.create);
    add(Method::Delete, "/", r.clean);
    add(Method::Get, "/:id", r.find_one);
    add(Method::Put, "/:id", r.update);
    add(Method::Delete, "/:id", r.remove);
    add(Method::Patch, "/:id", r.disable);
    add(Method::Head, "/:id", r.restore);
    // Shares its place with "/:id", where find tries literals first, so GET /count comes here;
    // without this route "count" would be taken as an id.
    add(Method::Get, "/count", r.count);
    return *this;
}

Router& Router::layer(const Layer& layer) {
    for_each_route(*root_, [&layer](Route& route) {
        // Each route gets its own copy of `layer`, since the caller's object may be gone when a
        // request comes. A later layer wraps the earlier ones: layer(A) then layer(B) runs B, A,
        // handler.
        route.handler = [layer, inner = std::move(route.handler)](Request& request) {
            return layer(request, inner);
        };
    });
    return *this;
}

Router& Router::guard(const Guard& guard) {
    for_each_route(*root_, [&guard](Route& route) { route.guards.push_back(guard); });
    return *this;
}

Match Router::match(Method method, std::string_view path,
                    std::map<std::string, std::string, std::less<>>& params) const {
    Match out;
    if (path.empty() || path.front() != '/') return out;
    auto segments = split_path(path);
    std::vector<std::pair<const std::string*, std::string_view>> captures;
    const Node* node = find(*root_, segments, 0, captures);
    if (node == nullptr) return out;
    auto it = node->handlers.find(method);
    if (it == node->handlers.end()) {
        out.kind = Match::Kind::MethodNotAllowed;
        for (auto m : METHOD_ORDER) {
            auto route = node->handlers.find(m);
            if (route == node->handlers.end()) continue;
            out.allowed.push_back(m);
            if (out.guards == nullptr) out.guards = &route->second.guards;
        }
        return out;
    }
    // Reached only when the method exists too, so `params` is untouched on other outcomes.
    // Captures run from the root down: if two share a name, the deeper value stays.
    for (const auto& [name, raw] : captures) params[*name] = percent_decode_segment(raw);
    out.kind = Match::Kind::Found;
    out.route = &it->second;
    out.handler = &it->second.handler;
    return out;
}

}  // namespace tesvani::server
