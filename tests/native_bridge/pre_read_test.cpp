#include "native_bridge/fs.h"

#include "database/connection.h"
#include "database/database.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "server/route/utils/tree.h"
#include "support/temp_dir.h"
#include "utils/dir/walker.h"
#include "utils/log_setup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace tesvani::native_bridge::fs {
namespace {

namespace stdfs = std::filesystem;

// The key the directory-tree route looks up for these roots with the filter on.
std::string route_key(const std::vector<std::string>& roots) {
    return server::route::utils::tree_cache_key(roots, true);
}

// The process database on a temporary library, with the log file in the work folder.
class PreRead : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(utils::log::install_file((work_ / "logs").string()));
        ASSERT_TRUE(database::init().has_value());
    }
    void TearDown() override { database::database_close_blocking(); }

    void add_folder(const stdfs::path& path, const char* created, std::optional<std::string> type = {}) {
        auto done = db_.connection().execute(
            "INSERT INTO folders (name, type, path, created_at) VALUES ('f', ?, ?, ?)",
            {type ? database::Value(*type) : database::Value(), path.string(), std::string(created)});
        ASSERT_TRUE(done) << done.error().describe();
    }
    void add_kv(const std::string& key) {
        auto done = db_.connection().execute(
            "INSERT INTO kv (key, value, created_at) VALUES (?, '[]', '2024-01-01T00:00:00Z')", {key});
        ASSERT_TRUE(done) << done.error().describe();
    }
    // key -> value of every kv row whose key starts with "tree:" or "TREE:".
    std::map<std::string, nlohmann::json> trees() {
        std::map<std::string, nlohmann::json> out;
        auto rows = db_.connection().query("SELECT key, value FROM kv WHERE lower(substr(key, 1, 5)) = 'tree:'");
        EXPECT_TRUE(rows);
        for (const auto& row : *rows) out[*row.at(0).text()] = nlohmann::json::parse(*row.at(1).text());
        return out;
    }
    std::string log_text() const { return tesvani::test::read_file(work_ / "logs" / "tesvani.log"); }

    tesvani::test::TempDir work_;
    tesvani::test::TempDir library_;
    tesvani::test::TempDatabase db_;
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    tesvani::test::ScopedEnv url_{"TESVANI_DATABASE_URL", db_.url(true)};
};

TEST_F(PreRead, NoFoldersStoresAnEmptyListAndDropsOtherTrees) {
    add_kv("tree:0000000000000001");
    add_kv("TREE:other-cache");
    ASSERT_TRUE(pre_read_dir_trees());
    const auto stored = trees();
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.at(route_key({})), nlohmann::json::array());
    EXPECT_TRUE(stored.contains("TREE:other-cache"));
    EXPECT_NE(log_text().find("文件统计, 文件数量: 0, 图片数量: 0"), std::string::npos);
}

TEST_F(PreRead, TwoFoldersGiveOneRowOfTwoTreesNewestFirst) {
    const auto older = library_ / "older";
    const auto newer = library_ / "newer";
    stdfs::create_directories(older / "sub" / "deep");
    stdfs::create_directories(newer);
    tesvani::test::write_file(older / "a.jpg", "x");
    tesvani::test::write_file(older / "sub" / "deep" / "b.PNG", "x");
    tesvani::test::write_file(older / "notes.txt", "x");
    tesvani::test::write_file(newer / "c.webp", "x");
    stdfs::create_symlink(older / "a.jpg", newer / "link.jpg");  // a link is no regular file here
    add_folder(older, "2024-01-01T00:00:00Z");
    add_folder(newer, "2024-02-01T00:00:00Z");
    add_folder(library_ / "typed", "2024-03-01T00:00:00Z", "x");  // only folders without a type
    add_kv("tree:0000000000000001");

    ASSERT_TRUE(pre_read_dir_trees());
    const auto stored = trees();
    ASSERT_EQ(stored.size(), 1u);
    const auto& [key, value] = *stored.begin();
    EXPECT_EQ(key, route_key({newer.string(), older.string()}));
    ASSERT_EQ(value.size(), 2u);
    EXPECT_EQ(value[0]["path"], newer.generic_string());
    EXPECT_EQ(value[1]["path"], older.generic_string());
    EXPECT_EQ(value[1]["children"].size(), 1u);
    // Four regular files; images: a.jpg, b.PNG, c.webp and the link followed to a.jpg.
    EXPECT_NE(log_text().find("文件统计, 文件数量: 4, 图片数量: 4"), std::string::npos) << log_text();

    // The same folders at the next start give the same single key.
    ASSERT_TRUE(pre_read_dir_trees());
    EXPECT_EQ(trees().size(), 1u);
    EXPECT_TRUE(trees().contains(key));
}

// One walk gives the tree and both counts: regular files without links, images with links
// followed as the indexing walk follows them, a link back up the tree not entered twice.
TEST_F(PreRead, OneWalkCountsAsTheIndexingWalkDoes) {
    const auto root = library_ / "root";
    const auto outside = library_ / "outside";
    stdfs::create_directories(root / "sub" / "deep");
    stdfs::create_directories(outside / "inner");
    for (const auto& file : {root / "a.jpg", root / "notes.txt", root / "sub" / "b.png", root / "sub" / "deep" / "c.JPG",
                             outside / "x.jpg", outside / "y.txt", outside / "inner" / "z.jpg"}) {
        tesvani::test::write_file(file, "x");
    }
    stdfs::create_symlink(outside / "x.jpg", root / "picture.jpg");
    stdfs::create_directory_symlink(outside, root / "elsewhere");
    stdfs::create_directory_symlink(root, root / "sub" / "up");
    stdfs::create_directory_symlink(root, outside / "back");
    add_folder(root, "2024-01-01T00:00:00Z");

    ASSERT_TRUE(pre_read_dir_trees());
    // Files: a, notes, b, c. Images: a, b, c, the linked picture, x and z through the link.
    EXPECT_NE(log_text().find("文件统计, 文件数量: 4, 图片数量: 6"), std::string::npos) << log_text();
    EXPECT_EQ(utils::dir::walker::count_files_in_dirs({root.string()}, {"jpg,png"}), 6u);
    const auto stored = trees();
    const auto& tree = stored.at(route_key({root.string()}))[0];
    ASSERT_EQ(tree["children"].size(), 1u);
    EXPECT_EQ(tree["children"][0]["name"], "sub");
    ASSERT_EQ(tree["children"][0]["children"].size(), 1u);
    EXPECT_EQ(tree["children"][0]["children"][0]["name"], "deep");
}

TEST_F(PreRead, RegularFilesAreCountedAcrossFoldersWithoutFollowingLinks) {
    for (int i = 0; i < 3; ++i) {
        const auto dir = library_ / std::to_string(i) / "x";
        stdfs::create_directories(dir);
        for (int j = 0; j <= i; ++j) tesvani::test::write_file(dir / std::to_string(j), "");
    }
    stdfs::create_directory_symlink(library_ / "0", library_ / "1" / "loop");
    EXPECT_EQ(count_regular_files({(library_ / "0").string(), (library_ / "1").string(), (library_ / "2").string(),
                                   (library_ / "missing").string()}),
              6u);
}

}  // namespace
}  // namespace tesvani::native_bridge::fs
