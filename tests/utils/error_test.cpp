/*
 * Tests Result and Error through two small parsers, where parse_pair calls parse_digit and wraps
 * its error with the step that failed. The tests then check the chain of messages, and that
 * strings, void and move-only values travel through a Result intact.
 */
#include "utils/error.h"

#include <gtest/gtest.h>

#include <memory>

namespace tesvani::utils {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error(std::string("not a digit: ") + c);
    return c - '0';
}

// Text needs at least one character: with exactly one, the terminator is read as the second digit
// and rejected.
Result<int> parse_pair(const char* text) {
    auto first = parse_digit(text[0]);
    if (!first) return std::move(first).error().context("read first digit");
    auto second = parse_digit(text[1]);
    if (!second) return std::move(second).error().context("read second digit");
    return *first * 10 + *second;
}

TEST(UtilsError, ContextChainsOutermostFirst) {
    auto r = parse_pair("4x");
    ASSERT_TRUE(r.has_error());
    // For "4x" the 4 parses and the x fails. message() gives the outermost context, root_cause()
    // the innermost text, and describe() joins them from the outside in.
    EXPECT_EQ(r.error().message(), "read second digit");
    EXPECT_EQ(r.error().root_cause(), "not a digit: x");
    EXPECT_EQ(r.error().describe(), "read second digit: not a digit: x");
    EXPECT_EQ(parse_pair("42").value(), 42);
}

TEST(UtilsError, StringValueIsNeverTakenForAnError) {
    Result<std::string> r = std::string("text");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "text");
    Result<std::string> e = Error("broken");
    ASSERT_TRUE(e.has_error());
}

TEST(UtilsError, VoidAndMoveOnlyResults) {
    Result<void> good = ok();
    EXPECT_TRUE(good);
    Result<void> bad = Error("nope");
    EXPECT_EQ(bad.error().message(), "nope");
    Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
    auto taken = std::move(owned).value();
    EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace tesvani::utils
