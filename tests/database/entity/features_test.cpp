#include "database/entity/features.h"

#include "database/entity/embeddings.h"
#include "database/entity/faces.h"
#include "database/entity/images.h"
#include "database/entity/persons.h"

#include <gtest/gtest.h>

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
