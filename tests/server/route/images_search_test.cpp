/*
 * Exercises the image searches by text, by feature vector, by face and by stored similarity group
 * through HTTP calls to a test server. A case inserts its rows into the test database, copies them
 * into the vector store with rebuild_store() where the answer depends on vectors, and then
 * compares the JSON reply. Rows added after a rebuild are not in the store, so the rebuild follows
 * the last insert. The vectors are built with known cosines, which lets the expected rows and
 * their order be worked out by hand.
 */
#include "server/route/images/search.h"

#include "nn/model_fixtures.h"
#include "nn/siglip.h"
#include "nn/siglip/tokenizer_fixtures.h"
#include "server/route/api_fixture.h"
#include "support/temp_dir.h"
#include "vector/image_embedding.h"

#include <filesystem>
#include <set>

namespace tesvani::server::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// cos e_axis + sin e_(axis+1): its similarity with e_axis is `cosine`.
std::vector<float> direction(std::size_t dimension, double cosine, std::size_t axis = 0) {
    // The squares add up to 1, so the vector has unit length and its dot product with e_axis is
    // the cosine itself: cosine 0.6 on axis 0 gives 0.6, 0.8, 0, 0 and so on. The cosine must lie
    // between -1 and 1, or the root is not a number.
    std::vector<float> v(dimension, 0.0F);
    v[axis] = static_cast<float>(cosine);
    // The modulo wraps to element 0 when the axis is the last one. The dimension must be at least
    // 2, otherwise this line overwrites the cosine.
    v[(axis + 1) % dimension] = static_cast<float>(std::sqrt(1 - cosine * cosine));
    return v;
}

// Vectors are kept in the database as the text of a JSON array, so every helper that inserts one
// goes through this.
std::string json_of(const std::vector<float>& v) { return json(v).dump(); }

// Keeps the order of the rows, so comparing the result with a list checks the order of the answer
// too. A row without a name throws and thereby fails the case.
std::vector<std::string> names(const json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.at("name").get<std::string>());
    return out;
}

// Searches over the real vector store, filled from the test's database.
class ImageSearchApi : public ApiServer {
protected:
    ImageSearchApi() : ApiServer("/api/images") {}

    // Makes the store mirror the database as it is now.
    void rebuild_store() {
        // A failed assertion leaves only this helper, not the case that called it.
        auto rebuilt = vector::image_embedding::rebuild(db_.connection());
        ASSERT_TRUE(rebuilt) << rebuilt.error().describe();
    }
    // The vector belongs to a content hash and not to an image row: images stored twice under one
    // hash share it.
    void embedding(const std::string& hash, const std::vector<float>& v) {
        sql("INSERT INTO embeddings (file_hash, vector, type) VALUES (?, ?, 'image')", {hash, json_of(v)});
    }
    // The id is worked into the path and the face hash so that two faces never collide there.
    // Without a person the column is NULL, which the face case keeps apart from person 0.
    void face(std::int32_t id, const std::string& hash, const std::vector<float>& v,
              std::optional<std::int32_t> person = std::nullopt) {
        sql("INSERT INTO faces (id, path, features, b_box, file_hash, face_hash, rgba_hash, person_id, "
            "created_at) VALUES (?, ?, ?, '{}', ?, ?, '', ?, '2024-01-01T00:00:00Z')",
            {id, "/c/" + std::to_string(id), json_of(v), hash, "face" + std::to_string(id), person});
    }
    // Puts the test text model in `weights` (where the route looks it up) and embeds `text` with it.
    void text_model_in(const fs::path& weights, const std::string& text, std::vector<float>& out) {
        // The runtime is loaded before a model is opened. The model created here only computes the
        // expected vector; the route opens the same two files by itself, so both should get the
        // same embedding for the same text.
        nn::test::load_runtime();
        fs::create_directories(weights);
        fs::copy_file(nn::test::model_path("siglip_text.onnx"), weights / "text_embedding.onnx");
        tesvani::test::write_file(weights / "tokenizer.json", nn::test::UNIGRAM_TOKENIZER);
        const auto siglip = nn::siglip::Siglip::create((weights / "text_embedding.onnx").string(),
                                                       (weights / "tokenizer.json").string(), std::nullopt);
        auto embedded = siglip.text_embedding({text});
        // The vector is handed out through a reference because the ASSERT macros need a function
        // that returns void. Callers wrap the call in ASSERT_NO_FATAL_FAILURE, so that a failure
        // in here ends them as well.
        ASSERT_TRUE(embedded) << embedded.error().describe();
        out = embedded->data;
    }
    // A reply that is not JSON yields a discarded value instead of an exception, so the case goes
    // on to its own expectations after a wrong status.
    json post(const std::string& target, const json& body) {
        auto reply = call("POST", target, body.dump());
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }

