#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Which shell commands the page may call: the permission manifests of the command groups and the
// main window's allowed-command table resolved from them. Fixed at build time.
namespace tesvani::native_bridge::permissions {

struct Permission {
    std::string identifier;            //!< "allow-set-title", "deny-close", ...
    std::vector<std::string> allow;    //!< commands it allows (one or none)
    std::vector<std::string> deny;     //!< commands it denies (one or none)
};

struct Manifest {
    std::vector<std::string> default_set;     //!< members, in order
    std::map<std::string, Permission> permissions;
};

//! A grant of one command: only pages the shell serves itself, only windows matching a pattern.
struct Grant {
    bool local = true;
    std::vector<std::string> windows{"main"};
    std::vector<std::string> webviews;
};

//! Manifests by namespace ("core", "core:window", "dialog", ...).
const std::map<std::string, Manifest>& manifests();

//! The main window's allowed commands by key ("plugin:<group>|<command>"), in byte order.
const std::map<std::string, std::vector<Grant>>& allowed();

//! "plugin:" + group + "|" + command.
std::string command_key(std::string_view group, std::string_view command);

//! Matches a window label against a pattern with "*" (any run) and "?" (one character).
bool matches(std::string_view pattern, std::string_view label);

//! Whether a page may call `key`: the table has it and a grant matches the page's origin
//! (`local`: served by the shell itself) and the calling window or webview label.
bool is_allowed(std::string_view key, std::string_view window, std::string_view webview, bool local);

}  // namespace tesvani::native_bridge::permissions
