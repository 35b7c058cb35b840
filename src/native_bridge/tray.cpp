/*
 * Supplies the tray menu's three entries and the locale text that picks their language; the ids
 * are the same in both languages, only labels differ.
 */
#include "native_bridge/tray.h"

#include "config/config.h"

namespace tesvani::native_bridge::tray {

std::array<Item, 3> menu_items(std::string_view locale) {
    if (locale.find("zh") != std::string_view::npos) {
        return {Item{"hide", "隐藏"}, Item{"show", "显示"}, Item{"quit", "退出"}};
    }
    return {Item{"hide", "Hide"}, Item{"show", "Show"}, Item{"quit", "Quit"}};
}

std::string locale() { return config::system_locale().value_or("en-US"); }

}  // namespace tesvani::native_bridge::tray