    // A work folder of the case's own, where the store opens (see ApiServer).
    tesvani::test::TempDir work_;
    // Must stay below work_, whose path it reads while it is constructed. Being last, it is also
    // destroyed first, while the folder still exists.
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
};

TEST_F(ImageSearchApi, TextSearchTrimsLimitsAndFallsBackWithoutTheModel) {
    // 120 rows are more than the 100 that the largest answer holds, so the upper limit can be
    // seen. The padded names run from 000.jpg to 119.jpg.
    for (int i = 0; i < 120; ++i) image(fmt::format("/lib/{:03}.jpg", i), fmt::format("H{}", i));
    // Gives each row a minute of its own by its id, so the last one inserted, 119.jpg, is the
    // newest and no tie can change the order.
    sql("UPDATE images SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', '2024-01-01', '+' || id || ' minutes')");

    struct Case {
        const char* query;
        int status;
        std::size_t rows;
        const char* text;
    };
    // %E3%80%80 is the ideographic space, which trims away just like %20, so both blank queries
    // end in the same message. Parameter names are case-sensitive: Search does not supply search.
    // For the row limit, 500 is cut to 100, a missing value also gives 100, and 0 gives 20.
    const Case cases[] = {
        {"search=%20%20", 500, 0, "请输入搜索内容"},
        {"search=%E3%80%80%E3%80%80", 500, 0, "请输入搜索内容"},
        {"Search=x", 400, 0, "Failed to deserialize query string: missing field `search`"},
        {"", 400, 0, "missing field `search`"},
        {"search=jpg&max_neighbors=-1", 400, 0, "invalid digit found in string"},
        {"search=jpg&threshold=abc", 400, 0, "invalid float literal"},
        {"search=jpg&max_neighbors=7", 200, 7, nullptr},
        {"search=jpg&max_neighbors=500", 200, 100, nullptr},
        {"search=jpg", 200, 100, nullptr},
        {"search=%20jpg%20&max_neighbors=0", 200, 20, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = call("GET", std::string("/items/search/content?") + c.query);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.text != nullptr) {
            EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
        }
        if (c.status == 200) {
            auto rows = json::parse(reply.body);
            EXPECT_EQ(rows.size(), c.rows);
            // Without the text model the newest rows come first.
            EXPECT_EQ(rows.at(0).at("name"), "119.jpg");
        }
    }
    // The fallback lists the rows of the filter, whose own text search is the same text.
    auto one = call_json("GET", "/items/search/content?search=007");
    // Only one of the 120 names contains 007, so a single row shows that the text was used as a
    // filter and the newest rows were not simply listed.
    EXPECT_EQ(names(one), std::vector<std::string>{"007.jpg"});
}

TEST_F(ImageSearchApi, TextSearchRanksTheImageStoredWithTheTextsEmbedding) {
    const auto weights = work_.path() / "weights";
    std::vector<float> cat;
    ASSERT_NO_FATAL_FAILURE(text_model_in(weights, "a cat", cat));
    // Negating each value gives cosine -1 with the text, as far away as a vector can be.
    std::vector<float> opposite = cat;
    for (float& x : opposite) x = -x;
    image("/lib/dog.jpg", "H2");
    image("/lib/cat.jpg", "H1");
    embedding("H1", cat);
    embedding("H2", opposite);
    rebuild_store();

    // The text is trimmed before it is embedded.
    auto rows = call_json("GET", "/items/search/content?search=%20a%20cat%20");
    // Fatal, because at(0) on the next line would throw on an empty answer.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.at(0).at("name"), "cat.jpg");
    EXPECT_EQ(names(rows), std::vector<std::string>{"cat.jpg"}) << "the opposite is below the threshold";
    fs::remove_all(weights);
}

