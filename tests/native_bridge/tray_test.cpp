/*
 * Checks that the tray menu keeps its three ids and their order in each locale tried, while the
 * labels switch between Chinese and English.
 */
#include "native_bridge/tray.h"

#include <gtest/gtest.h>

using namespace tesvani;

TEST(NativeBridgeTray, LabelsFollowTheLocale) {
    struct Case {
        const char* locale;
        const char* hide;
        const char* show;
        const char* quit;
    };
    // The match is case-sensitive: "ZH-CN" gets the English labels, while bare "zh" and "zh-TW"
    // share the "zh-CN" ones.
    const Case cases[] = {{"zh-CN", "隐藏", "显示", "退出"}, {"zh-TW", "隐藏", "显示", "退出"},
                          {"zh", "隐藏", "显示", "退出"},    {"en-GB", "Hide", "Show", "Quit"},
                          {"en-US", "Hide", "Show", "Quit"}, {"ZH-CN", "Hide", "Show", "Quit"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        auto items = native_bridge::tray::menu_items(c.locale);
        EXPECT_EQ(items[0].id, "hide");
        EXPECT_EQ(items[1].id, "show");
        EXPECT_EQ(items[2].id, "quit");
        EXPECT_EQ(items[0].label, c.hide);
        EXPECT_EQ(items[1].label, c.show);
        EXPECT_EQ(items[2].label, c.quit);
    }
}
