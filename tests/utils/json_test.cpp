/*
 * Nesting limits and repeated fields in JSON text are checked here. The depth check runs on raw
 * text that need not be valid JSON, and two parsers then meet the same kinds of input: the strict
 * one refuses a repeated field, while the other keeps the last value and notes the field's name.
 */
#include "utils/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace tesvani::utils::json {
namespace {

// Puts depth pairs of brackets round inner, so nested(2) gives [[1]].
std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(UtilsJson, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The escaped-backslash row's string ends at once, so the outer bracket and MAX_DEPTH more go
    // one level too deep. The siblings row opens 201 brackets but is at most 101 deep.
    const Case cases[] = {
        {"at the limit", nested(MAX_DEPTH), true},
        {"one past the limit", nested(MAX_DEPTH + 1), false},
        {"objects count like arrays", std::string(MAX_DEPTH + 1, '{') + "x", false},
        {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
        {"escaped backslash closes it", "[\"\\\\\"," + nested(MAX_DEPTH) + "]", false},
        {"siblings do not add up", "[" + nested(100) + "," + nested(100) + "]", true},
        {"unbalanced closers do not go below zero", "]]]]" + nested(MAX_DEPTH), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_depth(c.text).has_value(), c.accepted);
    }
}

TEST(UtilsJson, StrictParseRefusesRepeatsAndDeepNesting) {
    EXPECT_TRUE(parse_strict(R"({"a":{"b":1},"c":[{"b":2},{"b":3}]})"));
    auto repeated = parse_strict(R"({"a":{"b":1,"b":2}})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(), "duplicate field `b`");
    auto deep = parse_strict(nested(50'000));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().message().find("nesting deeper than 128"), std::string::npos);

    std::set<std::string> repeats;
    EXPECT_FALSE(parse_noting_repeats(nested(MAX_DEPTH + 1), repeats));
    auto last_wins = parse_noting_repeats(R"({"k":1,"k":2})", repeats);
    ASSERT_TRUE(last_wins);
    EXPECT_EQ((*last_wins)["k"], 2);
    // Equality with one name also shows that the refused parse above left nothing in the set.
    EXPECT_EQ(repeats, std::set<std::string>{"k"});
}

}  // namespace
}  // namespace tesvani::utils::json
