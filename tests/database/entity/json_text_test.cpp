/*
 * Checks that the direct text writers of the entity models and the JSON library agree byte for
 * byte. Filler puts table values into a model field by field, and expect_same_text then compares
 * append_json with the dump of to_json for that same row. A second test gives strings, doubles and
 * integers straight to the low-level writers. The library's dump is the sole source of expected
 * text, so no expected output is spelled out here.
 */
#include "database/entity/faces.h"
#include "database/entity/folders.h"
#include "database/entity/images.h"
#include "database/entity/kv.h"
#include "database/entity/persons.h"
#include "database/entity/tasks.h"
#include "database/entity/virtual_directories.h"
#include "database/entity/virtual_files.h"
#include "utils/json_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

// The rows of a list reply are written as text straight from the models; the text must be the
// same bytes the JSON values of the same rows give when dumped, for every kind of field value.
namespace tesvani::database::entity {
namespace {

// Filler indexes this table modulo its size, so entries can be added freely. The NUL entry needs
// its explicit length of 12, since a plain literal would end at the NUL.
const std::vector<std::string> STRINGS = {
    "",
    "plain.jpg",
    "/photos/2024/海边 日落.jpg",
    "quote \" back\\slash /slash",
    "controls \b\f\n\r\t \x01 \x1f \x7f end",
    std::string("nul \0 inside", 12),
    "broken \xff\xfe utf-8",
    "truncated \xe6\xb5",
    "overlong \xc0\xaf and surrogate \xed\xa0\x80",
    "emoji 😀 and \xf4\x8f\xbf\xbf",
    "above \xf4\x90\x80\x80 range",
};

// JSON has no NaN or infinity, and the library dumps both as null, so the last two check that the
// direct writer does too.
const std::vector<float> FLOATS = {0.0f, -0.0f, 0.1f, 1.0f, 1e-7f, 3.4e38f, 123456789.0f, -2.5f,
                                   std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity()};

const std::vector<std::string> JSON_TEXTS = {
    "null",
    "[0.1, 0.2,   -3e-05, 1E+20, 12345678901234567890, -0, 1.0]",
    R"({"b": 1, "a": [true, false, null], "Make": "相机 \u00e9"})",
    "not json at all",
    "{\"unterminated\": ",
    std::string(200, '[') + std::string(200, ']'),
    R"({"k":"x","k":"y"})",
    "\"\\ud83d\\ude00 escaped\"",
    "[\"bad \xff byte\"]",
    // Long enough to be remembered: the second write must come from the memo unchanged.
    "[" + [] {
        std::string items;
        for (int i = 0; i < 200; ++i) items += (i ? ", " : "") + std::to_string(i * 0.37);
        return items;
    }() + "]",
};

// Gives each field kind a value from the tables above, chosen by `seed`; every fourth optional
// field is absent.
struct Filler {
    std::size_t seed = 0;

    void set(std::string& v) { v = STRINGS[seed % STRINGS.size()]; }
    // The offset gives both signs: seed 5 yields 39595 - 40000 = -405, seed 6 yields 7514.
    void set(std::int32_t& v) { v = static_cast<std::int32_t>(seed * 7919) - 40000; }
    void set(std::int64_t& v) { v = static_cast<std::int64_t>(seed) * 1'000'000'007LL - 5; }
    void set(float& v) { v = FLOATS[seed % FLOATS.size()]; }
    void set(bool& v) { v = seed % 2 == 1; }
    void set(Decimal& v) { v = *Decimal::parse(seed % 2 ? "-12.5" : "3.99e1"); }
    void set(Json& v) { v.text = JSON_TEXTS[seed % JSON_TEXTS.size()]; }
    // The step is one second short of a day, so the time of day changes along with the date from
    // seed to seed.
    void set(DateTime& v) {
        v = *DateTime::from_unix_seconds(1'600'000'000 + static_cast<std::int64_t>(seed) * 86'399);
    }
    // Picks the overload for the inner type with the same seed, so a present optional gets just
    // what a plain field would. Seed 7 leaves the field absent, seed 8 fills it.
    template <typename T>
    void set(std::optional<T>& v) {
        if (seed % 4 == 3) {
            v.reset();
            return;
        }
        T inner{};
        set(inner);
        v = std::move(inner);
    }
};

template <typename Model, typename ForEach>
void expect_same_text(ForEach for_each) {
    // The step of 13 shares no factor with the table sizes 10 and 11, so 40 rounds take a field
    // through every index. The first field has seed 0 in round 0 and seed 13 in round 1, which is
    // STRINGS[2] or FLOATS[3].
    for (std::size_t round = 0; round < 40; ++round) {
        Model row{};
        std::size_t field = 0;
        for_each([&](auto, auto& value) { Filler{round * 13 + field++}.set(value); }, row);
        nlohmann::ordered_json value;
        to_json(value, row);
        // The replace handler turns invalid UTF-8 into U+FFFD. The default handler would throw on
        // the broken strings.
        const std::string expected =
            value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        std::string written;
        append_json(written, row);
        ASSERT_EQ(written, expected) << "round " << round;
        // Written again (now partly from the memo), and after other text in the buffer.
        std::string again = "x";
        append_json(again, row);
        ASSERT_EQ(again, "x" + expected) << "round " << round;
    }
}

TEST(EntityJsonText, EveryEntityWritesTheBytesOfItsDumpedJsonForm) {
    // Starts from a reset memo, so that texts remembered earlier in the process do not decide how
    // the first rows are written.
    utils::json_text::reset_stored_memo();
// A macro, because a namespace cannot be a template argument.
#define TESVANI_SAME_TEXT(ns)                                                               \
    expect_same_text<ns::Model>([](auto&& visit, ns::Model& row) { ns::for_each_field(visit, row); })
    TESVANI_SAME_TEXT(images);
    TESVANI_SAME_TEXT(faces);
    TESVANI_SAME_TEXT(folders);
    TESVANI_SAME_TEXT(kv);
    TESVANI_SAME_TEXT(persons);
    TESVANI_SAME_TEXT(tasks);
    TESVANI_SAME_TEXT(virtual_directories);
    TESVANI_SAME_TEXT(virtual_files);
#undef TESVANI_SAME_TEXT
}

TEST(EntityJsonText, StringsAndNumbersMatchTheLibraryWriter) {
    const auto dumped = [](const nlohmann::ordered_json& value) {
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    for (const auto& text : STRINGS) {
        std::string out;
        utils::json_text::append_string(out, text);
        EXPECT_EQ(out, dumped(text));
    }
    // Includes the smallest subnormal, a negative zero and values whose exponent form depends on
    // the writer's thresholds.
    for (double value : {0.0, -0.0, 0.1, 1.0 / 3.0, 1e300, 5e-324, 100.0, -1e21, 1e-5}) {
        std::string out;
        utils::json_text::append_double(out, value);
        EXPECT_EQ(out, dumped(value));
    }
    // The minimum has no positive counterpart in 64 bits, so a writer that simply negates would
    // overflow on it.
    for (std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()}) {
        std::string out;
        utils::json_text::append_integer(out, value);
        EXPECT_EQ(out, dumped(value));
    }
}

}  // namespace
}  // namespace tesvani::database::entity
