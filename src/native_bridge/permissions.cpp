/*
 * Decides which commands a window or webview may call, from a table fixed in the program. The
 * command groups are expanded into manifests of named permissions, a short list of permission
 * references is resolved against these, and the result is a map from command key to grants that
 * `is_allowed` consults. Both maps are built on first use and only read afterwards, so concurrent
 * calls need no lock of their own. A command without an entry in the final map is refused.
 */
#include "native_bridge/permissions.h"

#include <stdexcept>
#include <utility>

namespace tesvani::native_bridge::permissions {
namespace {

struct Group {
    std::string_view name;  // namespace
    bool builtin;
    std::vector<std::string_view> commands;
    std::vector<std::string_view> defaults;  // allowed by the default set; empty means all
    // Chooses the source of the default set: the whole `commands` list when true, `defaults` when
    // false.
    bool all_default;
};

// Adding a command here only creates its allow and deny permissions. It becomes callable when a
// reference in `allowed` reaches it, directly or through a default set.
const std::vector<Group>& groups() {
    static const std::vector<Group> list = {
        {"app", true,
         {"version", "name", "framework_version", "identifier", "app_show", "app_hide", "default_window_icon",
          "fetch_data_store_identifiers", "remove_data_store", "set_app_theme"},
         {"version", "name", "framework_version", "identifier"}, false},
        {"event", true, {"emit", "emit_to", "listen", "unlisten"}, {}, true},
        {"image", true, {"from_bytes", "from_path", "new", "rgba", "size"}, {}, true},
        {"menu", true,
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
          "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
         {}, true},
        {"path", true, {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, {}, true},
        {"resources", true, {"close"}, {}, true},
        {"tray", true,
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {}, true},
        {"webview", true,
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size", "create_webview",
          "create_webview_window", "webview_close", "webview_show", "webview_hide", "set_webview_position",
          "set_webview_size", "set_webview_zoom", "set_webview_focus", "reparent", "print",
          "set_webview_background_color", "clear_all_browsing_data"},
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}, false},
        {"window", true,
         {// the default set
          "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
          "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
          "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
          "title",
          // granted one by one
          "set_title", "start_dragging",
          // never granted
          "close", "hide", "show", "maximize", "minimize", "unmaximize", "unminimize", "toggle_maximize", "create",
          "destroy", "center", "set_size", "set_position", "set_min_size", "set_max_size", "set_size_constraints",
          "set_resizable", "set_maximizable", "set_minimizable", "set_closable", "set_decorations", "set_shadow",
          "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected",
          "set_fullscreen", "set_focus", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible",
          "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events", "set_icon", "set_progress_bar",
          "set_badge_count", "set_badge_label", "set_overlay_icon", "set_effects", "set_enabled", "set_theme",
          "set_title_bar_style", "set_background_color", "request_user_attention", "start_resize_dragging"},
         {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
          "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
          "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
          "title"},
         false},
        {"dialog", false, {"ask", "confirm", "message", "save", "open"}, {}, true},
        {"log", false, {"log"}, {}, true},
        {"process", false, {"exit", "restart"}, {}, true},
        {"updater", false, {"check", "download", "install", "download_and_install"}, {}, true},
    };
    return list;
}

// Permission names use hyphens where commands use underscores: "set_title" becomes "set-title", as
// in "allow-set-title".
std::string hyphenated(std::string_view command) {
    std::string out(command);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

// Built-in groups get a prefix here that `grant` removes again: "window" becomes "core:window",
// while "dialog" stays as it is.
std::string namespace_of(const Group& group) {
    return group.builtin ? "core:" + std::string(group.name) : std::string(group.name);
}

// Expands a permission reference ("core:window:default", "dialog:allow-open") into the commands
// it allows, under their keys.
void grant(const std::map<std::string, Manifest>& all, std::string_view reference,
           std::map<std::string, std::vector<Grant>>& out) {
    // Splits at the last colon, because the namespace may contain one itself:
    // "core:window:default" gives "core:window" and "default", and "core:default" gives "core" and
    // "default".
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) throw std::logic_error("bad permission reference");
    std::string space(reference.substr(0, colon));
    std::string name(reference.substr(colon + 1));
    auto manifest = all.find(space);
    if (manifest == all.end()) throw std::logic_error("unknown permission namespace " + space);
    // A default set is resolved by recursion. "core:default" leads to members such as
    // "core:window:default", and that one to "core:window:allow-title", which names a single
    // permission and ends the descent.
    if (name == "default") {
        for (const auto& member : manifest->second.default_set) {
            // Only the "core" set lists whole identifiers; every other set lists names.
            grant(all, member.find(':') != std::string::npos ? member : space + ":" + member, out);
        }
        return;
    }
    auto permission = manifest->second.permissions.find(name);
    if (permission == manifest->second.permissions.end()) throw std::logic_error("unknown permission " + name);
    // Command keys carry the bare group name, so "core:window" is cut to "window" before the key
    // is made.
    std::string group = space.rfind("core:", 0) == 0 ? space.substr(5) : space;
    // Only the allow list is read, so a reference to a "deny-" permission would add nothing and
    // would not take back a grant made elsewhere.
    for (const auto& command : permission->second.allow) {
        auto& grants = out[command_key(group, command)];
        // A command reached through several references keeps a single grant.
        if (grants.empty()) grants.push_back(Grant{});
    }
}

}  // namespace

