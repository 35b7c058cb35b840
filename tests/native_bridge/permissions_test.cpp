/*
 * Checks the permission data and the decisions drawn from it. The manifests list the permissions
 * and default set of each group, the allowed table maps a command key to the windows granted it,
 * and is_allowed answers for a key, window, webview and origin. The expected numbers are exact, so
 * adding or removing a permission or grant means updating them here.
 */
#include "native_bridge/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tesvani::native_bridge;

TEST(NativeBridgePermissions, ManifestsHoldEveryGroupWithAllowAndDenyPerCommand) {
    const auto& all = permissions::manifests();
    EXPECT_EQ(all.size(), 14u);
    std::size_t count = 0;
    for (const auto& [space, manifest] : all) {
        count += manifest.permissions.size();
        for (const auto& [name, permission] : manifest.permissions) {
            // A permission names exactly one command, either to allow or to deny it, so the two
            // sizes add up to one.
            EXPECT_EQ(permission.allow.size() + permission.deny.size(), 1u) << space << ":" << name;
        }
    }
    // Equals the sum of the permissions column in the cases below.
    EXPECT_EQ(count, 328u);
    struct Case {
        const char* space;
        std::size_t permissions;
        std::size_t defaults;
    };
    // Each case gives the group, its number of permissions and the size of its default set. The
    // core group has no permissions of its own; its nine defaults include names of other groups'
    // sets, such as core:path:default.
    for (const auto& c : std::vector<Case>{{"core", 0, 9},        {"core:app", 20, 4},     {"core:event", 8, 4},
                                           {"core:image", 10, 5}, {"core:menu", 44, 22},   {"core:path", 16, 8},
                                           {"core:resources", 2, 1}, {"core:tray", 22, 11}, {"core:webview", 34, 4},
                                           {"core:window", 148, 26}, {"dialog", 10, 5},     {"log", 2, 1},
                                           {"process", 4, 2},     {"updater", 8, 4}}) {
        SCOPED_TRACE(c.space);
        ASSERT_TRUE(all.count(c.space));
        EXPECT_EQ(all.at(c.space).permissions.size(), c.permissions);
        EXPECT_EQ(all.at(c.space).default_set.size(), c.defaults);
    }
    EXPECT_EQ(all.at("core").default_set.front(), "core:path:default");
    EXPECT_EQ(all.at("core:window").permissions.at("allow-set-title").allow, std::vector<std::string>{"set_title"});
}

TEST(NativeBridgePermissions, AllowedTableHoldsTheMainWindowsGrants) {
    const auto& table = permissions::allowed();
    EXPECT_EQ(table.size(), 96u);
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](auto& a, auto& b) { return a.first < b.first; }));
    for (const auto& [key, grants] : table) {
        // Stops the test before grants[0] is read from an empty list, and fixes one grant per key.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_TRUE(grants[0].local);
    }
    std::map<std::string, int> per_group;
    // Cuts the group out of the key: 7 is the length of the prefix plugin: and the bar ends the
    // name. In plugin:window|set_title the bar is at 13, so six characters remain, window.
    for (const auto& [key, grants] : table) per_group[key.substr(7, key.find('|') - 7)]++;
    // The counts add up to the 96 keys above. They need not equal the default sets: dialog has 2
    // keys against 5 defaults, and window 28 against 26.
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 4}, {"dialog", 2}, {"event", 4}, {"image", 5}, {"log", 1},
                                                     {"menu", 22}, {"path", 8}, {"process", 2}, {"resources", 1},
                                                     {"tray", 11}, {"updater", 4}, {"webview", 4}, {"window", 28}}));
}

TEST(NativeBridgePermissions, CallsAreCheckedByKeyWindowAndOrigin) {
    struct Case {
        const char* key;
        const char* window;
        bool local;
        bool allowed;
    };
    // The same set_title key is refused for another window and for a page that is not local, so
    // all three conditions must hold. A key without a grant is refused even for the main window,
    // as are a bare name and an empty key.
    for (const auto& c : std::vector<Case>{
             {"plugin:window|set_title", "main", true, true},
             {"plugin:window|set_title", "other", true, false},
             {"plugin:window|set_title", "main", false, false},
             {"plugin:window|start_dragging", "main", true, true},
             {"plugin:dialog|open", "main", true, true},
             {"plugin:dialog|save", "main", true, true},
             {"plugin:dialog|ask", "main", true, false},
             {"plugin:dialog|confirm", "main", true, false},
             {"plugin:dialog|message", "main", true, false},
             {"plugin:window|close", "main", true, false},
             {"plugin:window|hide", "main", true, false},
             {"plugin:webview|create_webview", "main", true, false},
             {"plugin:app|set_app_theme", "main", true, false},
             {"plugin:event|listen", "main", true, true},
             {"plugin:process|restart", "main", true, true},
             {"plugin:updater|download_and_install", "main", true, true},
             {"host", "main", true, false},
             {"", "main", true, false},
         }) {
        // The webview label is left empty throughout, so the allowed cases pass on the window
        // label alone.
        EXPECT_EQ(permissions::is_allowed(c.key, c.window, "", c.local), c.allowed) << c.key << " " << c.window << " " << c.local;
    }
}

TEST(NativeBridgePermissions, WindowPatternsMatchWithWildcards) {
    EXPECT_TRUE(permissions::matches("main", "main"));
    // Without wildcards the whole label must match; neither a longer nor a shorter one will do.
    EXPECT_FALSE(permissions::matches("main", "main2"));
    EXPECT_FALSE(permissions::matches("main", "mai"));
    EXPECT_TRUE(permissions::matches("m*", "main"));
    // A star also matches no characters at all, whereas a question mark stands for exactly one, so
    // ma?n accepts main but not man.
    EXPECT_TRUE(permissions::matches("*", ""));
    EXPECT_TRUE(permissions::matches("ma?n", "main"));
    EXPECT_FALSE(permissions::matches("ma?n", "man"));
}
