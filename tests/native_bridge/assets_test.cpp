#include "native_bridge/assets.h"

#include <gtest/gtest.h>

using namespace tesvani;

TEST(NativeBridgeAssets, PathsResolveToThePages) {
    auto index = native_bridge::assets::resolve("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->mime, "text/html");
    EXPECT_NE(index->bytes.find("<html"), std::string_view::npos);
    for (const char* path : {"", "/", "/home", "/search/ids", "/%69ndex.html"}) {
        SCOPED_TRACE(path);
        auto page = native_bridge::assets::resolve(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->bytes.data(), index->bytes.data());
        EXPECT_EQ(page->mime, "text/html");
    }
    auto icon = native_bridge::assets::tray_icon();
    EXPECT_EQ(icon.substr(0, 8), "\x89PNG\r\n\x1a\n");
}
