/*
 * Checks searching images by text against a temporary database and a temporary work directory.
 * When no text model loads from that directory, the words of the text narrow the rows and the page
 * says so in words_only; when one loads, its embedding of the text is compared with the stored
 * embeddings, directly or through the index. Most tests of the second path pass a backend with a
 * fixed query embedding and a counted index, so the expected order follows from the inserted
 * vectors. Model files have to be in place before the search is called.
 */
#include "database/items/images_search.h"

#include "database/items/images_fixture.h"
#include "nn/model_fixtures.h"
#include "nn/siglip.h"
#include "nn/siglip/tokenizer_fixtures.h"
#include "support/scoped_env.h"

#include <fmt/core.h>
#include <filesystem>

#include <gtest/gtest.h>

namespace tesvani::database::items::images {
namespace {

// Ignores the text and answers with the same embedding, so ranking depends only on the vectors a
// test stores.
class FixedTextModel : public TextModel {
public:
    explicit FixedTextModel(std::vector<float> embedding) : embedding_(std::move(embedding)) {}
    utils::Result<std::vector<float>> text_embedding(const std::string&) override {
        return embedding_;
    }

private:
    std::vector<float> embedding_;
};

class ItemsImagesSearch : public testing::Test {
protected:
    const Connection& conn() { return db_.connection(); }

    // Gives the work directory text model files that load, so the semantic path runs.
    void install_model_files() {
        nn::test::load_runtime();
        std::filesystem::create_directories(work_ / "weights");
        // Without overwrite_existing the copy would fail on a file that is already there.
        std::filesystem::copy_file(nn::test::model_path("siglip_text.onnx"), work_ / "weights" / "text_embedding.onnx",
                                   std::filesystem::copy_options::overwrite_existing);
        tesvani::test::write_file(work_ / "weights" / "tokenizer.json", nn::test::UNIGRAM_TOKENIZER);
    }
    // The first function makes the text model, the second stands for the index. The model maker
    // holds its own copy of the query vector, while the index function holds this, so a backend
    // must not outlive the fixture.
    SemanticBackend backend(std::vector<float> query) {
        return {[query](const std::string&, const std::string&) -> std::unique_ptr<TextModel> {
                    return std::make_unique<FixedTextModel>(query);
                },
                [this](const std::vector<float>&, std::optional<float>, const Connection&,
                       std::size_t) {
                    // Tells the two semantic paths apart: 0 after a direct comparison, 1 after one
                    // trip to the index.
                    ++index_searches_;
                    // H3 comes before H1 on purpose, so rows sorted by hash would not pass for
                    // rows in index order.
                    return std::vector<std::string>{"H3", "H1"};
                }};
    }
    std::vector<std::string> names(const std::vector<entity::images::Model>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.name);
        return out;
    }
    // Filtering on deleted is enough to make the search compare embeddings directly, where an
    // empty Query goes to the index.
    static Query live() {
        Query q;
        q.deleted = false;
        return q;
    }

