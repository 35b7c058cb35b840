#include "vector/image_embedding.h"

#include "database/database.h"
#include "native_bridge/event.h"
#include "server/init.h"
#include "utils/log_setup.h"
#include "vector/vector_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <sstream>

namespace tesvani::vector::image_embedding {
namespace {

namespace fs = std::filesystem;
using test::direction;
using test::json_of;

class VectorImageEmbedding : public testing::Test {
protected:
    // The store and the webview channel are process-wide: each case opens its own, in its own
    // work folder.
    void SetUp() override {
        close();
        native_bridge::event::reset();
        auto receiver = native_bridge::event::init();
        ASSERT_TRUE(receiver);
        receiver_.emplace(std::move(*receiver));
        ASSERT_TRUE(utils::log::install_file((work_ / "logs").string()));
    }
    void TearDown() override {
        close();
        native_bridge::event::reset();
    }
    std::vector<std::string> drain_events() {
        std::vector<std::string> names;
        while (auto event = receiver_->try_recv()) names.push_back(event->name + " " + event->payload);
        return names;
    }
    const database::Connection& conn() { return db_.connection(); }
    fs::path arroy() const { return work_ / "data" / "arroy"; }
    std::string log_text() const {
        std::ifstream in(work_ / "logs" / "tesvani.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    TableCounts counts() {
        auto counted = tables_count();
        EXPECT_TRUE(counted) << counted.error().describe();
        return counted ? *counted : TableCounts{99, 99, 99};
    }

    tesvani::test::TempDatabase db_;
    tesvani::test::TempDir work_;
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    test::VectorRows rows_{db_.connection()};
    std::optional<native_bridge::event::Receiver> receiver_;
};

TEST_F(VectorImageEmbedding, FreshStoreCountsZeroAndLeavesTheEngineEmpty) {
    // A table whose name only begins with a store table's name is not that table.
    tesvani::test::write_file(arroy() / "image_embedding_old.table", "x");
    EXPECT_EQ(counts(), (TableCounts{0, 0, 0}));
    for (const auto& table : TABLES) EXPECT_TRUE(fs::is_regular_file(arroy() / (std::string(table.name) + ".table")));
    EXPECT_FALSE(is_running());
    stop();
    EXPECT_FALSE(is_running());

    // The count did not fill ENGINE: the first search still loads the rows written since.
    rows_.embedding("H1", json_of(direction(768, 1.0)));
    EXPECT_EQ(search(conn(), direction(768, 1.0), 10, std::nullopt), std::vector<std::string>{"H1"});
    EXPECT_EQ(counts(), (TableCounts{1, 0, 0}));
}

TEST_F(VectorImageEmbedding, RebuildTakesEveryUsableVectorAndSkipsTheRest) {
    rows_.embedding("E1", json_of(direction(768, 1.0)));
    rows_.embedding("E2", json_of(direction(768, 0.5)));
    rows_.embedding("E3", "not json");
    rows_.embedding("E4", "[1, \"x\"]");
    rows_.embedding("E5", "[]");
    rows_.embedding("E6", json_of(direction(384, 1.0)));
    rows_.image("I1", json_of(direction(384, 1.0)));
    rows_.image("I2", json_of(direction(384, 0.9)), true);
    rows_.image("I3", std::nullopt);
    rows_.face(42, json_of(direction(512, 1.0)), true);
    rows_.face(43, "[]");

    auto rebuilt = rebuild(conn());
    ASSERT_TRUE(rebuilt) << rebuilt.error().describe();
    EXPECT_EQ(*rebuilt, RebuildOutcome::Rebuilt);
    EXPECT_FALSE(is_running());
    EXPECT_EQ(counts(), (TableCounts{2, 2, 1}));
    EXPECT_EQ(search(conn(), direction(768, 1.0), 10, std::nullopt), (std::vector<std::string>{"E1", "E2"}));
    // Soft-deleted rows are in; faces answer with their id as text.
    EXPECT_EQ(search(conn(), direction(384, 1.0), 10, std::nullopt), (std::vector<std::string>{"I1", "I2"}));
    EXPECT_EQ(search(conn(), direction(512, 1.0), 10, std::nullopt), std::vector<std::string>{"42"});

    const std::string log = log_text();
    EXPECT_NE(log.find("image_embedding: 4 stored vectors skipped (not decodable or not 768 values)"), std::string::npos);
    EXPECT_NE(log.find("face_feature: 1 stored vectors skipped"), std::string::npos);
    EXPECT_NE(log.find("重建搜索索引完成!"), std::string::npos);
    EXPECT_NE(log.find("vector tables rebuilt in"), std::string::npos);

    // The tables remember how many rows they were built from, skipped ones included, so an
    // unchanged database needs no rebuild, while a new row does.
    ASSERT_TRUE(try_rebuild(conn()));
    EXPECT_TRUE(drain_events().empty());
    rows_.face(44, json_of(direction(512, 0.3)));
    ASSERT_TRUE(try_rebuild(conn()));
    EXPECT_EQ(drain_events(), std::vector<std::string>{"embedded null"});
    EXPECT_EQ(counts(), (TableCounts{2, 2, 2}));
    EXPECT_NE(log_text().find(" 图片embedding数量: 6, 图片特征数量: 2, 人脸特征数量: 3"), std::string::npos);
    EXPECT_NE(log_text().find("重置搜索索引完成!"), std::string::npos);
}

// Rows that cannot be used may sit anywhere among good ones: each good row keeps its own
// vector, the rows after a skipped one too.
TEST_F(VectorImageEmbedding, RowsAfterASkippedOneKeepTheirOwnVectors) {
    rows_.embedding("E1", json_of(direction(768, 1.0, 0)));
    rows_.embedding("X1", "[1, \"x\"]");
    rows_.embedding("X2", "[0.5, 0.5]");
    rows_.embedding("E2", json_of(direction(768, 1.0, 10)));
    rows_.embedding("X3", json_of(direction(767, 1.0, 20)));
    rows_.embedding("E3", json_of(direction(768, 1.0, 20)));
    ASSERT_TRUE(rebuild(conn()));
    EXPECT_EQ(counts(), (TableCounts{3, 0, 0}));
    EXPECT_EQ(search(conn(), direction(768, 1.0, 0), 10, std::nullopt), std::vector<std::string>{"E1"});
    EXPECT_EQ(search(conn(), direction(768, 1.0, 10), 10, std::nullopt), std::vector<std::string>{"E2"});
    EXPECT_EQ(search(conn(), direction(768, 1.0, 20), 10, std::nullopt), std::vector<std::string>{"E3"});
}

// A source is read in id ranges side by side: the table holds the usable rows in id order,
// each with its own vector, across ranges, empty ones among them, and skipped rows.
TEST_F(VectorImageEmbedding, RebuildAcrossIdRangesKeepsTheDatabaseOrder) {
    std::vector<std::int32_t> expected;
    ASSERT_TRUE(conn().transaction([&](database::Session& session) -> utils::Result<void> {
        for (int i = 0; i < 6000; ++i) {
            // A gap of ids between the first rows and the last: some ranges hold nothing.
            const std::int32_t id = i < 5900 ? 1 + i : 900'000 + i;
            const bool usable = i % 37 != 4;
            const std::string vector = usable ? json_of(direction(384, 1.0, i % 384)) : "[0.5]";
            auto added = session.execute(
                "INSERT INTO faces (id, path, features, b_box, file_hash, face_hash, rgba_hash, created_at) "
                "VALUES (?, '/c', ?, '{}', 'F', ?, '', '2024-01-01T00:00:00+00:00')",
                {id, json_of(direction(512, 1.0, i % 512)), fmt::format("face{}", i)});
            if (!added) return std::move(added).error();
            added = session.execute(
                "INSERT INTO images (id, name, path, folder, size, mime, file_hash, features, created_at) "
                "VALUES (?, 'n', ?, '/l', 1, 'image/jpeg', ?, ?, '2024-01-01T00:00:00+00:00')",
                {id, fmt::format("/l/{}", id), fmt::format("I{}", id), vector});
            if (!added) return std::move(added).error();
            if (usable) expected.push_back(id);
        }
        return utils::ok();
    }));
    rows_.embedding("E1", json_of(direction(768, 1.0)));
    ASSERT_TRUE(rebuild(conn()));
    auto engine = SearchEngine::open(arroy());
    ASSERT_TRUE(engine);
    const auto& images = engine->table(1);
    EXPECT_EQ(images.source_rows(), 6000u);
    ASSERT_EQ(images.rows(), expected.size());
    for (std::size_t row = 0; row < images.rows(); ++row) {
        const std::int32_t id = expected[row];
        ASSERT_EQ(images.id(row), id) << row;
        EXPECT_EQ(images.hash(row), fmt::format("I{}", id));
        const int i = id < 900'000 ? id - 1 : id - 900'000;
        EXPECT_EQ(images.row(row)[i % 384], 1.0F) << row;
    }
    const auto& faces = engine->table(2);
    ASSERT_EQ(faces.rows(), 6000u);
    EXPECT_EQ(faces.hash(0), "1");
    EXPECT_EQ(faces.hash(5999), std::to_string(900'000 + 5999));
}

// FNV-1a over a whole file.
std::uint64_t digest_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c; in.get(c);) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return h;
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Values whose norms and text forms are not round: each row differs from its neighbours.
std::vector<float> uneven(std::size_t dimension, int seed) {
    std::vector<float> v(dimension);
    for (std::size_t c = 0; c < dimension; ++c)
        v[c] = static_cast<float>(std::sin(seed * 0.37 + c * 1.3) / (1 + c % 7));
    return v;
}

// The table files keep their exact bytes, however the rows were read and written: the digests
// are those of files written by the one sequential writer, over id gaps (ranges without rows),
// rows without vectors, undecodable and wrong-length vectors and hashes of uneven lengths.
TEST_F(VectorImageEmbedding, RebuiltTableFilesKeepTheirBytes) {
    ASSERT_TRUE(conn().transaction([&](database::Session& session) -> utils::Result<void> {
        for (int i = 0; i < 90; ++i) {
            const std::int32_t id = i < 30 ? 1 + i : i < 60 ? 5000 + 3 * i : 900'000 + i;
            std::optional<std::string> features = json_of(uneven(384, i));
            if (i % 11 == 3) features = std::nullopt;
            if (i % 13 == 5) features = "[0.5, 0.25]";
            if (i % 17 == 8) features = "[1, \"x\"]";
            auto added = session.execute(
                "INSERT INTO images (id, name, path, folder, size, mime, file_hash, features, "
                "created_at) "
                "VALUES (?, 'n', ?, '/l', 1, 'image/jpeg', ?, ?, '2024-01-01T00:00:00+00:00')",
                {id, fmt::format("/l/{}", id), fmt::format("I{}", std::string(1 + i % 9, 'h')),
                 database::Value(features)});
            if (!added) return std::move(added).error();
            if (i % 2 == 0 && i % 19 != 2) {
                added = session.execute(
                    "INSERT INTO faces (id, path, features, b_box, file_hash, face_hash, "
                    "rgba_hash, created_at) "
                    "VALUES (?, '/c', ?, '{}', 'F', ?, '', '2024-01-01T00:00:00+00:00')",
                    {id, i % 23 == 4 ? std::string("not json") : json_of(uneven(512, i)),
                     fmt::format("face{}", i)});
                if (!added) return std::move(added).error();
            }
            if (i % 5 == 0) {
                added = session.execute(
                    "INSERT INTO embeddings (id, file_hash, vector) VALUES (?, ?, ?)",
                    {id * 7, fmt::format("E{}", i), json_of(uneven(768, i))});
                if (!added) return std::move(added).error();
            }
        }
        return utils::ok();
    }));
    ASSERT_TRUE(rebuild(conn()));

    const std::array<std::uint64_t, 3> digests = {0x967e040b010879b2, 0x5588b89164fd47ed,
                                                  0xa6929beb9fa7d7e2};
    for (std::size_t t = 0; t < TABLES.size(); ++t) {
        SCOPED_TRACE(TABLES[t].name);
        const fs::path file = arroy() / (std::string(TABLES[t].name) + ".table");
        EXPECT_EQ(fmt::format("{:016x}", digest_of(file)), fmt::format("{:016x}", digests[t]));

        // The rows read back and written again as whole columns give the same bytes.
        auto table = table_file::open(file);
        ASSERT_TRUE(table) << table.error().describe();
        table_file::Columns columns;
        for (std::size_t row = 0; row < table->rows(); ++row) {
            columns.ids.push_back(table->id(row));
            columns.hashes.emplace_back(table->hash(row));
            columns.matrix.insert(columns.matrix.end(), table->row(row),
                                  table->row(row) + table->dimension());
        }
        const fs::path again = work_ / "again.table";
        auto staged =
            table_file::Staged::write(again, table->dimension(), columns, table->source_rows());
        ASSERT_TRUE(staged && staged->commit());
        EXPECT_TRUE(bytes_of(again) == bytes_of(file));
    }
}

TEST_F(VectorImageEmbedding, AnEmptySourceEmptiesOnlyItsOwnTable) {
    rows_.image("I1", json_of(direction(384, 1.0)));
    rows_.face(7, json_of(direction(512, 1.0)));
    ASSERT_TRUE(rebuild(conn()));
    EXPECT_EQ(counts(), (TableCounts{0, 1, 1}));
    EXPECT_NE(log_text().find("没有图片embedding数据，跳过重建"), std::string::npos);
    EXPECT_EQ(log_text().find("没有图片特征数据"), std::string::npos);
}

TEST_F(VectorImageEmbedding, AFailedRebuildLeavesTheOldTablesSearchable) {
    rows_.embedding("E1", json_of(direction(768, 1.0)));
    rows_.image("I1", json_of(direction(384, 1.0)));
    rows_.face(1, json_of(direction(512, 1.0)));
    ASSERT_TRUE(rebuild(conn()));

    // The image-feature file can no longer be replaced: a folder with content sits at its name.
    fs::remove(arroy() / "image_feature.table");
    tesvani::test::write_file(arroy() / "image_feature.table" / "keep", "x");
    rows_.image("I2", json_of(direction(384, 1.0)));
    rows_.embedding("E2", json_of(direction(768, 1.0)));
    auto failed = try_rebuild(conn());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().describe().find("image_feature"), std::string::npos) << failed.error().describe();
    EXPECT_FALSE(is_running());
    EXPECT_TRUE(drain_events().empty());
    EXPECT_EQ(search(conn(), direction(384, 1.0), 10, std::nullopt), std::vector<std::string>{"I1"});
    EXPECT_EQ(search(conn(), direction(512, 1.0), 10, std::nullopt), std::vector<std::string>{"1"});
    EXPECT_EQ(search(conn(), direction(768, 1.0), 10, std::nullopt).size(), 2u);
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(arroy())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(VectorImageEmbedding, ASkippedRebuildLeavesTheRunningOnesFlag) {
    rows_.embedding("E1", json_of(direction(768, 1.0)));
    // A pool of one connection, lent out: the first rebuild waits for it inside its read.
    database::PoolOptions options;
    options.url = db_.url(false);
    options.max_connections = 1;
    options.min_connections = 1;
    auto small = database::Connection::open(options);
    ASSERT_TRUE(small) << small.error().describe();
    auto held = small->acquire();
    ASSERT_TRUE(held);
    auto first = std::async(std::launch::async, [&] { return rebuild(*small); });
    ASSERT_TRUE(test::eventually([] { return is_running(); }));

    auto second = rebuild(conn());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, RebuildOutcome::AlreadyRunning);
    stop();
    EXPECT_TRUE(is_running());
    ASSERT_TRUE(try_rebuild(conn()));
    EXPECT_TRUE(is_running());
    EXPECT_TRUE(drain_events().empty());

    { auto released = std::move(*held); }
    auto done = first.get();
    ASSERT_TRUE(done) << done.error().describe();
    EXPECT_EQ(*done, RebuildOutcome::Rebuilt);
    EXPECT_FALSE(is_running());
    EXPECT_EQ(counts(), (TableCounts{1, 0, 0}));
}

// After the database's vectors were all removed, no search may answer with them: neither from
// the tables on disk (which a first search would load) nor from the open engine.
TEST_F(VectorImageEmbedding, ResetEmptiesTheTablesOnDiskAndInTheEngine) {
    {
        auto store = SearchEngine::open(arroy());
        ASSERT_TRUE(store) << store.error().describe();
        TableContent old{{{1}, {"OLD"}, direction(768, 1.0)}, 1};
        ASSERT_TRUE(store->rebuild_table({old, std::nullopt, std::nullopt}));
    }
    ASSERT_TRUE(reset());
    EXPECT_TRUE(search(conn(), direction(768, 1.0), 10, std::nullopt).empty());
    EXPECT_EQ(counts(), (TableCounts{0, 0, 0}));

    rows_.embedding("E1", json_of(direction(768, 1.0)));
    rows_.image("I1", json_of(direction(384, 1.0)));
    rows_.face(1, json_of(direction(512, 1.0)));
    ASSERT_TRUE(rebuild(conn()));
    EXPECT_EQ(search(conn(), direction(768, 1.0), 10, std::nullopt), std::vector<std::string>{"E1"});
    ASSERT_TRUE(reset());
    for (std::size_t dimension : {768, 384, 512}) {
        EXPECT_TRUE(search(conn(), direction(dimension, 1.0), 10, std::nullopt).empty()) << dimension;
    }
    EXPECT_EQ(counts(), (TableCounts{0, 0, 0}));
    auto reopened = SearchEngine::open(arroy());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->counts(), (TableCounts{0, 0, 0}));
    // The tables are built from nothing now: a database still holding rows gets a rebuild.
    ASSERT_TRUE(try_rebuild(conn()));
    EXPECT_EQ(drain_events(), std::vector<std::string>{"embedded null"});
}

// Grouping takes the embedding table as the store holds it: the engine's once it is open, the
// file in the store's folder before that, and nothing (with nothing created) without a store.
TEST_F(VectorImageEmbedding, TheEmbeddingTableIsTheEnginesElseTheFilesElseNone) {
    EXPECT_FALSE(embedding_table());
    EXPECT_FALSE(fs::exists(arroy()));

    rows_.embedding("E1", json_of(direction(768, 1.0)));
    rows_.embedding("E2", json_of(direction(768, 0.5)));
    ASSERT_TRUE(rebuild(conn()));
    auto from_engine = embedding_table();
    ASSERT_TRUE(from_engine);
    ASSERT_EQ(from_engine->rows(), 2u);
    EXPECT_EQ(from_engine->hash(1), "E2");

    close();
    auto from_file = embedding_table();
    ASSERT_TRUE(from_file);
    ASSERT_EQ(from_file->rows(), 2u);
    EXPECT_EQ(from_file->id(0), from_engine->id(0));
    EXPECT_EQ(std::vector<float>(from_file->row(1), from_file->row(1) + 768), direction(768, 0.5));
    // A snapshot: a later rebuild replaces the file, not what was taken.
    rows_.embedding("E3", json_of(direction(768, 0.2)));
    ASSERT_TRUE(rebuild(conn()));
    EXPECT_EQ(from_file->rows(), 2u);
    EXPECT_EQ(embedding_table()->rows(), 3u);
}

TEST_F(VectorImageEmbedding, TwoFirstSearchesFillTheTablesOnce) {
    for (int i = 0; i < 50; ++i) rows_.embedding(fmt::format("H{:02}", i), json_of(direction(768, 0.99 - i * 0.01)));
    std::vector<std::future<std::vector<std::string>>> searches;
    for (int i = 0; i < 4; ++i) {
        searches.push_back(std::async(std::launch::async, [&] { return search(conn(), direction(768, 1.0), 5, 0.0F); }));
    }
    for (auto& s : searches) EXPECT_EQ(s.get().size(), 10u);
    EXPECT_EQ(counts(), (TableCounts{50, 0, 0}));
}

TEST_F(VectorImageEmbedding, SearchKeepsTheNearestAboveTheThreshold) {
    // Row i has the cosine 0.95 - 0.03 i with the query: 26 rows lie above 0.18.
    for (int i = 0; i < 30; ++i) rows_.embedding(fmt::format("H{:02}", i), json_of(direction(768, 0.95 - 0.03 * i)));
    rows_.image("I1", json_of(direction(384, 0.5)));
    rows_.face(42, json_of(direction(512, 0.5)));
    ASSERT_TRUE(rebuild(conn()));
    const std::vector<float> query = direction(768, 1.0);
    const auto names = [](int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(fmt::format("H{:02}", i));
        return out;
    };
    // Exactly the similarity of row 3: a row at the threshold is dropped.
    std::vector<float> row3 = direction(768, 0.95 - 0.03 * 3);
    const float at_row3 = cosine_similarity(query, row3);

    struct Case {
        const char* name;
        std::vector<float> query;
        std::size_t limit;
        std::optional<float> threshold;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"limit 1 still gives ten", query, 1, std::nullopt, names(10)},
        {"limit 10", query, 10, std::nullopt, names(10)},
        {"limit 25", query, 25, std::nullopt, names(25)},
        {"default threshold 0.18 cuts at 26 rows", query, 100, std::nullopt, names(26)},
        {"given threshold", query, 100, 0.5F, names(15)},
        {"threshold equal to a row's similarity", query, 100, at_row3, names(3)},
        {"threshold 1 gives nothing", query, 100, 1.0F, {}},
        {"384 values search the image features", direction(384, 1.0), 10, std::nullopt, {"I1"}},
        {"512 values search the faces", direction(512, 1.0), 10, std::nullopt, {"42"}},
        {"512 values above the face's similarity", direction(512, 1.0), 10, 0.6F, {}},
        {"100 values match no table", direction(100, 1.0), 10, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search(conn(), c.query, c.limit, c.threshold), c.expected);
    }
}

// A table of many scan blocks, its rows shuffled so that the nearest ones lie in different
// blocks: every limit gives the rows by falling cosine, a tie to the earlier row, whatever
// the row's length.
TEST_F(VectorImageEmbedding, SearchOrderHoldsAcrossScanBlocks) {
    // 1,000 cosines 0.0009 apart from 0.95 down, each held by two equal rows, plus one zero row.
    constexpr std::size_t distinct = 1000;
    struct Planned {
        std::size_t rank;
        std::vector<float> vector;
    };
    std::mt19937 random(11);
    std::vector<Planned> planned;
    const float scales[] = {0.25F, 1.0F, 3.0F};
    for (std::size_t rank = 0; rank < distinct; ++rank) {
        // The cosine with the query (the first axis) on the first value, the rest on another.
        const double cosine = 0.95 - 0.0009 * static_cast<double>(rank);
        std::vector<float> v(768, 0.0F);
        v[0] = static_cast<float>(cosine);
        v[1 + random() % 767] = static_cast<float>(std::sqrt(1 - cosine * cosine));
        const float scale = scales[random() % 3];
        for (float& x : v) x *= scale;
        planned.push_back({rank, v});
        planned.push_back({rank, v});
    }
    planned.push_back({distinct, std::vector<float>(768, 0.0F)});
    std::shuffle(planned.begin(), planned.end(), random);

    TableContent content;
    std::vector<std::pair<std::size_t, std::size_t>> expected_order;  // rank, row
    for (std::size_t row = 0; row < planned.size(); ++row) {
        content.columns.ids.push_back(static_cast<std::int32_t>(row));
        content.columns.hashes.push_back(fmt::format("R{}", row));
        content.columns.matrix.insert(content.columns.matrix.end(), planned[row].vector.begin(),
                                      planned[row].vector.end());
        expected_order.emplace_back(planned[row].rank, row);
    }
    content.source_rows = planned.size();
    std::sort(expected_order.begin(), expected_order.end());
    auto store = SearchEngine::open(arroy());
    ASSERT_TRUE(store) << store.error().describe();
    ASSERT_TRUE(store->rebuild_table({content, std::nullopt, std::nullopt}));

    const std::size_t limits[] = {1, 20, 700, planned.size() + 5};
    for (const std::size_t limit : limits) {
        SCOPED_TRACE(limit);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < std::min(limit, expected_order.size()); ++i) {
            expected.push_back(fmt::format("R{}", expected_order[i].second));
        }
        auto found = store->search(direction(768, 1.0), limit, -1.5F);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, expected);
    }
}

