/*
 * Tests how images are filed into label albums, first through the pure rules for keywords, best
 * label and threshold, then through whole runs on a database. The GroupingRun fixture fills
 * images, embeddings and label albums, calls execute, and reads virtual_files and the album
 * counters back. Larger tests work out the expected members row by row with best_label while they
 * insert, so paging, id ranges and the vector store are measured against the plain rule. The last
 * two start background runs through grouping::run and watch their events, which needs the
 * process-wide sink set before the run and cleared afterwards.
 */
#include "vector/grouping.h"

#include "database/database.h"
#include "database/entity/features.h"
#include "entry/shutdown.h"
#include "event/event.h"
#include "nn/model_fixtures.h"
#include "nn/siglip.h"
#include "nn/siglip/tokenizer_fixtures.h"
#include "support/library_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vector/table_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

namespace tesvani::vector::grouping {
namespace {

namespace fs = std::filesystem;
using test::direction;
using test::json_of;

TEST(Grouping, KeywordsOfALabelText) {
    struct Case {
        const char* text;
        std::vector<std::string> keywords;
    };
    // Each keyword is trimmed and lowercased, also outside ASCII, and empty pieces are dropped
    // while repeats stay. The multibyte characters written as escapes act as separators or as
    // blanks to trim. Blanks inside a keyword survive, as in "total amount", and the mark between
    // 猫 and 狗 does not split.
    const Case cases[] = {
        {"Invoice, Receipt\xEF\xBC\x9B发票", {"invoice", "receipt", "发票"}},
        {"Menu", {"menu"}},
        {"", {}},
        {" ; , \xEF\xBC\x8C\xEF\xBC\x9B", {}},
        {"\xE3\x80\x80发票\xE3\x80\x80", {"发票"}},
        {"猫、狗", {"猫、狗"}},
        {"a; a", {"a", "a"}},
        {"Total Amount", {"total amount"}},
        {"ÄRGER\xEF\xBC\x8C Öl", {"ärger", "öl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(keywords(c.text), c.keywords);
    }
}

TEST(Grouping, BestLabelIsTheHighestAtOrAboveTheThresholdTiesToTheLater) {
    const std::vector<float> row = {1, 0, 0, 0};
    auto at = [](double cosine) { return direction(4, cosine); };
    struct Case {
        const char* name;
        std::vector<std::vector<float>> labels;
        float threshold;
        std::optional<std::size_t> best;
    };
    // The row is the unit vector e0, so a label's score is its first value over its norm: {-1, -1,
    // 0, 0} scores about -0.71 and stays below threshold 0. The empty label scores exactly 0,
    // which reaches threshold 0, so it wins over the negative one. Two labels at 0.95 tie, and
    // index 2 is returned, not 1.
    const Case cases[] = {
        {"0.80 0.95 0.95 at 0.9", {at(0.8), at(0.95), at(0.95)}, 0.9F, 2},
        {"0.95 0.60 at 0.9", {at(0.95), at(0.6)}, 0.9F, 0},
        {"all negative at 0", {{-1, 0, 0, 0}, {-1, -1, 0, 0}}, 0.0F, std::nullopt},
        {"equal to the threshold", {{0, 1, 0, 0}, {1, 0, 0, 0}}, 1.0F, 1},
        {"shorter label: common part over whole norms", {{1, 0}}, 1.0F, 0},
        {"empty label scores 0", {{}, {-1, 0, 0, 0}}, 0.0F, 0},
        {"no labels", {}, 0.0F, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(best_label(row, c.labels, c.threshold), c.best);
    }
}

TEST(Grouping, EffectiveThreshold) {
    struct Case {
        std::optional<float> given;
        float used;
    };
    // Values from 0 to 1 are used as given, including 1.0 itself. Outside that range the size of
    // the fractional part counts: 2.25 gives 0.25, -0.5 gives 0.5 and 2.0 gives 0. An absent
    // threshold means 0, while NaN and infinity give no threshold at all.
    for (const Case c : {Case{std::nullopt, 0.0F}, Case{0.85F, 0.85F}, Case{1.0F, 1.0F}, Case{2.25F, 0.25F},
                         Case{-0.5F, 0.5F}, Case{2.0F, 0.0F}}) {
        SCOPED_TRACE(c.given.value_or(-99));
        auto used = effective_threshold(c.given);
        ASSERT_TRUE(used);
        EXPECT_FLOAT_EQ(*used, c.used);
    }
    EXPECT_FALSE(effective_threshold(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(effective_threshold(std::numeric_limits<float>::infinity()));
}

// Two labels, L1 near e0 and L2 near e2; images h1 (like L1) and h2 (like L2) in /lib/a, h3
// (like L1) in /lib/ab, and h4 (like L1) elsewhere but in the album.
class GroupingRun : public test::Library {
protected:
    static void SetUpTestSuite() { nn::test::load_runtime(); }
    void SetUp() override {
        // The process id in the name keeps test processes running side by side from overwriting or
        // removing each other's tokenizer file.
        tokenizer_ = fs::path(testing::TempDir()) / ("grouping_tokenizer_" + std::to_string(::getpid()) + ".json");
        std::ofstream(tokenizer_) << nn::test::UNIGRAM_TOKENIZER;
    }
    void TearDown() override { fs::remove(tokenizer_); }

    TextModelFiles model() const { return {nn::test::model_path("siglip_text.onnx"), tokenizer_.string()}; }

    struct Kinds {
        std::string global, album, folder;
    };
    // These are the types under which a run files its members. In album scope they differ from the
    // type of the label albums themselves, which is absent there, so tests must look members up by
    // this kind and not by the label's own.
    static Kinds kinds(Family family) {
        switch (family) {
            case Family::Image: return {"img_group", "img_group_album", "img_group_folder"};
            case Family::Semantics: return {"semantic", "semantic_album", "semantic_folder"};
            case Family::Text: return {"zeroshot", "zeroshot_album", "zeroshot_folder"};
            case Family::Ocr: break;
        }
        return {"ocr_group", "ocr_group_album", "ocr_group_folder"};
    }

    //! The label vectors: stored ones, or the tiny text model's embeddings of the label texts.
    std::vector<std::vector<float>> label_vectors(Family family) {
        // The second vector lies along e2, at a right angle to the first, so an image made from
        // one label scores 0 against the other and cannot tie with it.
        if (family != Family::Text) return {direction(768, 1.0), direction(768, 1.0, 2)};
        const auto siglip = nn::siglip::Siglip::create(model().model, model().tokenizer, std::nullopt);
        auto rows = siglip.text_embedding({"cat", "dog"});
        EXPECT_TRUE(rows);
        // The result is one flat buffer of 768 values per text, in the order given: the first 768
        // belong to "cat" and the rest to "dog".
        return {std::vector<float>(rows->data.begin(), rows->data.begin() + 768),
                std::vector<float>(rows->data.begin() + 768, rows->data.end())};
    }

    //! An image whose compared data resembles label `label` (0 or 1).
    void add(Family family, const std::string& hash, const std::string& path, int label,
             const std::vector<std::vector<float>>& vectors) {
        // Each family reads its data from another place: Image from the vector in the image row,
        // Semantics and Text from the embeddings table, Ocr from the row's recognized text. The
        // Ocr texts match only without regard to case and inside words, since "A CAT here" must
        // meet "cat" and "hot dogs" must meet "dog".
        const bool ocr = family == Family::Ocr;
        const bool stored = family == Family::Image;
        image(hash, stored ? std::optional(vectors[label]) : std::nullopt, path, std::nullopt, std::nullopt,
              std::nullopt, ocr ? std::optional<std::string>(label == 0 ? "A CAT here" : "hot dogs") : std::nullopt);
        if (family == Family::Semantics || family == Family::Text) {
            run("INSERT INTO embeddings (file_hash, vector) VALUES (?, ?)", {hash, json_of(vectors[label])});
        }
    }

    //! An image row and its embedding of `type`, written in `session`.
    static utils::Result<void> embedded(database::Session& session, const std::string& hash,
                                        const char* type, const std::string& vector,
                                        std::optional<std::int64_t> id = std::nullopt) {
        // A NULL id is the next one.
        auto added = session.execute(
            "INSERT INTO embeddings (id, file_hash, type, vector) VALUES (?, ?, ?, ?)",
            {database::Value(id), hash, type, vector});
        if (!added) return std::move(added).error();
        added = session.execute(
            "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) "
            "VALUES (?, ?, '/lib', 1, 'image/jpeg', ?, '2024-01-01T00:00:00+00:00')",
            {hash + ".jpg", "/lib/" + hash + ".jpg", hash});
        if (!added) return std::move(added).error();
        return utils::ok();
    }

    // A set hides a hash that was filed twice, so tests that care about repeats also count the
    // rows of virtual_files.
    std::set<std::string> members(std::int64_t dir, const std::string& kind) {
        std::set<std::string> out;
        auto rows = conn().query("SELECT file_hash FROM virtual_files WHERE parent_id = ? AND type = ?", {dir, kind});
        EXPECT_TRUE(rows);
        for (const auto& row : *rows) out.insert(*row.at(0).text());
        return out;
    }

    //! 4 labels of 8 random values and 7000 embeddings with their images across a wide id gap;
    //! text embeddings, undecodable vectors and vectors of 5 values sit among them.
    struct RandomLibrary {
        static constexpr std::size_t DIMENSION = 8;
        static constexpr float THRESHOLD = 0.2F;
        std::vector<std::vector<float>> labels;
        std::vector<std::int64_t> label_ids;
        //! Per label, what the vector rule files there row by row.
        std::vector<std::set<std::string>> expected;
        //! The rows as a rebuild of the vector store writes them: those of DIMENSION values.
        table_file::Columns rebuilt;
        //! The hashes of the image embeddings that decode.
        std::set<std::string> images;
    };
    // Inserts the rows and works out, in the same pass, what a run must file and what a rebuilt
    // store would hold. The expected sets come from best_label on the decoded JSON, the same text
    // a run reads, so rounding in the JSON affects both sides alike.
    RandomLibrary random_library() {
        RandomLibrary out;
        // Values from a formula: all that matters is that the rows lean to different labels.
        auto wave = [](double seed, std::size_t n) {
            std::vector<float> v(n);
            for (std::size_t c = 0; c < n; ++c)
                v[c] = static_cast<float>(std::sin(seed * (c + 1.7) + c * 0.9));
            return v;
        };
        for (int l = 0; l < 4; ++l) {
            out.labels.push_back(wave(0.31 + l * 1.1, RandomLibrary::DIMENSION));
            out.label_ids.push_back(album(fmt::format("label {}", l), 0, "semantic", false,
                                          json_of(out.labels.back())));
        }
        out.expected.resize(out.labels.size());
        EXPECT_TRUE(conn().transaction([&](database::Session& session) -> utils::Result<void> {
            for (int i = 0; i < 7000; ++i) {
                // Every 11th a text embedding, every 97th not decodable, every 50th 5 values
                // long; the last 100 ids far beyond the others.
                const std::string json =
                    i % 97 == 5 ? std::string("[1, \"x\"]")
                                : json_of(wave(0.5 + i * 0.013,
                                               i % 50 == 7 ? 5 : RandomLibrary::DIMENSION));
                const bool text = i % 11 == 3;
                // The ids run from 1 to 6900 and then jump to 606900 through 606999, which leaves
                // whole id ranges without a row.
                const std::int32_t id = i < 6900 ? 1 + i : 600'000 + i;
                // 7919 shares no factor with 7000, so the hashes are a reordering of 0 to 6999:
                // none repeats, and their order differs from that of the ids. Row 1 gets 000919
                // and row 2 gets 001838.
                const std::string hash = fmt::format("{:06}", (i * 7919) % 7000);
                if (auto added = embedded(session, hash, text ? "text" : "image", json, id); !added)
                    return added;
                const auto decoded =
                    database::entity::decode_features(database::entity::Json{json});
                if (!decoded) continue;
                // The store columns take text embeddings as well, so this step has to stay ahead
                // of the check that skips them. Rows of 5 values are left out here yet can still
                // be filed below, because best_label compares the common part.
                if (decoded->size() == RandomLibrary::DIMENSION) {
                    out.rebuilt.ids.push_back(id);
                    out.rebuilt.hashes.push_back(hash);
                    out.rebuilt.matrix.insert(out.rebuilt.matrix.end(), decoded->begin(),
                                              decoded->end());
                }
                if (text) continue;
                out.images.insert(hash);
                if (const auto best = best_label(*decoded, out.labels, RandomLibrary::THRESHOLD)) {
                    out.expected[*best].insert(hash);
                }
            }
            return utils::ok();
        }));
        return out;
    }
    //! Each label album holds `filed` (one set per label) and counts it.
    void expect_filed(const RandomLibrary& library,
                      const std::vector<std::set<std::string>>& filed) {
        for (std::size_t l = 0; l < library.labels.size(); ++l) {
            SCOPED_TRACE(l);
            // An empty expected set would let a label pass without anything having been matched,
            // so the data must give every label at least one member.
            EXPECT_FALSE(filed[l].empty());
            EXPECT_EQ(members(library.label_ids[l], "semantic"), filed[l]);
            EXPECT_EQ(
                count("SELECT files FROM virtual_directories WHERE id = ?", {library.label_ids[l]}),
                static_cast<std::int64_t>(filed[l].size()));
        }
    }

    //! BULK_ROWS image embeddings near e0 with their images, enough for a bulk save, and one
    //! label album at e0 (its id).
    static constexpr int BULK_ROWS = 12'000;
    // Two INSERT ... SELECT statements over a recursive counter create the rows inside SQLite,
    // which is far quicker than 24,000 single inserts. The counter's limit is the first
    // placeholder in the text, so BULK_ROWS is bound before the vector. Hashes run from 00000 to
    // 11999, and both statements must format them alike for images and embeddings to meet.
    std::int64_t bulk_library() {
        const std::string numbers =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) ";
        run(numbers +
                "INSERT INTO embeddings (file_hash, type, vector) SELECT printf('%05d', i), "
                "'image', ? FROM n",
            {BULK_ROWS, json_of(direction(4, 0.9))});
        run(numbers +
                "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) SELECT "
                "printf('%05d.jpg', i), "
                "printf('/lib/%05d.jpg', i), '/lib', 1, 'image/jpeg', printf('%05d', i), "
                "'2024-01-01T00:00:00+00:00' FROM n",
            {BULK_ROWS});
        return album("e0", 0, "semantic", false, json_of(direction(4, 1.0)));
    }

    fs::path tokenizer_;
};

TEST_F(GroupingRun, FourFamiliesInThreeScopes) {
    const Family families[] = {Family::Image, Family::Semantics, Family::Text, Family::Ocr};
    enum class Scope { Global, Album, Folder };
    const Scope scopes[] = {Scope::Global, Scope::Album, Scope::Folder};
    for (const Family family : families) {
        const auto vectors = label_vectors(family);
        const auto kind = kinds(family);
        for (const Scope scope : scopes) {
            SCOPED_TRACE(fmt::format("family {} scope {}", static_cast<int>(family), static_cast<int>(scope)));
            // All twelve combinations share one database, so rows left by the previous one would
            // be matched again or hit the same hashes and paths.
            for (const char* table : {"virtual_files", "virtual_directories", "images", "embeddings"}) {
                run(fmt::format("DELETE FROM {}", table));
            }
            std::int64_t parent = 0;
            ZeroShotConfig config;
            std::string label_type = kind.global;
            // In album scope the labels are untyped children of the album. In folder scope they
            // are typed children of a directory named after the folder, and in global scope they
            // sit at the root.
            if (scope == Scope::Album) {
                parent = album("album");
                config.dir_id = static_cast<std::int32_t>(parent);
                label_type = "";
            } else if (scope == Scope::Folder) {
                parent = album("/lib/a", 0, kind.folder);
                config.folder = "/lib/a";
                label_type = kind.folder;
            }
            // Only these two families compare against a vector stored with the label. Text embeds
            // the label's name, which is why the names must be the "cat" and "dog" used in
            // label_vectors, and Ocr uses the keywords.
            const bool stored = family == Family::Image || family == Family::Semantics;
            auto label = [&](const std::string& name, int index) {
                return album(name, parent, label_type.empty() ? std::nullopt : std::optional(label_type), false,
                             stored ? std::optional(json_of(vectors[index])) : std::nullopt,
                             family == Family::Ocr ? std::optional<std::string>(index == 0 ? "cat; kitten" : "dog")
                                                   : std::nullopt);
            };
            const auto l1 = label("cat", 0);
            const auto l2 = label("dog", 1);
            add(family, "h1", "/lib/a/1.jpg", 0, vectors);
            add(family, "h2", "/lib/a/2.jpg", 1, vectors);
            add(family, "h3", "/lib/ab/3.jpg", 0, vectors);
            add(family, "h4", "/other/4.jpg", 0, vectors);
            // h3 stays outside the album although it resembles the first label, and h4 is inside
            // despite its distant path, so membership and not location must decide.
            if (scope == Scope::Album) {
                member(parent, "h1");
                member(parent, "h2");
                member(parent, "h4");
            }
            auto done = execute(family, config, conn(), model());
            ASSERT_TRUE(done) << done.error().describe();
            const std::string used = scope == Scope::Global  ? kind.global
                                     : scope == Scope::Album ? kind.album
                                                             : kind.folder;
            // h1, h3 and h4 all resemble the first label, and the scope narrows them. The album
            // lacks h3, and folder /lib/a excludes both /other and /lib/ab, although the latter
            // begins with the same characters.
            const std::set<std::string> first = scope == Scope::Global  ? std::set<std::string>{"h1", "h3", "h4"}
                                                : scope == Scope::Album ? std::set<std::string>{"h1", "h4"}
                                                                        : std::set<std::string>{"h1"};
            EXPECT_EQ(members(l1, used), first);
            EXPECT_EQ(members(l2, used), (std::set<std::string>{"h2"}));
            EXPECT_EQ(text("SELECT cover FROM virtual_directories WHERE id = ?", {l2}), "/lib/a/2.jpg");
            EXPECT_EQ(count("SELECT files FROM virtual_directories WHERE id = ?", {l1}),
                      static_cast<std::int64_t>(first.size()));
            // A second run replaces the first: the same members, once.
            ASSERT_TRUE(execute(family, config, conn(), model()));
            // The extra one is h2 under the second label, so a global run leaves 3 + 1 = 4 rows.
            // Members added twice would show up here.
            EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files WHERE type = ?", {used}),
                      static_cast<std::int64_t>(first.size() + 1));
        }
    }
}

TEST_F(GroupingRun, ThresholdsOfAStoredVectorRun) {
    const auto l = album("e0", 0, "semantic", false, json_of(direction(4, 1.0)));
    const double cosines[] = {1.0, 0.9, 0.6, 0.2, -0.3};
    for (std::size_t i = 0; i < 5; ++i) {
        run("INSERT INTO embeddings (file_hash, vector) VALUES (?, ?)",
            {"h" + std::to_string(i), json_of(direction(4, cosines[i]))});
        image("h" + std::to_string(i));
    }
    struct Case {
        std::optional<float> threshold;
        std::set<std::string> filed;
    };
    // With no threshold the limit is 0, which drops only h4 at -0.3. The value 2.25 acts as 0.25
    // and so also loses h3 at 0.2, and -0.5 acts as 0.5 with the same result. Each run has to
    // replace the members of the one before, or the smaller sets would not match.
    const Case cases[] = {
        {std::nullopt, {"h0", "h1", "h2", "h3"}}, {0.85F, {"h0", "h1"}},       {1.0F, {"h0"}},
        {2.25F, {"h0", "h1", "h2"}},             {-0.5F, {"h0", "h1", "h2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold.value_or(-99));
        ZeroShotConfig config;
        config.threshold = c.threshold;
        ASSERT_TRUE(execute(Family::Semantics, config, conn(), std::nullopt));
        EXPECT_EQ(members(l, "semantic"), c.filed);
    }
    ZeroShotConfig bad;
    bad.threshold = std::numeric_limits<float>::quiet_NaN();
    // An unusable threshold must fail before earlier members are cleared, so the sets of the last
    // case, -0.5, are still there.
    EXPECT_FALSE(execute(Family::Semantics, bad, conn(), std::nullopt));
    EXPECT_EQ(members(l, "semantic"), (std::set<std::string>{"h0", "h1", "h2"}));
}

TEST_F(GroupingRun, AlbumScopeKeepsUserMembersAndPagesPastMembersWithoutImages) {
    const auto a = album("album");
    const auto l = album("label", a, std::nullopt, false, json_of(direction(4, 1.0)));
    // This member does not have the type an album run files under, so the run must neither remove
    // it nor count it among its own.
    member(l, "user-added");
    // A page and more of members without image rows come first in hash order; 30 with images
    // follow.
    for (int i = 0; i < 1100; ++i) member(a, fmt::format("a{:04}", i));
    for (int i = 0; i < 30; ++i) {
        const std::string hash = fmt::format("b{:03}", i);
        member(a, hash);
        image(hash, direction(4, 1.0));
    }
    ZeroShotConfig config;
    config.dir_id = static_cast<std::int32_t>(a);
    ASSERT_TRUE(execute(Family::Image, config, conn(), std::nullopt));
    EXPECT_EQ(members(l, "img_group_album").size(), 30u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ? AND file_hash = 'user-added'", {l}), 1);
}

TEST_F(GroupingRun, WholeLibraryRunReadsEveryImageEmbeddingOnceAcrossPages) {
    const auto l = album("e0", 0, "semantic", false, json_of(direction(4, 1.0)));
    std::set<std::string> expected;
    // More rows than a page; every third is a text embedding, which is never filed.
    ASSERT_TRUE(conn().transaction([&](database::Session& session) -> utils::Result<void> {
        for (int i = 0; i < 2500; ++i) {
            // 7919 shares no factor with 2500, so each hash occurs once and in another order than
            // the ids. Paging by one column while ordering by the other would lose or repeat rows.
            const std::string hash = fmt::format("{:04}", (i * 7919) % 2500);
            const bool text = i % 3 == 0;
            if (auto added = embedded(session, hash, text ? "text" : "image", json_of(direction(4, 0.5))); !added) {
                return added;
            }
            // Of the 2500 rows, 834 have an index divisible by 3 and are text, which leaves 1666
            // to be filed. Their cosine of 0.5 clears the default threshold of 0.
            if (!text) expected.insert(hash);
        }
        return utils::ok();
    }));
    ASSERT_TRUE(execute(Family::Semantics, {}, conn(), std::nullopt));
    EXPECT_EQ(members(l, "semantic"), expected);
    // The set comparison above cannot see a row filed twice where two pages meet, but this count
    // can.
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files WHERE type = 'semantic'"),
              static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(count("SELECT files FROM virtual_directories WHERE id = ?", {l}),
              static_cast<std::int64_t>(expected.size()));
}

// The whole library is read in id ranges side by side: the albums must hold what the vector
// rule gives row by row in table order. The ids leave a wide gap, so some ranges are empty;
// text embeddings, undecodable vectors and vectors of another length sit among the rest.
TEST_F(GroupingRun, WholeLibraryGroupsAreTheRowByRowResultAcrossIdRanges) {
    // The fixed seed repeats the data from run to run. The exact values may differ between
    // standard libraries, which does no harm, as the expected sets are computed from the same
    // draws.
    std::mt19937 random(11);
    std::normal_distribution<float> value(0.0F, 1.0F);
    auto vector = [&](std::size_t dimension) {
        std::vector<float> v(dimension);
        for (auto& x : v) x = value(random);
        return v;
    };
    std::vector<std::vector<float>> labels;
    std::vector<std::int64_t> ids;
    for (int l = 0; l < 4; ++l) {
        labels.push_back(vector(8));
        ids.push_back(album(fmt::format("label {}", l), 0, "semantic", false, json_of(labels.back())));
    }
    constexpr float THRESHOLD = 0.2F;
    std::vector<std::set<std::string>> expected(labels.size());
    ASSERT_TRUE(conn().transaction([&](database::Session& session) -> utils::Result<void> {
        for (int i = 0; i < 7000; ++i) {
            const std::int64_t id = i < 6900 ? 1 + i : 600'000 + i;
            const std::string hash = fmt::format("{:06}", (i * 7919) % 7000);
            std::vector<float> row = vector(i % 50 == 7 ? 5 : 8);
            std::string json = json_of(row);
            const char* type = i % 11 == 3 ? "text" : "image";
            if (i % 97 == 5) json = "[1, \"x\"]";
            auto added = session.execute("INSERT INTO embeddings (id, file_hash, type, vector) VALUES (?, ?, ?, ?)",
                                         {id, hash, type, json});
            if (!added) return std::move(added).error();
            added = session.execute(
                "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) "
                "VALUES (?, ?, '/lib', 1, 'image/jpeg', ?, '2024-01-01T00:00:00+00:00')",
                {hash + ".jpg", "/lib/" + hash + ".jpg", hash});
            if (!added) return std::move(added).error();
            if (std::string_view(type) == "text" || i % 97 == 5) continue;
            // The rule is applied to the floats before they become JSON, whereas the run reads the
            // JSON, so json_of must keep enough digits for the best label to stay the same.
            if (const auto best = best_label(row, labels, THRESHOLD)) expected[*best].insert(hash);
        }
        return utils::ok();
    }));
    ZeroShotConfig config;
    config.threshold = THRESHOLD;
    ASSERT_TRUE(execute(Family::Semantics, config, conn(), std::nullopt));
    for (std::size_t l = 0; l < labels.size(); ++l) {
        SCOPED_TRACE(l);
        EXPECT_FALSE(expected[l].empty());
        EXPECT_EQ(members(ids[l], "semantic"), expected[l]);
        EXPECT_EQ(count("SELECT files FROM virtual_directories WHERE id = ?", {ids[l]}),
                  static_cast<std::int64_t>(expected[l].size()));
    }
}

// A whole-library run given the vector store's table matches the rows it holds under the same
// id and content hash from its floats and reads the text of the rest: with a store as a rebuild
// leaves it, one missing the newest rows, one whose rows moved to other contents, one that is
// not in id order or one that is empty, the albums are what the text gives row by row. A store
// row whose floats differ from the text shows which of the two was compared.
TEST_F(GroupingRun, WholeLibraryGroupsFromTheVectorStoreAreThoseOfTheText) {
    constexpr std::size_t DIMENSION = RandomLibrary::DIMENSION;
    const RandomLibrary library = random_library();
    const std::vector<std::vector<float>>& labels = library.labels;
    const std::vector<std::set<std::string>>& expected = library.expected;
    const table_file::Columns& rebuilt = library.rebuilt;
    // Copies the wanted rows of the rebuilt store. The matrix is one flat array in which row r
    // fills the values from r * 8 up to (r + 1) * 8, so ids, hashes and matrix have to be extended
    // together to stay aligned.
    auto keep = [&](auto&& wanted) {
        table_file::Columns out;
        for (std::size_t r = 0; r < rebuilt.rows(); ++r) {
            if (!wanted(r)) continue;
            out.ids.push_back(rebuilt.ids[r]);
            out.hashes.push_back(rebuilt.hashes[r]);
            out.matrix.insert(
                out.matrix.end(),
                rebuilt.matrix.begin() + static_cast<std::ptrdiff_t>(r * DIMENSION),
                rebuilt.matrix.begin() + static_cast<std::ptrdiff_t>((r + 1) * DIMENSION));
        }
        return out;
    };
    // Every third row keeps its id but gets another hash and negated floats. Matching by id alone
    // would use the negated floats and file the row elsewhere, so the expected albums come out
    // only if the hash is compared too.
    table_file::Columns moved = rebuilt;
    for (std::size_t r = 0; r < moved.rows(); r += 3) {
        moved.hashes[r] += "-before";
        for (std::size_t c = 0; c < DIMENSION; ++c)
            moved.matrix[r * DIMENSION + c] = -moved.matrix[r * DIMENSION + c];
    }
    table_file::Columns falling = rebuilt;
    std::reverse(falling.ids.begin(), falling.ids.end());
    std::reverse(falling.hashes.begin(), falling.hashes.end());
    // Whole rows are swapped from both ends towards the middle, so each id keeps its own hash and
    // floats and only the order changes. Reversing the flat matrix would also turn the values
    // inside each row around.
    for (std::size_t a = 0, b = falling.rows() - 1; a < b; ++a, --b) {
        std::swap_ranges(falling.matrix.begin() + static_cast<std::ptrdiff_t>(a * DIMENSION),
                         falling.matrix.begin() + static_cast<std::ptrdiff_t>((a + 1) * DIMENSION),
                         falling.matrix.begin() + static_cast<std::ptrdiff_t>(b * DIMENSION));
    }
    struct Case {
        const char* name;
        table_file::Columns columns;
    };
    const Case cases[] = {
        {"as rebuilt", rebuilt},
        {"without the newest rows", keep([&](std::size_t r) { return rebuilt.ids[r] < 4000; })},
        {"every third row moved to another content", moved},
        {"ids falling", falling},
        {"empty", {}},
    };
    tesvani::test::TempDir folder;
    ZeroShotConfig config;
    config.threshold = RandomLibrary::THRESHOLD;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto staged =
            table_file::Staged::write(folder / "image_embedding.table", DIMENSION, c.columns, 0);
        ASSERT_TRUE(staged) << staged.error().describe();
        // The run gets a pointer to the table inside staged, so staged must live until execute
        // returns.
        ASSERT_TRUE(execute(Family::Semantics, config, conn(), std::nullopt, &staged->table()));
        expect_filed(library, expected);
    }

    // Every stored row exactly label 0's vector: the stored rows go there, the rest as before.
    table_file::Columns like_first = rebuilt;
    for (std::size_t r = 0; r < like_first.rows(); ++r) {
        std::copy(labels[0].begin(), labels[0].end(),
                  like_first.matrix.begin() + static_cast<std::ptrdiff_t>(r * DIMENSION));
    }
    // Rows the store does not hold, such as those of 5 values, keep the label their text gives.
    // Stored rows now score 1 against label 0 and belong there, whatever their text says. The
    // store also holds text embeddings, hence the check against library.images before a hash is
    // expected.
    const std::set<std::string> stored(rebuilt.hashes.begin(), rebuilt.hashes.end());
    std::vector<std::set<std::string>> followed(labels.size());
    for (std::size_t l = 0; l < labels.size(); ++l) {
        for (const auto& hash : expected[l]) {
            if (!stored.count(hash)) followed[l].insert(hash);
        }
    }
    for (const auto& hash : stored) {
        if (library.images.count(hash)) followed[0].insert(hash);
    }
    auto staged =
        table_file::Staged::write(folder / "image_embedding.table", DIMENSION, like_first, 0);
    ASSERT_TRUE(staged) << staged.error().describe();
    ASSERT_TRUE(execute(Family::Semantics, config, conn(), std::nullopt, &staged->table()));
    expect_filed(library, followed);
}

// A save that writes most of the member table builds its indexes once after the rows: the
// table keeps exactly the indexes it had, and a save that fails midway rolls them back too.
TEST_F(GroupingRun, ABulkSaveKeepsTheMemberTableIndexes) {
    // Returns name and definition of each index from SQLite's schema table, so an index put back
    // under its old name but over other columns is noticed as well.
    auto indexes = [&] {
        std::vector<std::string> out;
        auto rows = conn().query(
            "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'virtual_files' "
            "ORDER BY name");
        EXPECT_TRUE(rows);
        for (const auto& row : *rows) out.push_back(*row.at(0).text());
        return out;
    };
    const auto before = indexes();
    // Fixes the number of indexes on virtual_files, so a schema change that adds or drops one has
    // to be followed here.
    ASSERT_EQ(before.size(), 5u);
    const auto l = album("e0", 0, "semantic", false, json_of(direction(4, 1.0)));
    constexpr int ROWS = 12'000;
    ASSERT_TRUE(conn().transaction([&](database::Session& session) -> utils::Result<void> {
        const std::string vector = json_of(direction(4, 0.9));
        for (int i = 0; i < ROWS; ++i) {
            if (auto added = embedded(session, fmt::format("{:05}", i), "image", vector); !added) return added;
        }
        return utils::ok();
    }));
    ASSERT_TRUE(execute(Family::Semantics, {}, conn(), std::nullopt));
    EXPECT_EQ(indexes(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ? AND type = 'semantic'", {l}), ROWS);
    // With INDEXED BY, SQLite fails the statement if it cannot use the named index, so this also
    // proves that the index is present and contains the new rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files INDEXED BY idx_virtual_files_file_hash WHERE file_hash = '00042'"), 1);

    // The refused hash lies near the end of the 12,000, so that in id or hash order thousands of
    // rows have gone in before the abort.
    run("CREATE TRIGGER refused BEFORE INSERT ON virtual_files WHEN NEW.file_hash = '11000' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_FALSE(execute(Family::Semantics, {}, conn(), std::nullopt));
    EXPECT_EQ(indexes(), before);
    // The failed run was to replace these members, so the full count shows that their removal was
    // undone together with the partial insert.
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ? AND type = 'semantic'", {l}), ROWS);
}

// A whole-library save reads the images' names and paths while the vectors are matched; when
// another connection commits in between, the save reads them again inside its transaction.
// Here the renaming commits while the run waits to write: its members carry the new names.
// (Should the commit land before the read, the names are new all the same.)
TEST_F(GroupingRun, ABulkSaveTakesTheNamesCommittedWhileItMatched) {
    constexpr int ROWS = BULK_ROWS;
    const auto l = bulk_library();
    // The transaction stays open with its change uncommitted, so the run still reads the old names
    // and cannot write until the commit. It has to commit on another thread, because execute
    // blocks this one, and the run must be ready to wait longer than the 300 ms delay.
    auto renaming = conn().begin();
    ASSERT_TRUE(renaming);
    ASSERT_TRUE(renaming->execute("UPDATE images SET name = 'new-' || name"));
    auto committer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return renaming->commit();
    });
    ASSERT_TRUE(execute(Family::Semantics, {}, conn(), std::nullopt));
    // Waits for the thread and checks its commit; without that commit no name would begin with
    // "new-".
    ASSERT_TRUE(committer.get());
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ? AND name LIKE 'new-%'", {l}),
        ROWS);
}

TEST_F(GroupingRun, FolderScopeIsAPathPrefixWithABoundaryAndNoWildcards) {
    struct Case {
        const char* folder;
        std::set<std::string> filed;
    };
    // A trailing slash changes nothing. As a pattern, "/lib/a_" would match /lib/ab and "/lib/a%"
    // would match every path here, so the last two cases show that both characters are taken
    // literally.
    const Case cases[] = {
        {"/lib/a", {"in"}},
        {"/lib/a/", {"in"}},
        {"/lib/a%", {"pct"}},
        {"/lib/a_", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        for (const char* table : {"virtual_files", "virtual_directories", "images"}) run(fmt::format("DELETE FROM {}", table));
        // The folder needs a directory entry of the folder kind, and the label hangs below it.
        // Without such an entry the run ends with "Directory not found", as the case after the
        // loop shows.
        const auto folder = album(c.folder, 0, "img_group_folder");
        const auto l = album("label", folder, "img_group_folder", false, json_of(direction(4, 1.0)));
        image("in", direction(4, 1.0), "/lib/a/1.jpg");
        image("sibling", direction(4, 1.0), "/lib/ab/2.jpg");
        image("pct", direction(4, 1.0), "/lib/a%/3.jpg");
        // Path and vector would both qualify this image, so only the flag passed as the last
        // argument can keep it out of the result.
        image("gone", direction(4, 1.0), "/lib/a/4.jpg", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
        ZeroShotConfig config;
        config.folder = c.folder;
        ASSERT_TRUE(execute(Family::Image, config, conn(), std::nullopt));
        EXPECT_EQ(members(l, "img_group_folder"), c.filed);
    }
    ZeroShotConfig missing;
    missing.folder = "/nowhere";
    auto done = execute(Family::Image, missing, conn(), std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Directory not found");
    ZeroShotConfig no_album;
    no_album.dir_id = 987654;
    EXPECT_EQ(execute(Family::Ocr, no_album, conn(), std::nullopt).error().message(), "Directory not found");
}

TEST_F(GroupingRun, AFailedSaveKeepsTheEarlierMembersAndCovers) {
    const auto l = album("label", 0, "img_group", false, json_of(direction(4, 1.0)));
    image("h1", direction(4, 1.0));
    image("h1", direction(4, 1.0), "/lib/copy/h1.jpg");  // one content at two paths: one member
    ASSERT_TRUE(execute(Family::Image, {}, conn(), std::nullopt));
    EXPECT_EQ(members(l, "img_group").size(), 1u);
    // Counts rows, because the set above would also have size 1 if both copies had been filed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files"), 1);
    image("h2", direction(4, 1.0));
    // The trigger refuses every insert, so the save fails only after the run has matched its
    // images. The caller gets the general "save error" and not the trigger's text.
    run("CREATE TRIGGER no_members BEFORE INSERT ON virtual_files BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto done = execute(Family::Image, {}, conn(), std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "save error");
    // A save replaces the earlier members, so h1 can only remain if the removal is rolled back
    // with the failed insert. The new h2 must not appear.
    EXPECT_EQ(members(l, "img_group"), (std::set<std::string>{"h1"}));
    EXPECT_NE(text("SELECT cover FROM virtual_directories WHERE id = ?", {l}), "<none>");
}

TEST_F(GroupingRun, ZeroShotWithoutTheTextModelChangesNothing) {
    const auto l = album("cat", 0, "zeroshot");
    member(l, "earlier", "zeroshot");
    run("INSERT INTO embeddings (file_hash, vector) VALUES ('h1', ?)", {json_of(direction(768, 1.0))});
    // The missing model is not an error: the run reports success, but it has to stop before
    // clearing members, or "earlier" would be gone with nothing to replace it.
    ASSERT_TRUE(execute(Family::Text, {}, conn(), std::nullopt));
    EXPECT_EQ(members(l, "zeroshot"), (std::set<std::string>{"earlier"}));
    // The keyword family needs no model files.
    const auto k = album("k", 0, "ocr_group", false, std::nullopt, "cat");
    // The keyword "cat" sits inside "Concatenate", so it is found within a word and without regard
    // to case.
    image("o1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Concatenate");
    ASSERT_TRUE(execute(Family::Ocr, {}, conn(), std::nullopt));
    EXPECT_EQ(members(k, "ocr_group"), (std::set<std::string>{"o1"}));
}

TEST_F(GroupingRun, RunSendsOneStartAndOneEndAndIgnoresAStartWhileRunning) {
    std::mutex mutex;
    std::vector<std::string> events;  // guarded by mutex
    // The run may send its events from its own thread, so the list is filled and copied under the
    // mutex.
    event::set_websocket_sink([&](std::string_view name, const nlohmann::json& payload) {
        if (name != "classification") return;
        std::lock_guard hold(mutex);
        events.push_back(payload.dump());
    });
    auto seen = [&] {
        std::lock_guard hold(mutex);
        return events;
    };
    // Setting the flag by hand imitates a run in progress without the timing of a real one. The
    // start that follows must return without sending any event.
    runing(Family::Semantics, true);
    grouping::run(Family::Semantics, {});
    EXPECT_TRUE(seen().empty());
    runing(Family::Semantics, false);
    // No database in this process: the run fails and still ends with its event and a clear flag.
    grouping::run(Family::Semantics, {});
    // Waits for the flag as well as the two events, since the test does not rely on which of them
    // comes last.
    ASSERT_TRUE(test::eventually([&] { return seen().size() == 2 && !is_running(Family::Semantics); }));
    // Payloads are compared as text, which works because nlohmann::json keeps object keys sorted,
    // whatever order they were written in. The inner {0, 0} becomes an array, as its first element
    // is not a string.
    const auto start = nlohmann::json{{"status", 0}, {"progress", {0, 0}}}.dump();
    const auto end = nlohmann::json{{"status", 2}, {"progress", {0, 0}}}.dump();
    EXPECT_EQ(seen(), (std::vector<std::string>{start, end}));
    // The sink refers to this test's local variables, so it must be removed before they go out of
    // scope.
    event::set_websocket_sink({});
}

// The process's shutdown sequence ends a run before the database closes: when it returns no
// run is left, and the run, stopped before it could write, wrote none of its members (the
// earlier member stays). The test holds the write lock until the stop has begun, so the run's
// save cannot start earlier; without a cancellation point it would file every row afterwards.
TEST_F(GroupingRun, ShutdownEndsARunMidwayAndItsSaveRollsBack) {
    // grouping::run takes no connection and uses the process's database, so the environment must
    // name the fixture's file before init is called.
    test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    ASSERT_TRUE(database::init());
    std::mutex mutex;
    std::vector<int> statuses;  // guarded by mutex
    event::set_websocket_sink([&](std::string_view name, const nlohmann::json& payload) {
        if (name != "classification") return;
        std::lock_guard hold(mutex);
        statuses.push_back(payload["status"].get<int>());
    });
    constexpr int ROWS = 30000;
    const auto l = album("e0", 0, "semantic", false, json_of(direction(64, 1.0)));
    member(l, "earlier", "semantic");
    // The counter is set to match the one member added by hand, so that the check for 1 at the end
    // shows the run left it alone.
    run("UPDATE virtual_directories SET files = 1 WHERE id = ?", {l});
    ASSERT_TRUE(conn().transaction([&](database::Session& session) -> utils::Result<void> {
        const std::string vector = json_of(direction(64, 0.9));
        for (int i = 0; i < ROWS; ++i) {
            if (auto added = embedded(session, fmt::format("{:05}", i), "image", vector); !added) return added;
        }
        return utils::ok();
    }));
    // Declared outside the block because the write transaction must be rolled back before get is
    // called. Shutdown waits for the run and the run may be waiting for the lock, so getting the
    // result while still holding it could block forever.
    std::future<void> shutdown;
    {
        auto writing = conn().begin();
        ASSERT_TRUE(writing);
        grouping::run(Family::Semantics, {});
        ASSERT_TRUE(is_running(Family::Semantics));
        shutdown = std::async(std::launch::async, [] { entry::shutdown::run(); });
        // The second condition ends the wait if the sequence has already finished; a wait of zero
        // seconds only polls the future.
        ASSERT_TRUE(test::eventually([&] {
            return stopping() || shutdown.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        ASSERT_TRUE(writing->rollback());
    }
    shutdown.get();
    EXPECT_FALSE(is_running(Family::Semantics));
    {
        std::lock_guard hold(mutex);
        // A stopped run still sends its end event, status 2, so listeners are not left with a run
        // that seems to go on.
        EXPECT_EQ(statuses, (std::vector<int>{0, 2}));
    }
    event::set_websocket_sink({});
    EXPECT_EQ(members(l, "semantic"), (std::set<std::string>{"earlier"}));
    EXPECT_EQ(count("SELECT files FROM virtual_directories WHERE id = ?", {l}), 1);
    // After the sequence a run ends before it begins; the seam accepts runs again.
    grouping::run(Family::Semantics, {});
    EXPECT_FALSE(is_running(Family::Semantics));
    // The stop applies to the whole process, so without this later tests in the same binary could
    // not start a run.
    reset();
}

}  // namespace
}  // namespace tesvani::vector::grouping
