/*
 * Reads the program's settings from JSON and checks the values and the error texts. Each record
 * may be an object with named keys or an array with values by position, and both forms fill the
 * same optional fields. Built-in defaults come only from defaults(); reading never adds them, so
 * an unset field stays recognizable. The rejection table pins the exact message for each kind of
 * bad input.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

using namespace tesvani;
using Json = nlohmann::json;

TEST(Config, DefaultsHoldTheBuiltInFormats) {
    auto config = config::Config::defaults();
    ASSERT_TRUE(config.image_formats);
    // The count and the three spot checks pin the order and the mixed letter case of the list, not
    // just its contents.
    ASSERT_EQ(config.image_formats->size(), 29u);
    EXPECT_EQ(config.image_formats->front(), "avif");
    EXPECT_EQ(config.image_formats->at(6), "MRW");
    EXPECT_EQ(config.image_formats->back(), "NEF");
    EXPECT_EQ(config.image_size_min, 144u);
    EXPECT_EQ(config.auto_resume_index, true);
    // Sections without a built-in value stay unset rather than being filled with empty records.
    EXPECT_FALSE(config.face || config.inference || config.opener || config.auto_refresh_index);
}

TEST(Config, ReadsObjectsAndArrays) {
    // One record mixes both forms: the first opener is an object, the second an array read as
    // path, name, args, type and icon. It also holds the largest values of the two integer widths
    // and an unknown key, which must not make reading fail.
    auto full = config::Config::from_json(Json::parse(R"({
        "data_dir": "/d", "image_size_min": 4294967295, "image_formats": ["jpg"],
        "face": {"score_thr": 1, "bbox_scale": 1.5, "bbox_square": true},
        "auto_refresh_index": true, "auto_update": false, "auto_delete_missing": true,
        "auto_resume_index": false,
        "tagger": {"threshold": 0.35, "model": "m", "language": "zh-CN"},
        "opener": [{"path": "/usr/bin/gimp", "name": "GIMP", "type": "image_editor"},
                   ["/usr/bin/eog", "Eye", ["--new"], "image_viewer", "eog.png"]],
        "scan_option": {"image_size_min": 0, "image_formats": [], "ignore": [
            {"content": "*.tmp", "kind": "Glob"}, {"content": "x", "kind": {"Regex": null}},
            ["y", "None"]]},
        "clustering_option": [0.7, null, 0.72],
        "inference": {"device": "GPU", "processing_mode": "Parallel", "enable_model_warmup": false,
                      "batch_size": 18446744073709551615, "memory_threshold_mb": 512},
        "share_on_public_addresses": true,
        "unknown": {"ignored": [1, 2]}
    })"));
    ASSERT_TRUE(full) << full.error().describe();
    // The largest value 32 bits can hold; the rejection table tries the next one, 4294967296.
    EXPECT_EQ(full->image_size_min, 4294967295u);
    // Written as the integer 1 in the JSON: a float field accepts whole numbers, while an integer
    // field refuses 144.0 in the table below.
    EXPECT_EQ(full->face->score_thr, 1.0f);
    EXPECT_EQ(full->face->bbox_square, true);
    // The JSON key is "tagger", while the member it fills is called tagger_config.
    EXPECT_EQ(full->tagger_config->language, "zh-CN");
    ASSERT_EQ(full->opener->size(), 2u);
    // Optional keys left out of an opener stay unset, but a missing "type" is an error in the
    // table below.
    EXPECT_FALSE(full->opener->at(0).args || full->opener->at(0).icon);
    EXPECT_EQ(full->opener->at(1).args, std::vector<std::string>{"--new"});
    EXPECT_EQ(full->opener->at(1).type, "image_viewer");
    const auto& ignore = *full->scan_option->ignore;
    // The three rules use three spellings of a kind: a plain string, a map with the name as its
    // key and null as its value, and a string inside a rule written as an array.
    EXPECT_EQ(ignore[0].kind, config::IgnoreKind::Glob);
    EXPECT_EQ(ignore[1].kind, config::IgnoreKind::Regex);
    EXPECT_EQ(ignore[2].kind, config::IgnoreKind::None);
    // An empty list is kept as a set value, distinct from a list that was never given.
    EXPECT_TRUE(full->scan_option->image_formats->empty());
    // Array form: the first position fills group_threshold, and the null in the second leaves
    // group_same_threshold unset without shifting the value after it.
    EXPECT_EQ(full->clustering_option->group_threshold, 0.7f);
    EXPECT_FALSE(full->clustering_option->group_same_threshold);
    // Upper case "GPU" is accepted for the device, whereas ignore kinds must match exactly: "glob"
    // is rejected below.
    EXPECT_EQ(full->inference->device, config::InferenceDevice::Gpu);
    EXPECT_EQ(full->inference->processing_mode, config::ProcessingMode::Parallel);
    // The largest 64-bit value. Passing it through a double would round it to 2 to the power of
    // 64, so it has to be read as an integer throughout.
    EXPECT_EQ(full->inference->batch_size, 18446744073709551615ull);
    EXPECT_EQ(full->share_on_public_addresses, true);

    // Beyond the float range a value reads as an infinity of its sign.
    auto huge = config::Config::from_json(Json::parse(R"({"face": {"score_thr": 1e300, "bbox_scale": -1e300}})"));
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->face->score_thr, std::numeric_limits<float>::infinity());
    EXPECT_EQ(huge->face->bbox_scale, -std::numeric_limits<float>::infinity());

    // An empty object takes no defaults; nulls and missing keys are the same.
    auto empty = config::Config::from_json(Json::object());
    ASSERT_TRUE(empty);
    // Compared with a bare Config and not with defaults(), which would hold formats and a minimum
    // size.
    EXPECT_EQ(*empty, config::Config{});
    auto nulls = config::Config::from_json(Json::parse(R"({"face": null, "inference": null})"));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, config::Config{});
    // An array record needs exactly 13 elements, yet each may be null; 12 and 14 are refused in
    // the table below.
    auto array = config::Config::from_json(Json(std::vector<Json>(13, nullptr)));
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, config::Config{});
}

TEST(Config, RejectsWithTheFirstProblem) {
    struct Case {
        const char* name;
        const char* json;
        const char* message;
    };
    // Messages name the kind found and the kind expected. Wrong kinds read "invalid type", while
    // integers outside the range read "invalid value": -1 and 4294967296 are integers, but no u32
    // can hold them. Numbers written with a fraction or an exponent count as floating point even
    // when whole, so 1e3 is reported as 1000.0. Names are not trimmed, so " auto" is unknown.
    const Case cases[] = {
        {"null record", "null", "invalid type: null, expected struct Config"},
        {"string record", R"("x")", "invalid type: string \"x\", expected struct Config"},
        {"number record", "5", "invalid type: integer `5`, expected struct Config"},
        {"boolean record", "true", "invalid type: boolean `true`, expected struct Config"},
        {"12 elements", "[null,null,null,null,null,null,null,null,null,null,null,null]",
         "invalid length 12, expected struct Config with 13 elements"},
        {"14 elements", "[null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
         "invalid length 14, expected struct Config with 13 elements"},
        {"short face array", R"({"face": [1, 2]})", "invalid length 2, expected struct FaceConfig with 3 elements"},
        {"short inference array", R"({"inference": []})",
         "invalid length 0, expected struct InferenceConfig with 5 elements"},
        {"short opener array", R"({"opener": [["p"]]})",
         "invalid length 1, expected struct OpenerConfig with 5 elements"},
        {"short ignore array", R"({"scan_option": {"ignore": [["x"]]}})",
         "invalid length 1, expected struct IgnoreConfig with 2 elements"},
        {"size as float", R"({"image_size_min": 144.0})", "invalid type: floating point `144.0`, expected u32"},
        {"size negative", R"({"image_size_min": -1})", "invalid value: integer `-1`, expected u32"},
        {"size too large", R"({"image_size_min": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"count with exponent", R"({"inference": {"batch_size": 1e3}})",
         "invalid type: floating point `1000.0`, expected u64"},
        {"huge whole float", R"({"image_size_min": 6.6e43})", "invalid type: floating point `6.6e+43`, expected u32"},
        {"boolean as string", R"({"auto_update": "true"})", "invalid type: string \"true\", expected a boolean"},
        {"boolean as number", R"({"auto_update": 1})", "invalid type: integer `1`, expected a boolean"},
        {"public sharing as string", R"({"share_on_public_addresses": "yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {"float as string", R"({"face": {"score_thr": "0.5"}})", "invalid type: string \"0.5\", expected f32"},
        {"text as number", R"({"data_dir": 1})", "invalid type: integer `1`, expected a string"},
        {"list element", R"({"image_formats": ["jpg", 2]})", "invalid type: integer `2`, expected a string"},
        {"unknown device", R"({"inference": {"device": "npu"}})",
         "unknown variant `npu`, expected one of `Cpu`, `Gpu`, `Auto`"},
        {"untrimmed mode", R"({"inference": {"processing_mode": " auto"}})",
         "unknown variant ` auto`, expected one of `Serial`, `Parallel`, `Auto`"},
        {"device as number", R"({"inference": {"device": 1}})", "invalid type: integer `1`, expected a string"},
        {"lower-case kind", R"({"scan_option": {"ignore": [{"content": "x", "kind": "glob"}]}})",
         "unknown variant `glob`, expected one of `None`, `Glob`, `Regex`"},
        {"kind map with value", R"({"scan_option": {"ignore": [{"content": "x", "kind": {"Glob": 1}}]}})",
         "invalid type: integer `1`, expected unit variant"},
        {"kind map with two keys",
         R"({"scan_option": {"ignore": [{"content": "x", "kind": {"Glob": null, "Regex": null}}]}})",
         "invalid type: map, expected enum IgnoreKind as a string or a map with a single key"},
        {"rule without kind", R"({"scan_option": {"ignore": [{"content": "x"}]}})", "missing field `kind`"},
        {"opener without type", R"({"opener": [{"path": "p", "name": "n"}]})", "missing field `type`"},
        {"required null", R"({"opener": [{"path": null, "name": "n", "type": "t"}]})",
         "invalid type: null, expected a string"},
        {"section of wrong kind", R"({"face": "x"})", "invalid type: string \"x\", expected struct FaceConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text itself must be valid JSON, since parse throws otherwise. What is refused here
        // is the shape or the values of the record.
        auto read = config::Config::from_json(Json::parse(c.json));
        // Stops at an unexpected success, because the next line asks for an error that would not
        // be there.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), c.message);
    }
}