    tesvani::test::TempDatabase db_;
    tesvani::test::TempDir work_;
    // Has to stay below work_, whose path it reads: members are built in the order they are
    // declared.
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    test::LibraryRows rows_{db_.connection()};
    int index_searches_ = 0;
};

TEST_F(ItemsImagesSearch, WithoutModelFilesListsFilteredRowsNewestFirst) {
    rows_.image("/l/lake.jpg", "H1");
    rows_.image("/l/lake2.jpg", "H2");
    rows_.image("/l/road.jpg", "H3");
    // Gives the rows consecutive days, id 2 becoming 2024-01-02. The fixed zero in front only
    // makes a valid date for ids of one digit.
    ASSERT_TRUE(conn().execute("UPDATE images SET created_at = '2024-01-0' || id || 'T00:00:00Z'"));
    Query q;
    q.search = "lake";
    // Both lakes pass the filter, and the limit of 1 keeps the newer one, lake2.jpg.
    auto rows = search(q, std::nullopt, "a lake", conn(), 1);
    ASSERT_TRUE(rows) << rows.error().describe();
    EXPECT_EQ(names(rows->rows), std::vector<std::string>{"lake2.jpg"});
    // Without a filter of its own the text's words narrow the rows: nothing unrelated comes back
    // as a match, and the answer says why it matched words only, naming the missing model.
    auto page = search(Query{}, std::nullopt, "lake", conn(), 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(names(page->rows), (std::vector<std::string>{"lake2.jpg", "lake.jpg"}));
    ASSERT_TRUE(page->words_only);
    EXPECT_NE(page->words_only->find("Search by meaning is unavailable"), std::string::npos);
    EXPECT_NE(page->words_only->find("text_embedding.onnx"), std::string::npos) << *page->words_only;
    // The names lake.jpg and road.jpg both contain the letter a, so this also shows that the short
    // word alone lets no row in. Finding nothing is a success with no rows, not an error.
    auto none = search(Query{}, std::nullopt, "a dog on a beach", conn(), 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->rows.empty());
}

// Files by the models' names that are no models count as missing: the words are matched, and the
// answer says which model failed to load, never a bare failure of the search.
TEST_F(ItemsImagesSearch, ModelFilesThatDoNotLoadFallBackToTheWordsAndSayWhy) {
    nn::test::load_runtime();
    tesvani::test::write_file(work_ / "weights" / "text_embedding.onnx", "m");
    tesvani::test::write_file(work_ / "weights" / "tokenizer.json", "t");
    rows_.image("/l/lake.jpg", "H1");
    rows_.image("/l/road.jpg", "H2");
    auto rows = search(Query{}, std::nullopt, "lake", conn(), 5);
    ASSERT_TRUE(rows) << rows.error().describe();
    EXPECT_EQ(names(rows->rows), std::vector<std::string>{"lake.jpg"});
    ASSERT_TRUE(rows->words_only);
    EXPECT_NE(rows->words_only->find(fmt::format("text embedding model (text_embedding.onnx), which failed to load from {}",
                                                 (work_.path() / "weights" / "text_embedding.onnx").generic_string())),
              std::string::npos)
        << *rows->words_only;
}

TEST_F(ItemsImagesSearch, DirectComparisonRanksAndKeepsTheFilter) {
    install_model_files();
    rows_.image("/l/best.jpg", "H1");
    rows_.image("/l/best-copy.jpg", "H1", true);
    rows_.image("/l/good.jpg", "H2");
    rows_.image("/l/far.jpg", "H3");
    rows_.image("/l/short.jpg", "H4");
    rows_.image("/l/other.jpg", "H5", true);
    // Against the query [1,0] the products are 1 for H1, 0.6 for H2 and 0 for H3. H4 lacks the
    // second component and is still ranked above H2, as its one shared component gives 1.
    rows_.embedding("H1", "[1,0]");
    rows_.embedding("H2", "[0.6,0.8]");
    rows_.embedding("H3", "[0,1]");
    rows_.embedding("H4", "[1]");

    // No threshold is given, yet far.jpg with its 0 is left out, so a floor applies by default.
    auto rows = search(live(), std::nullopt, "q", conn(), 1, backend({1, 0}));
    ASSERT_TRUE(rows) << rows.error().describe();
    // Up to ten hashes are kept whatever the limit; the copy that is soft-deleted stays out.
    EXPECT_EQ(names(rows->rows), (std::vector<std::string>{"best.jpg", "short.jpg", "good.jpg"}));
    EXPECT_EQ(index_searches_, 0);

    // The threshold of 0.7 now drops good.jpg, which scores 0.6.
    auto strict = search(live(), 0.7F, "q", conn(), 1, backend({1, 0}));
    ASSERT_TRUE(strict);
    EXPECT_EQ(names(strict->rows), (std::vector<std::string>{"best.jpg", "short.jpg"}));
}

TEST_F(ItemsImagesSearch, WholeLibraryGoesThroughTheIndex) {
    install_model_files();
    rows_.image("/l/a.jpg", "H1");
    rows_.image("/l/c.jpg", "H3");
    rows_.image("/l/d.jpg", "H3", true);
    auto rows = search(Query{}, std::nullopt, "q", conn(), 5, backend({1, 0}));
    ASSERT_TRUE(rows);
    EXPECT_EQ(index_searches_, 1);
    // Each hash from the index expands to its rows: H3 gives c.jpg and d.jpg, then H1 gives a.jpg.
    // The deleted d.jpg stays in because this query does not filter on deleted.
    EXPECT_EQ(names(rows->rows), (std::vector<std::string>{"c.jpg", "d.jpg", "a.jpg"}));

    // A filter that matches no row gives an empty page, whatever the index would have offered.
    Query none;
    none.name = "nothing";
    auto empty = search(none, std::nullopt, "q", conn(), 5, backend({1, 0}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rows.empty());
}

TEST_F(ItemsImagesSearch, TheInstalledBackendFindsTheImageWhoseEmbeddingIsTheQuerys) {
    nn::test::load_runtime();
    const auto weights = work_.path() / "weights";
    std::filesystem::create_directories(weights);
    std::filesystem::copy_file(nn::test::model_path("siglip_text.onnx"), weights / "text_embedding.onnx");
    tesvani::test::write_file(weights / "tokenizer.json", nn::test::UNIGRAM_TOKENIZER);
    // Loads the same two files the search will use, so both get the same embedding for "a cat".
    const auto siglip = nn::siglip::Siglip::create((weights / "text_embedding.onnx").string(),
                                                   (weights / "tokenizer.json").string(), std::nullopt);
    auto embedding = siglip.text_embedding({"a cat"});
    ASSERT_TRUE(embedding) << embedding.error().describe();
    // Writes a vector as a JSON array. The {} format prints the shortest text that reads back as
    // the same float, so nothing is lost on the way into the database.
    const auto json = [](const std::vector<float>& v, float scale) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + fmt::format("{}", v[i] * scale);
        return out + "]";
    };
    rows_.image("/l/cat.jpg", "H1");
    rows_.image("/l/anti.jpg", "H2");
    rows_.embedding("H1", json(embedding->data, 1.0F));
    // The negated vector points the opposite way, the least similar an embedding can be.
    rows_.embedding("H2", json(embedding->data, -1.0F));

    // No backend is passed, so the default one runs. The limit of 5 has room for both images; only
    // similarity keeps anti.jpg out.
    auto rows = search(Query{}, std::nullopt, "a cat", conn(), 5);
    ASSERT_TRUE(rows) << rows.error().describe();
    EXPECT_EQ(names(rows->rows), std::vector<std::string>{"cat.jpg"});
}

}  // namespace
}  // namespace tesvani::database::items::images
