/*
 * Checks how feature vectors stored as JSON text become floats, and how models hand those vectors
 * on. The first tests fix which texts count as a vector and compare each number, bit for bit, with
 * a reference that parses to double and then narrows to float. One long array then goes through
 * decode_features, decode_features_to and decode_features_into, which must all agree with that
 * reference. The last test covers vector_row and features, which give no vector when the stored
 * JSON is not an array of numbers.
 */
#include "database/entity/features.h"

#include "database/entity/embeddings.h"
#include "database/entity/faces.h"
#include "database/entity/images.h"
#include "database/entity/persons.h"

#include "utils/numeric.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string_view>

namespace tesvani::database::entity {
namespace {

// These fail the build as soon as one of the models stops meeting EntityFeatures.
static_assert(EntityFeatures<images::Model>);
static_assert(EntityFeatures<faces::Model>);
static_assert(EntityFeatures<embeddings::Model>);

TEST(EntityFeatures, DecodesOnlyArraysOfNumbers) {
    using Floats = std::vector<float>;
    struct Case {
        const char* text;
        std::optional<Floats> expected;
    };
    // An empty array is a valid vector of length zero, distinct from nullopt. Numbers out of range
    // still read, 1e400 as infinity and 1e-400 as zero, whereas spellings outside the JSON
    // grammar, such as 01, .5 or a trailing comma, reject the whole text.
    const Case cases[] = {
        {"[1, 2.5, -3]", Floats{1.0f, 2.5f, -3.0f}},
        {" [ 0.5 ,1e2,-2E-1 ] ", Floats{0.5f, 100.0f, -0.2f}},
        {"[]", Floats{}},
        {"[1e400]", Floats{std::numeric_limits<float>::infinity()}},
        {"[1e-400]", Floats{0.0f}},
        {"{\"a\": 1}", std::nullopt},
        {"[\"x\"]", std::nullopt},
        {"[1, null]", std::nullopt},
        {"[[1]]", std::nullopt},
        {"null", std::nullopt},
        {"\"[1,2]\"", std::nullopt},
        {"[1,]", std::nullopt},
        {"[01]", std::nullopt},
        {"[.5]", std::nullopt},
        {"[+1]", std::nullopt},
        {"[NaN]", std::nullopt},
        {"[1] x", std::nullopt},
        {"[1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_features(Json{c.text}), c.expected);
    }
}

// Stored vectors were written by several writers over the years: every spelling must read to
// the float a correctly rounded double conversion gives, bit for bit.
TEST(EntityFeatures, NumbersReadAsTheCorrectlyRoundedDouble) {
    // Rounding twice is deliberate and can differ from parsing straight to float.
    // 1.00000005960464477539062501 lies just above the midpoint between 1 and the next float, so a
    // direct parse rounds up. As a double it lands exactly on the midpoint, and narrowing then
    // takes the even neighbour, 1.0.
    const auto reference = [](const std::string& text) {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        EXPECT_EQ(ec, std::errc()) << text;
        return utils::to_f32(value);
    };
    // Picked for rounding edges: 9007199254740993 is 2^53 + 1, which no double holds, and 7e-46 is
    // just under half the smallest subnormal float, so it rounds to zero.
    std::vector<std::string> texts = {
        "0", "-0", "-0.0", "0e5", "1", "9007199254740993", "123456789012345678901234567890",
        "0.1", "0.30000000000000004", "1.0000000000000002", "3.4028235e38", "3.4028236e38",
        "-3.5e38", "1.17549435e-38", "1.4e-45", "7e-46", "1e22", "1e23", "123456789012345e-22",
        "1234567890123456e-22", "0.000000000000000000000000123",
        "1.00000005960464477539062499", "1.000000059604644775390625",
        "1.00000005960464477539062501", "0.00000000000000000000000000000000001e30",
    };
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937_64 random(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> power(-45, 38);
    for (int i = 0; i < 20000; ++i) {
        const double value = normal(random) * std::pow(10.0, power(random));
        const float single = utils::to_f32(value);
        // Each value is spelled six ways, from four decimals, which turns small values into
        // 0.0000, to 17 significant digits, enough to identify a double exactly.
        texts.push_back(fmt::format("{}", single));
        texts.push_back(fmt::format("{:.4f}", single));
        texts.push_back(fmt::format("{:.9g}", single));
        texts.push_back(fmt::format("{:e}", value));
        texts.push_back(fmt::format("{}", value));
        texts.push_back(fmt::format("{:.17g}", value));
    }
    std::size_t differ = 0;
    for (const auto& text : texts) {
        const auto read = decode_features(Json{"[" + text + "]"});
        ASSERT_TRUE(read) << text;
        ASSERT_EQ(read->size(), 1U) << text;
        const float expected = reference(text);
        // Comparing bits tells -0 from 0, which == would treat as equal.
        if (std::bit_cast<std::uint32_t>((*read)[0]) != std::bit_cast<std::uint32_t>(expected)) {
            ADD_FAILURE() << text << " read as " << (*read)[0] << ", expected " << expected;
            // Gives up at the eleventh mismatch to keep the log readable.
            if (++differ > 10) break;
        }
    }
}

// The three readers of stored vectors (a whole array, into a reused vector, into a fixed span)
// give each number of an array, whatever spacing it was written with, as the correctly rounded
// double of its text alone, bit for bit: around the quick route's limits (15 digits, powers of
// ten to 22), at the float's edges (subnormals, overflow, signed zeros) and in long spellings.
TEST(EntityFeatures, ArraysReadEveryNumberAsItsOwnText) {
    const auto reference = [](const std::string& text) {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars leaves value untouched when the number is out of range, so the result is
        // chosen by the sign of the exponent: 1e-10000 becomes 0 and 1e10000 infinity. The minus
        // sign is applied afterwards, so -1e-400 gives -0.
        if (ec == std::errc::result_out_of_range) {
            const bool tiny = text.find("e-") != std::string::npos || text.find("E-") != std::string::npos;
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            if (text[0] == '-') value = -value;
        }
        return utils::to_f32(value);
    };
    std::vector<std::string> texts = {
        "-0", "-0e0", "-0.0e-5", "0.0E+0", "-1.4e-45", "-7e-46", "-1e-400", "1e-400", "1E400", "-1e400",
        "1e10000", "1e-10000", "4.9406564584124654e-324", "2.2250738585072014e-308", "1.1754942e-38",
        "1.17549421e-38", "5.877472e-39", "7.006492e-46", "3.4028234663852886e38", "3.40282356779733661e38",
        "123456789012345", "1234567890123456", "-999999999999999", "9999999999999999", "0.123456789012345",
        "0.1234567890123456", "0.000000000000000000000000000000000000001234567890123456789", "1e22",
        "1e-22", "1e-23", "12345e-27", "123456789012345e-22", "123456789012345e-23", "0.0000000000000000000001",
        "1E+2", "1e+022", "-2.5E-0003", "0.100000000000000000000000000000000000000000000000001",
        "16777217", "16777216.000000000001", "33554431", "0.30000001192092896", "0.3000000119209289550781251",
        "-0.3000000119209289550781249", "100000000000000000000000", "1.00000000000000000000e+10",
        "9007199254740993", "9007199254740992.5", "0.5", "1", "42",
    };
    std::mt19937_64 random(23);
    std::uniform_int_distribution<int> digits(1, 20), power(-50, 40), pick(0, 9);
    for (int i = 0; i < 3000; ++i) {
        std::string text = pick(random) < 3 ? "-" : "";
        const int whole = digits(random) % 4;
        // 1 + pick runs from 1 to 10, so a whole part other than the single 0 never starts with a
        // zero, which JSON forbids.
        text += whole == 0 ? "0" : std::to_string(1 + pick(random));
        for (int d = 1; d < whole; ++d) text += char('0' + pick(random));
        if (pick(random) < 7) {
            text += '.';
            // digits yields at least 1, so the point is always followed by a digit, as JSON
            // requires.
            for (int d = digits(random); d > 0; --d) text += char('0' + pick(random));
        }
        if (pick(random) < 5) text += fmt::format("{}{}", pick(random) < 5 ? 'e' : 'E', power(random));
        texts.push_back(text);
    }
    const std::array<std::string_view, 6> gaps = {",", " , ", ",\n", "\t,\t", "\r\n,  ", " ,\n\t"};
    std::string array = " \n[ ";
    std::vector<float> expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The separators take turns by index and use the four whitespace characters JSON allows:
        // space, tab, carriage return and line feed.
        if (i > 0) array += gaps[i % gaps.size()];
        array += texts[i];
        // texts and expected share their index, which lets a mismatch name the spelling that
        // caused it.
        expected.push_back(reference(texts[i]));
    }
    array += " ]\t\r\n";
    const auto same = [&](std::span<const float> read, std::string_view reader) {
        // A failed ASSERT leaves only this lambda, so the remaining readers are still tried. The
        // size check also has to come first, because the loop indexes read by the length of
        // expected.
        ASSERT_EQ(read.size(), expected.size()) << reader;
        std::size_t differ = 0;
        for (std::size_t i = 0; i < expected.size() && differ < 10; ++i) {
            if (std::bit_cast<std::uint32_t>(read[i]) != std::bit_cast<std::uint32_t>(expected[i])) {
                ADD_FAILURE() << reader << ": " << texts[i] << " read as " << read[i] << ", expected " << expected[i];
                ++differ;
            }
        }
    };
    const auto whole = decode_features(Json{array});
    ASSERT_TRUE(whole);
    same(*whole, "decode_features");
    // Starts with three old values to show that the reader replaces the contents instead of
    // appending; appending would make the size three too large.
    std::vector<float> reused = {1, 2, 3};
    ASSERT_TRUE(decode_features_to(array, reused));
    same(reused, "decode_features_to");
    std::vector<float> span(expected.size());
    const auto count = decode_features_into(array, span);
    // The vector was sized beforehand, so its size cannot reveal a short read; only the returned
    // count can.
    ASSERT_EQ(count, expected.size());
    same(span, "decode_features_into");
}

TEST(EntityFeatures, RowsGiveTheirVectors) {
    faces::Model face;
    face.id = 42;
    face.features = Json{"[0.5, 1, -2]"};
    auto row = vector_row(face);
    // A face is keyed by its id written as text, while an embedding below is keyed by its
    // file_hash; both also carry the numeric id.
    EXPECT_EQ(row.key, "42");
    EXPECT_EQ(row.id, 42);
    EXPECT_EQ(row.vector, (std::vector<float>{0.5f, 1.0f, -2.0f}));

    embeddings::Model embedding;
    embedding.id = 7;
    embedding.file_hash = "ABC";
    // The JSON here is a string that merely contains an array, so there is no vector, yet key and
    // id are still filled in.
    embedding.vector = Json{"\"[0.25]\""};
    auto entry = vector_row(embedding);
    EXPECT_EQ(entry.key, "ABC");
    EXPECT_EQ(entry.id, 7);
    EXPECT_FALSE(entry.vector);

    images::Model image;
    EXPECT_FALSE(features(image));
    // An array nested in an object does not count either: the top-level value itself must be the
    // array.
    image.features = Json{"{\"v\": [1]}"};
    EXPECT_FALSE(features(image));
    persons::Model person;
    person.features = Json{"[1, 2.5]"};
    EXPECT_EQ(features(person), (std::vector<float>{1.0f, 2.5f}));
}

}  // namespace
}  // namespace tesvani::database::entity