// The key keeps the command's underscores, unlike the permission name: "allow-set-title" in
// "core:window" ends up as "plugin:window|set_title". Callers of `is_allowed` must pass keys of
// exactly this form.
std::string command_key(std::string_view group, std::string_view command) {
    return "plugin:" + std::string(group) + "|" + std::string(command);
}

const std::map<std::string, Manifest>& manifests() {
    static const std::map<std::string, Manifest> all = [] {
        std::map<std::string, Manifest> out;
        Manifest& core = out["core"];
        // "core" holds no permissions of its own, only references to the default sets of the
        // built-in groups. A new built-in group must be named here too if "core:default" is to
        // cover it.
        for (std::string_view name : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
            core.default_set.push_back("core:" + std::string(name) + ":default");
        }
        for (const auto& group : groups()) {
            Manifest& manifest = out[namespace_of(group)];
            for (auto command : group.commands) {
                std::string allow = "allow-" + hyphenated(command);
                std::string deny = "deny-" + hyphenated(command);
                manifest.permissions[allow] = {allow, {std::string(command)}, {}};
                manifest.permissions[deny] = {deny, {}, {std::string(command)}};
            }
            // For "app" this takes the 4 entries of `defaults` out of 10 commands; for "dialog" it
            // takes all 5 commands.
            const auto& members = group.all_default ? group.commands : group.defaults;
            for (auto command : members) manifest.default_set.push_back("allow-" + hyphenated(command));
        }
        return out;
    }();
    return all;
}

// Resolves the references once, on the first call. A reference with an unknown namespace or name
// throws `std::logic_error` out of that call, and because the static is then still uninitialised,
// the next call tries again.
const std::map<std::string, std::vector<Grant>>& allowed() {
    static const std::map<std::string, std::vector<Grant>> table = [] {
        std::map<std::string, std::vector<Grant>> out;
        // "dialog" is granted by single commands rather than by its default set, so
        // "plugin:dialog|open" and "plugin:dialog|save" get entries while "plugin:dialog|ask" gets
        // none. The two "core:window" lines add commands that the window default set leaves out.
        for (std::string_view reference :
             {"core:default", "core:window:allow-set-title", "core:window:allow-start-dragging", "dialog:allow-open",
              "dialog:allow-save", "log:default", "process:default", "updater:default"}) {
            grant(manifests(), reference, out);
        }
        return out;
    }();
    return table;
}

// Matches the whole label, with "*" standing for any run of characters, even an empty one, and "?"
// for exactly one. For "ma*n" and "main", the star first tries to cover nothing and fails on "n"
// against "in", then covers "i" and succeeds. Each star retries the rest of the pattern at every
// position, so patterns should stay short.
bool matches(std::string_view pattern, std::string_view label) {
    if (pattern.empty()) return label.empty();
    if (pattern.front() == '*') {
        // The bound includes `label.size()`, so that a star can take the whole rest; without it
        // "*" would not match an empty label.
        for (std::size_t skip = 0; skip <= label.size(); ++skip) {
            if (matches(pattern.substr(1), label.substr(skip))) return true;
        }
        return false;
    }
    if (label.empty()) return false;
    if (pattern.front() != '?' && pattern.front() != label.front()) return false;
    return matches(pattern.substr(1), label.substr(1));
}

bool is_allowed(std::string_view key, std::string_view window, std::string_view webview, bool local) {
    auto found = allowed().find(std::string(key));
    if (found == allowed().end()) return false;
    for (const auto& grant : found->second) {
        // A grant marked local counts only for local callers; the search goes on, as another grant
        // for the same key may still fit.
        if (grant.local && !local) continue;
        // One fitting pattern is enough, from either the window list or the webview list. A grant
        // with both lists empty matches nothing.
        for (const auto& pattern : grant.windows) {
            if (matches(pattern, window)) return true;
        }
        for (const auto& pattern : grant.webviews) {
            if (matches(pattern, webview)) return true;
        }
    }
    return false;
}

}  // namespace tesvani::native_bridge::permissions
