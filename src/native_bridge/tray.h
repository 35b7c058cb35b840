#pragma once

#include <array>
#include <string>
#include <string_view>

// The tray menu, apart from the toolkit so that its rules can be checked on their own.
namespace tesvani::native_bridge::tray {

struct Item {
    std::string_view id;
    std::string_view label;
};

//! The menu items `hide`, `show`, `quit`, labelled in Chinese when `locale` contains "zh".
std::array<Item, 3> menu_items(std::string_view locale);

//! The user's locale text for the labels, "en-US" when it cannot be determined.
std::string locale();

}  // namespace tesvani::native_bridge::tray