// The search by meaning keeps ten candidates at least; the answer has no more rows than asked.
TEST_F(ImageSearchApi, TextSearchByMeaningAnswersAtMostMaxNeighbors) {
    const auto weights = work_.path() / "weights";
    std::vector<float> cat;
    ASSERT_NO_FATAL_FAILURE(text_model_in(weights, "a cat", cat));
    // All twelve contents carry the vector of the text itself, so none can drop out at the
    // threshold and only the row limit shortens the answer.
    for (int i = 0; i < 12; ++i) {
        image(fmt::format("/lib/cat{:02}.jpg", i), fmt::format("C{}", i));
        embedding(fmt::format("C{}", i), cat);
    }
    rebuild_store();
    // 5 lies under the ten candidates, so the answer has to be cut after the search. 11 lies over
    // ten, so the number of candidates has to grow with the request. Without a limit all 12 come
    // back.
    for (const auto& [query, rows] : std::vector<std::pair<std::string, std::size_t>>{
             {"search=a%20cat&max_neighbors=5", 5}, {"search=a%20cat&max_neighbors=11", 11}, {"search=a%20cat", 12}}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(call_json("GET", "/items/search/content?" + query).size(), rows);
    }
    fs::remove_all(weights);
}

TEST_F(ImageSearchApi, FeatureSearchAnswersNearestFirstWithoutDeletedRows) {
    // 250 contents, each nearer to e0 than the next; the deleted copy of the nearest stays out.
    for (int i = 0; i < 250; ++i) {
        const auto hash = fmt::format("H{:03}", i);
        // Names run against the hashes: H000 is 249.jpg and H249 is 000.jpg. An answer sorted by
        // name can therefore not pass for one sorted by nearness.
        image(fmt::format("/lib/{:03}.jpg", 249 - i), hash);
        // The similarity drops by 0.003 a step, from 1.0 for H000 to 0.253 for H249.
        embedding(hash, direction(768, 1.0 - 0.003 * i));
    }
    image("/lib/copy-of-nearest.jpg", "H000", true);
    image("/lib/second-copy.jpg", "H001");
    rebuild_store();

    auto all = post("/items/similarity/feature", {{"features", direction(768, 1.0)}, {"threshold", -1}, {"max", 300}});
    // Threshold -1 lets any cosine through and 300 exceeds the number of contents, so all 250 are
    // found. The second live image of H001 makes it 251 rows.
    ASSERT_EQ(all.size(), 251u);
    EXPECT_EQ(all.at(0).at("name"), "249.jpg");
    std::vector<std::string> hashes;
    for (const auto& row : all) hashes.push_back(row.at("file_hash").get<std::string>());
    // The padded numbers grow as the similarity falls, so ascending hashes mean nearest first.
    // Equal neighbours, such as the two rows of H001, still count as sorted.
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end())) << "hash-list order across the slices";
    EXPECT_EQ(all.at(1).at("file_hash"), "H001");
    EXPECT_EQ(all.at(2).at("file_hash"), "H001") << "one content stored twice appears twice";
    for (const auto& row : all) {
        EXPECT_TRUE(row.at("deleted_at").is_null());
        EXPECT_TRUE(row.at("features").is_null());
        EXPECT_TRUE(row.at("color_features").is_null());
    }

    struct Case {
        const char* name;
        json body;
        std::size_t rows;
    };
    // Limits count contents and not rows: ten contents are H000 to H009, which is 11 rows because
    // H001 is stored twice. In the same way 101 rows are the 100 contents down to H099, at
    // similarity 0.703. A vector whose length differs from the stored 768 finds nothing, but is no
    // error.
    const Case cases[] = {
        {"max 5 asks the store for ten", {{"features", direction(768, 1.0)}, {"max", 5}}, 11},
        {"default threshold keeps near rows", {{"features", direction(768, 1.0)}}, 101},
        {"10 values find nothing", {{"features", std::vector<float>(10, 1.0F)}}, 0},
        {"an empty vector finds nothing", {{"features", json::array()}}, 0},
        {"a negative max asks for one row", {{"features", direction(768, 1.0)}, {"max", -5}}, 11},
        {"the array form", json::array({direction(768, 1.0), nullptr, 2}), 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post("/items/similarity/feature", c.body).size(), c.rows);
    }
    // The filter narrows the answer.
    auto filtered = post("/items/similarity/feature?name=249", {{"features", direction(768, 1.0)}});
    EXPECT_EQ(names(filtered), std::vector<std::string>{"249.jpg"});
}

