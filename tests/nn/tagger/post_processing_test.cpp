/*
 * Checks the two halves of tag post-processing: reading the CSV tag table, and turning a list of
 * scores into named tags and then into text. Scores are matched to table rows by position, so the
 * order of the rows in the shared test table decides what each score list below means. Reported
 * entries come out best score first, whereas the joined text is sorted by the text itself.
 */
#include "nn/tagger/post_processing.h"

#include "nn/tagger/test_vocabulary.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tesvani::nn::tagger::post_processing {
namespace {

std::vector<Tag> table() {
    // EXPECT is used because ASSERT can only return from void functions. After a parse failure the
    // caller gets an empty table.
    auto tags = parse_tag_table(test::TAG_VOCABULARY);
    EXPECT_TRUE(tags.has_value()) << tags.error().describe();
    return tags ? *tags : std::vector<Tag>{};
}

std::vector<std::string> names(const TagOutputs& out) {
    std::vector<std::string> result;
    for (const auto& e : out.entries) result.push_back(e.name);
    return result;
}

TEST(NnTaggerPostProcessing, ParsesQuotedFieldsAndCrLf) {
    const auto tags = table();
    ASSERT_EQ(tags.size(), 10u);
    EXPECT_EQ(tags[0].name, "general");
    EXPECT_EQ(tags[0].category, "9");
    EXPECT_EQ(tags[4].tag_id, 470575);
    EXPECT_EQ(tags[4].zh, "1女孩");
    // A doubled quote inside a quoted field stands for one quote, and the comma there does not end
    // the field.
    EXPECT_EQ(tags[6].name, "\"quoted\", tag");
    EXPECT_EQ(tags[6].zh, "引号\"标签\"");
}

TEST(NnTaggerPostProcessing, BadTablesAreErrors) {
    // After the first entry, each table breaks one thing: no category column, a row with four
    // fields for five columns, a tag_id that is no number, and a quote that is never closed.
    const char* cases[] = {
        "",
        "tag_id,name,zh,count\n1,a,b,2\n",
        "tag_id,name,zh,category,count\n1,a,b,0\n",
        "tag_id,name,zh,category,count\nx,a,b,0,1\n",
        "tag_id,name,zh,category,count\n1,\"a,b,0,1\n",
    };
    for (const char* csv : cases) EXPECT_TRUE(parse_tag_table(csv).has_error()) << csv;
}

TEST(NnTaggerPostProcessing, ThresholdsAndOrder) {
    const auto tags = table();
    // rows: 0-3 rating, 4 1girl, 5 solo, 6 quoted, 7 blue_sky, 8 character, 9 sky
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::optional<float> threshold;
        std::vector<std::string> expected;
    };
    // Only rows of category 0 are reported, so the 1s given to the rating rows and the character
    // change nothing. A score must be strictly above the threshold, which is why 0.5 is out and
    // 0.51 is in. The threshold is limited to the range 0 to 1 but the scores are not: with 1.5
    // given, 1.0 fails against 1 and 1.5 passes. Without the lower limit, -0.2 would let every
    // zero score through.
    const Case cases[] = {
        {"default 0.5, best first", {1, 1, 1, 1, 0.8f, 0.9f, 0.5f, 0.51f, 1, 0}, std::nullopt,
         {"solo", "1girl", "blue_sky"}},
        {"equal to threshold is out", {0, 0, 0, 0, 0.3f, 0.3f, 0.2f, 0, 0, 0}, 0.3f, {}},
        {"ties keep table order", {0, 0, 0, 0, 0.7f, 0.7f, 0.7f, 0, 0, 0.7f}, 0.6f,
         {"1girl", "solo", "\"quoted\", tag", "sky"}},
        {"above one acts as one", {0, 0, 0, 0, 1.0f, 1.5f, 0, 0, 0, 0}, 1.5f, {"solo"}},
        {"below zero acts as zero", {0, 0, 0, 0, 0.0f, 0.01f, 0, 0, 0, 0}, -0.2f, {"solo"}},
        {"short score list", {0, 0, 0, 0, 0.9f}, std::nullopt, {"1girl"}},
        {"longer score list", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.9f, 0.9f}, std::nullopt, {}},
        {"not a number is never reported", {0, 0, 0, 0, NAN, 0.6f, 0, 0, 0, 0}, std::nullopt, {"solo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = process_inference_results(c.scores, c.threshold, tags);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(names(*out), c.expected);
    }
}

TEST(NnTaggerPostProcessing, TextIsSortedAndDeduplicated) {
    // The entries are in score order, so the sorted results below cannot come from keeping the
    // input order. Two of them share one zh text, which must appear once.
    const TagOutputs out{{{"solo", "单人", 0.9f}, {"1girl", "1女孩", 0.8f}, {"sky", "天空", 0.7f},
                          {"blue_sky", "天空", 0.6f}}};
    EXPECT_EQ(out.text(std::nullopt, false), "1girl; blue_sky; sky; solo");
    EXPECT_EQ(out.text(std::string_view(","), true), "1女孩,单人,天空");
    EXPECT_EQ(TagOutputs{}.text(std::nullopt, false), "");
}

}  // namespace
}  // namespace tesvani::nn::tagger::post_processing
