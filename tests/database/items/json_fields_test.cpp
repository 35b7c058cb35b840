/*
 * Reads JSON objects into typed members and checks which bodies are accepted and which error text
 * the others give. The first test sends its bodies through read(), which binds one Reader to a
 * Sample and learns the outcome from finish(). The second calls two record parsers directly, to
 * show that a missing key is reported by name there too and that null is told apart from a wrong
 * value. No database is opened.
 */
#include "database/items/json_fields.h"

#include "database/items/faces.h"
#include "database/items/virtual_directories.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesvani::database::items::json_fields {
namespace {

// Covers text, a 32-bit integer and raw JSON as required keys, and the same three plus a boolean
// as optional ones.
struct Sample {
    std::string name;
    std::int32_t count = 0;
    entity::Json any;
    std::optional<std::string> note;
    std::optional<std::int32_t> size;
    std::optional<bool> flag;
    std::optional<entity::Json> extra;
};

// The field calls give back nothing that is checked here; a failure shows up in finish(), which is
// called on an rvalue and so ends the use of the reader. A Sample is returned only after finish()
// succeeds, so a half-filled one never gets out.
utils::Result<Sample> read(const nlohmann::json& body) {
    Sample s;
    Reader reader(body);
    reader.required("name", s.name);
    reader.required("count", s.count);
    reader.required("any", s.any);
    reader.optional("note", s.note);
    reader.optional("size", s.size);
    reader.optional("flag", s.flag);
    reader.optional("extra", s.extra);
    if (auto done = std::move(reader).finish(); !done) return std::move(done).error();
    return s;
}

TEST(ItemsJsonFields, RequiredOptionalAndWrongTypes) {
    struct Case {
        const char* name;
        const char* body;
        const char* error;  // empty: accepted
    };
    // Null counts as absent for an optional key and as a type error for a required string, but it
    // is a proper value for a required raw JSON key: "any":null passes while leaving out "any"
    // does not. 2147483648 is one more than a signed 32-bit integer can hold.
    const Case cases[] = {
        {"minimal", R"({"name":"a","count":1,"any":null})", ""},
        {"nulls are absent", R"({"name":"a","count":1,"any":0,"note":null,"extra":null})", ""},
        {"unknown keys ignored", R"({"name":"a","count":1,"any":0,"id":5})", ""},
        {"missing name", R"({"count":1,"any":0})", "missing field `name`"},
        {"missing any", R"({"name":"a","count":1})", "missing field `any`"},
        {"null name", R"({"name":null,"count":1,"any":0})", "invalid type for `name`: expected a string"},
        {"count beyond 32 bits", R"({"name":"a","count":2147483648,"any":0})",
         "invalid type for `count`: expected a 32-bit integer"},
        {"fraction", R"({"name":"a","count":1.5,"any":0})",
         "invalid type for `count`: expected a 32-bit integer"},
        {"string flag", R"({"name":"a","count":1,"any":0,"flag":"true"})",
         "invalid type for `flag`: expected a boolean"},
        {"not an object", R"([1,2])", "invalid type: expected a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sample = read(nlohmann::json::parse(c.body));
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(sample.has_value()) << sample.error().describe();
        } else {
            ASSERT_FALSE(sample.has_value());
            EXPECT_EQ(sample.error().message(), c.error);
        }
    }
    // -2147483648 is the lowest 32-bit value and must pass. The false flag and the empty object
    // must arrive as present values, not as absent ones.
    auto full = read(nlohmann::json::parse(
        R"({"name":"a","count":-2147483648,"any":[1],"note":"n","size":3,"flag":false,"extra":{}})"));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->count, -2147483648);
    EXPECT_EQ(full->any.value(), nlohmann::json::array({1}));
    EXPECT_EQ(full->flag, false);
    ASSERT_TRUE(full->extra.has_value());
    EXPECT_EQ(full->extra->value(), nlohmann::json::object());
}

TEST(ItemsJsonFields, RecordsNameTheirRequiredKeys) {
    auto album = virtual_directories::VirtualDirectory::from_json(
        nlohmann::json::parse(R"({"name":"x","names":["a"]})"));
    ASSERT_FALSE(album.has_value());
    EXPECT_EQ(album.error().message(), "missing field `parent_id`");
    auto face = faces::Face::from_json(nlohmann::json::parse(
        R"({"path":"p","features":null,"b_box":{},"file_hash":"f","face_hash":"h",
            "rgba_hash":"r","person_id":null})"));
    // A null person_id and a left-out emotion both end up empty, while the null in features is
    // kept as a JSON value.
    ASSERT_TRUE(face.has_value());
    EXPECT_FALSE(face->person_id.has_value());
    EXPECT_FALSE(face->emotion.has_value());
    EXPECT_TRUE(face->features.value().is_null());
}

}  // namespace
}  // namespace tesvani::database::items::json_fields
