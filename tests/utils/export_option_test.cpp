/*
 * Tests how export options are read out of a JSON request that may also hold other members. Absent
 * or null members stay empty, and one bad member among the five options makes the whole result
 * empty.
 */
#include "utils/export_option.h"

#include <gtest/gtest.h>

namespace tesvani::utils::export_ {
namespace {

TEST(UtilsExportOption, ReadsFromTheRequestObject) {
    auto none_given = read_export_option(std::string_view(R"({"ids": [1, 2]})"));
    ASSERT_TRUE(none_given);
    // A request without options still succeeds, so the caller can tell "nothing asked" from "badly
    // asked".
    EXPECT_FALSE(none_given->format || none_given->quality || none_given->size || none_given->mode ||
                 none_given->ignore_small);

    auto full = read_export_option(std::string_view(
        R"({"ids": [1], "size": {"width": 800, "height": 600}, "mode": "cover", "quality": 90,
            "format": "webp", "ignore_small": true})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size, (ExportSize{800, 600}));
    // Pins the number behind "cover", since a mode may also be sent as a number, as the next
    // request does.
    EXPECT_EQ(static_cast<int>(*full->mode), 1);
    EXPECT_EQ(full->quality, 90);
    EXPECT_EQ(full->format, "webp");
    EXPECT_EQ(full->ignore_small, true);

    // Size is accepted as a width and height pair in an array too, in that order.
    auto array = read_export_option(std::string_view(R"({"size": [640, 480], "mode": 0})"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->size, (ExportSize{640, 480}));
    EXPECT_EQ(array->mode, ExportMode::None);

    auto nulls = read_export_option(std::string_view(R"({"ignore_small": null, "format": null})"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->ignore_small || nulls->format);
}

TEST(UtilsExportOption, AnyBadMemberMeansNotGiven) {
    // Each text has one fault: an unknown name, a value out of range, a wrong type, a fraction,
    // half a size or a repeated option.
    const char* cases[] = {
        R"({"mode": "stretch"})",       R"({"quality": 300})",
        R"({"quality": "80"})",         R"({"quality": -1})",
        R"({"quality": 1.5})",          R"({"size": {"width": 800}})",
        R"({"mode": 6})",               R"({"ignore_small": "yes"})",
        R"({"quality": 1, "quality": 2})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_export_option(std::string_view(text)));
    }
    // A repeated member that is not one of the five is the request's business.
    EXPECT_TRUE(read_export_option(std::string_view(R"({"ids": 1, "ids": 2})")));
}

}  // namespace
}  // namespace tesvani::utils::export_
