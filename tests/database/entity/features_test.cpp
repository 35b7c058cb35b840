#include "database/entity/features.h"

#include "database/entity/embeddings.h"
#include "database/entity/faces.h"
#include "database/entity/images.h"
#include "database/entity/persons.h"

#include "utils/numeric.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>

namespace tesvani::database::entity {
namespace {

static_assert(EntityFeatures<images::Model>);
static_assert(EntityFeatures<faces::Model>);
static_assert(EntityFeatures<embeddings::Model>);

TEST(EntityFeatures, DecodesOnlyArraysOfNumbers) {
    using Floats = std::vector<float>;
    struct Case {
        const char* text;
        std::optional<Floats> expected;
    };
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
    const auto reference = [](const std::string& text) {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        EXPECT_EQ(ec, std::errc()) << text;
        return utils::to_f32(value);
    };
    std::vector<std::string> texts = {
        "0", "-0", "-0.0", "0e5", "1", "9007199254740993", "123456789012345678901234567890",
        "0.1", "0.30000000000000004", "1.0000000000000002", "3.4028235e38", "3.4028236e38",
        "-3.5e38", "1.17549435e-38", "1.4e-45", "7e-46", "1e22", "1e23", "123456789012345e-22",
        "1234567890123456e-22", "0.000000000000000000000000123",
        "1.00000005960464477539062499", "1.000000059604644775390625",
        "1.00000005960464477539062501", "0.00000000000000000000000000000000001e30",
    };
    std::mt19937_64 random(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> power(-45, 38);
    for (int i = 0; i < 20000; ++i) {
        const double value = normal(random) * std::pow(10.0, power(random));
        const float single = utils::to_f32(value);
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
        if (std::bit_cast<std::uint32_t>((*read)[0]) != std::bit_cast<std::uint32_t>(expected)) {
            ADD_FAILURE() << text << " read as " << (*read)[0] << ", expected " << expected;
            if (++differ > 10) break;
        }
    }
}

TEST(EntityFeatures, RowsGiveTheirVectors) {
    faces::Model face;
    face.id = 42;
    face.features = Json{"[0.5, 1, -2]"};
    auto row = vector_row(face);
    EXPECT_EQ(row.key, "42");
    EXPECT_EQ(row.id, 42);
    EXPECT_EQ(row.vector, (std::vector<float>{0.5f, 1.0f, -2.0f}));

    embeddings::Model embedding;
    embedding.id = 7;
    embedding.file_hash = "ABC";
    embedding.vector = Json{"\"[0.25]\""};
    auto entry = vector_row(embedding);
    EXPECT_EQ(entry.key, "ABC");
    EXPECT_EQ(entry.id, 7);
    EXPECT_FALSE(entry.vector);

    images::Model image;
    EXPECT_FALSE(features(image));
    image.features = Json{"{\"v\": [1]}"};
    EXPECT_FALSE(features(image));
    persons::Model person;
    person.features = Json{"[1, 2.5]"};
    EXPECT_EQ(features(person), (std::vector<float>{1.0f, 2.5f}));
}

}  // namespace
}  // namespace tesvani::database::entity
