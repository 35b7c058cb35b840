#include "utils/dir/walker.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tesvani::utils::dir::walker {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(UtilsDirWalker, PrepareExtensions) {
    struct Case {
        const char* name;
        std::vector<std::string> input;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"split, trim, strip stars, lower, dedupe", {"JPG, *png,,jpeg", "jpg"}, {"jpeg", "jpg", "png"}},
        {"dot after stars is kept", {"*.webp"}, {".webp"}},
        {"unicode spaces trimmed", {"\u3000HEIC\u00A0, \tgif \n"}, {"gif", "heic"}},
        {"only empties", {"", " , ,*"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorted(prepare_extensions(c.input)), c.expected);
    }
}

}  // namespace
}  // namespace tesvani::utils::dir::walker