TEST_F(VectorImageEmbedding, DamagedTableFilesOpenEmptyAndAreRebuilt) {
    rows_.embedding("E1", json_of(direction(768, 1.0)));
    rows_.image("I1", json_of(direction(384, 1.0)));
    ASSERT_EQ(counts(), (TableCounts{0, 0, 0}));
    tesvani::test::write_file(arroy() / "image_embedding.table", std::string(200, 'x'));
    auto image_feature = arroy() / "image_feature.table";
    fs::resize_file(image_feature, fs::file_size(image_feature) + 3);
    // A write another process never finished is cleared away.
    tesvani::test::write_file(arroy() / "face_feature.table.tmp-1-0", "partial");

    EXPECT_EQ(counts(), (TableCounts{0, 0, 0}));
    const std::string log = log_text();
    EXPECT_NE(log.find("table image_embedding opened empty"), std::string::npos);
    EXPECT_NE(log.find("table image_feature opened empty"), std::string::npos);
    EXPECT_FALSE(fs::exists(arroy() / "face_feature.table.tmp-1-0"));
    ASSERT_TRUE(try_rebuild(conn()));
    EXPECT_EQ(counts(), (TableCounts{1, 1, 0}));
}

TEST_F(VectorImageEmbedding, StartUpRebuildsOnceAndNotAgainForUnchangedData) {
    // The library database of the process, in the work folder.
    auto pool = database::init();
    ASSERT_TRUE(pool) << pool.error().describe();
    test::VectorRows library(*pool);
    library.embedding("E1", json_of(direction(768, 1.0)));
    library.embedding("E2", "[0.5]");
    library.image("I1", json_of(direction(384, 1.0)));
    library.face(5, json_of(direction(512, 1.0)));

    { auto tasks = server::on_init(server::init::default_hooks()); }
    EXPECT_EQ(counts(), (TableCounts{1, 1, 1}));
    EXPECT_EQ(drain_events(), std::vector<std::string>{"embedded null"});
    EXPECT_NE(log_text().find("image_embedding.rebuild.success"), std::string::npos);

    // What a restarted process reads from the files matches the database, so nothing runs.
    auto reopened = SearchEngine::open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->table(0).source_rows(), 2u);
    { auto tasks = server::on_init(server::init::default_hooks()); }
    EXPECT_TRUE(drain_events().empty());
    database::database_close_blocking();
}

}  // namespace
}  // namespace tesvani::vector::image_embedding