// The two face routes take different ways. The first goes from the vector to near faces and on to
// their images; the second goes from the vector to a stored person and on to the images of the
// faces assigned to that person.
TEST_F(ImageSearchApi, FaceSearchesFindImagesByNearestFacesAndByPerson) {
    // b.jpg is stored first and will also have the nearest face, so the expected order a, b can
    // come neither from insertion nor from nearness.
    image("/lib/b.jpg", "HB");
    image("/lib/a.jpg", "HA");
    image("/lib/c.jpg", "HC");
    image("/lib/gone.jpg", "HG", true);
    face(1, "HB", direction(512, 1.0));
    face(2, "HA", direction(512, 0.9));
    face(3, "HA", direction(512, 0.95));
    // Cosine 0 with the query, which is under the threshold of 0.5 used below.
    face(4, "HC", direction(512, 0.0));
    face(5, "HG", direction(512, 1.0));
    rebuild_store();

    auto found = post("/items/search/face", {{"features", direction(512, 1.0)}, {"threshold", 0.5}});
    // By path, the far face's image out, the soft-deleted one out, a.jpg once for two faces.
    EXPECT_EQ(names(found), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    EXPECT_TRUE(post("/items/search/face", {{"features", json::array()}}).empty());
    EXPECT_TRUE(post("/items/similarity/feature", {{"features", direction(512, 1.0)}}).empty())
        << "face ids are no content hashes";

    // The person's vector lies on axes 10 and 11 while the faces use 0 and 1. The images below can
    // therefore be found only through person_id and not through the faces' own vectors.
    sql("INSERT INTO persons (id, name, features, created_at) VALUES (7, 'p', ?, '2024-01-01T00:00:00Z')",
        {json_of(direction(512, 1.0, 10))});
    sql("UPDATE faces SET person_id = 7 WHERE id IN (1, 2)");
    // Gives person 0 a face, so that an answer which took "nobody" for id 0 would show c.jpg at
    // the last check.
    sql("UPDATE faces SET person_id = 0 WHERE id = 4");
    auto person = post("/items/face_features", {{"features", direction(512, 0.99, 10)}});
    EXPECT_EQ(names(person).size(), 2u);
    EXPECT_EQ(post("/items/face_features?limit=1", {{"features", direction(512, 0.99, 10)}}).size(), 1u);
    EXPECT_EQ(number("SELECT faces IS NULL FROM persons WHERE id = 7"), 1) << "the lookup writes nothing";
    // A face matching no stored person finds no images, not those of person 0.
    EXPECT_TRUE(post("/items/face_features", {{"features", direction(512, 1.0, 100)}}).empty());
}

TEST_F(ImageSearchApi, SimilarityListingSplitsStoredGroupsAtTheThreshold) {
    // Fills both columns: the listing leaves the vector out, but hands color_features on as
    // stored.
    auto features = [&](std::int32_t id, const std::vector<float>& v) {
        sql("UPDATE images SET features = ?, color_features = '[1]' WHERE id = ?", {json_of(v), id});
    };
    const auto small = album("g1", 0, std::string("group"));
    const auto large = album("g2", 0, std::string("group"));
    std::vector<std::int32_t> three;
    for (int i = 0; i < 3; ++i) {
        three.push_back(image(fmt::format("/lib/s{}.jpg", i), fmt::format("S{}", i)));
        // The cosines with axis 0 are 1.0, 0.99 and 0.98: close enough for one cluster by default,
        // yet not equal, so threshold 1 takes the three apart.
        features(three.back(), direction(16, 1.0 - 0.01 * i));
        member(small, fmt::format("/lib/s{}.jpg", i), fmt::format("S{}", i), std::string("group"));
    }
    const auto lone = image("/lib/lone.jpg", "S9");
    // At right angles to the other three. It shares their stored group but ends up alone, and a
    // cluster of one is not listed.
    features(lone, direction(16, 1.0, 8));
    member(small, "/lib/lone.jpg", "S9", std::string("group"));
    // A member without a vector cannot be compared and is missing from the clusters, but the
    // lookup by hash further down still returns it.
    image("/lib/novec.jpg", "S8");
    member(small, "/lib/novec.jpg", "S8", std::string("group"));
    const auto deleted = image("/lib/del.jpg", "S7", true);
    // The same vector as s0.jpg, so only the deletion can keep this image out of the cluster.
    features(deleted, direction(16, 1.0));
    member(small, "/lib/del.jpg", "S7", std::string("group"));
    for (int i = 0; i < 5; ++i) {
        const auto id = image(fmt::format("/lib/l{}.jpg", i), fmt::format("L{}", i));
        features(id, direction(16, 1.0, 4));
        member(large, fmt::format("/lib/l{}.jpg", i), fmt::format("L{}", i), std::string("group"));
    }
    // s0.jpg is in both places and l0.jpg only in the second. The lookup by location has to join
    // the two albums and still list s0.jpg once.
    member(album("place1", 0, std::string("geo")), "/lib/s0.jpg", "S0", std::string("geo"));
    const auto place2 = album("place2", 0, std::string("geo"));
    member(place2, "/lib/s0.jpg", "S0", std::string("geo"));
    member(place2, "/lib/l0.jpg", "L0", std::string("geo"));

    // In this listing the features field holds the image ids of the cluster and not a vector, so
    // its length is the cluster's size.
    auto sizes = [](const json& rows) {
        std::vector<std::size_t> out;
        for (const auto& row : rows) out.push_back(row.at("features").size());
        return out;
    };
    struct Case {
        const char* query;
        std::vector<std::size_t> sizes;
    };
    // Larger clusters come first. 1.8 is beyond any cosine and gives the same answer as no
    // threshold.
    const Case cases[] = {
        {"", {5, 3}},
        {"?similarity_threshold=1.8", {5, 3}},
        // 1 means identical: only the five equal vectors stay together.
        {"?similarity_threshold=1", {5}},
        {"?reset=true", {5, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(sizes(call_json("GET", std::string("/items/similarity") + c.query)), c.sizes);
    }
    auto rows = call_json("GET", "/items/similarity");
    const auto& cluster = rows.at(1);
    EXPECT_EQ(cluster.at("features").at(0), cluster.at("id")) << "the row's own id first";
    // A set, because only the place of the first id is fixed.
    std::set<std::int32_t> ids(cluster.at("features").begin(), cluster.at("features").end());
    EXPECT_EQ(ids, std::set<std::int32_t>(three.begin(), three.end()));
    EXPECT_EQ(cluster.at("color_features"), json({1}));
    EXPECT_EQ(call("GET", "/items/similarity?similarity_threshold=x").status, 400);

    // The stored group is returned here without being split by vectors: s0, s1, s2, lone and
    // novec.
    EXPECT_EQ(call_json("GET", "/items/similarity/S1").size(), 5u) << "live members, deleted one out";
    EXPECT_EQ(call_json("GET", "/items/similarity/S1?name=s").size(), 3u);
    EXPECT_TRUE(call_json("GET", "/items/similarity/s1").empty()) << "hashes match exactly";
    EXPECT_TRUE(call_json("GET", "/items/similarity/NOPE").empty());
    auto place = call_json("GET", "/items/similarity/location/S0");
    EXPECT_EQ(place.size(), 2u) << "members of both place albums, each once";
    EXPECT_TRUE(place.at(0).at("features").is_null());
    EXPECT_TRUE(call_json("GET", "/items/similarity/location/L1").empty());
}

}  // namespace
}  // namespace tesvani::server::test
