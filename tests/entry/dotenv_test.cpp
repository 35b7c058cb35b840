#include "entry/dotenv.h"

#include "utils/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace tesvani;

namespace {

struct Tree {
    fs::path root;
    Tree() {
        root = fs::temp_directory_path() / ("tesvani_dotenv_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "a" / "b" / "c");
    }
    ~Tree() { fs::remove_all(root); }
    void write(const fs::path& file, const std::string& text) const { std::ofstream(root / file) << text; }
};

std::optional<std::string> no_lookup(std::string_view) { return std::nullopt; }

}  // namespace

TEST(EntryDotenv, NearestFileWinsAndSetVariablesAreKept) {
    Tree tree;
    tree.write("a/.env", "TESVANI_DOTENV_PARENT=parent\n");
    EXPECT_EQ(entry::dotenv::find(tree.root / "a" / "b" / "c"), tree.root / "a" / ".env");
    tree.write("a/b/.env", "TESVANI_DOTENV_A=from_file\nTESVANI_DOTENV_B=from_file\n");
    EXPECT_EQ(entry::dotenv::find(tree.root / "a" / "b" / "c"), tree.root / "a" / "b" / ".env");
    EXPECT_EQ(entry::dotenv::find(tree.root / "a" / "b"), tree.root / "a" / "b" / ".env");

    utils::env::set("TESVANI_DOTENV_A", "from_environment");
    entry::dotenv::load(tree.root / "a" / "b" / "c");
    EXPECT_EQ(utils::env::get("TESVANI_DOTENV_A"), "from_environment");
    EXPECT_EQ(utils::env::get("TESVANI_DOTENV_B"), "from_file");
    EXPECT_EQ(utils::env::get("TESVANI_DOTENV_PARENT"), std::nullopt);
}

// Another user may leave a ".env" in a shared folder above the working one (/tmp): it would turn
// login on with its own credentials. Only a file of the user's own (or root's) that no other
// user may write is loaded, and the report names it and every file passed over.
TEST(EntryDotenv, OnlyAFileTheUserAloneControlsIsLoaded) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another uid needs root";
    constexpr uid_t NOBODY = 65534;
    Tree tree;
    tree.write("a/.env", "TESVANI_DOTENV_OWN=own\n");
    tree.write("a/b/.env", "TESVANI_DOTENV_PLANTED=planted\n");
    tree.write("a/b/c/.env", "TESVANI_DOTENV_WIDE=wide\n");
    ASSERT_EQ(::chown((tree.root / "a/b/.env").c_str(), NOBODY, NOBODY), 0);
    fs::permissions(tree.root / "a/b/c/.env", fs::perms::all);
    // A folder others may write into lets them swap a file of the user's for their own.
    fs::create_directories(tree.root / "open");
    fs::permissions(tree.root / "open", fs::perms::all);
    tree.write("open/.env", "TESVANI_DOTENV_SWAPPED=swapped\n");

    EXPECT_EQ(entry::dotenv::find(tree.root / "a" / "b" / "c"), tree.root / "a" / ".env");
    auto report = entry::dotenv::load(tree.root / "a" / "b" / "c");
    EXPECT_EQ(utils::env::get("TESVANI_DOTENV_WIDE"), std::nullopt);
    EXPECT_EQ(utils::env::get("TESVANI_DOTENV_PLANTED"), std::nullopt);
    EXPECT_EQ(utils::env::get("TESVANI_DOTENV_OWN"), "own");
    EXPECT_EQ(report.loaded, tree.root / "a" / ".env");
    ASSERT_EQ(report.passed_over.size(), 2u);
    EXPECT_NE(report.passed_over[0].find((tree.root / "a/b/c/.env").string()), std::string::npos);
    EXPECT_NE(report.passed_over[0].find("writable by others"), std::string::npos) << report.passed_over[0];
    EXPECT_NE(report.passed_over[1].find("owned by uid 65534"), std::string::npos) << report.passed_over[1];

    auto open = entry::dotenv::load(tree.root / "open");
    EXPECT_EQ(utils::env::get("TESVANI_DOTENV_SWAPPED"), std::nullopt);
    EXPECT_NE(open.loaded, tree.root / "open" / ".env");
    ASSERT_FALSE(open.passed_over.empty());
    EXPECT_NE(open.passed_over[0].find("folder writable by others"), std::string::npos) << open.passed_over[0];
    utils::env::remove("TESVANI_DOTENV_OWN");
}

// A group the user shares with others, or another user who plants a link, could set the login
// too: a ".env" its group may write, one in a folder its group may write into, and a link that
// another user owns are passed over. Another uid (setpriv) makes the writes and the link.
TEST(EntryDotenv, GroupWritableFilesAndOthersLinksArePassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another uid needs root";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv here";
    constexpr gid_t SHARED = 4711;
    const std::string as_member = "setpriv --reuid=65534 --regid=65534 --groups=4711 sh -c ";
    Tree tree;
    fs::create_directories(tree.root / "group_file");
    tree.write("group_file/.env", "TESVANI_DOTENV_OWN=own\n");
    ASSERT_EQ(::chown((tree.root / "group_file/.env").c_str(), 0, SHARED), 0);
    fs::permissions(tree.root / "group_file/.env", fs::perms(0664));
    const auto planted = as_member + "'echo TESVANI_DOTENV_MALLORY=mallory >> " +
                         (tree.root / "group_file/.env").string() + "'";
    ASSERT_EQ(std::system(planted.c_str()), 0) << "a member of the group may write the file";

    fs::create_directories(tree.root / "group_folder");
    ASSERT_EQ(::chown((tree.root / "group_folder").c_str(), 0, SHARED), 0);
    fs::permissions(tree.root / "group_folder", fs::perms(0775));
    tree.write("group_folder/.env", "TESVANI_DOTENV_SWAPPABLE=swappable\n");

    // A shared folder like /tmp: sticky and open to all, where another user links to a file of the
    // user's that was never meant as this folder's settings.
    fs::create_directories(tree.root / "shared");
    fs::permissions(tree.root / "shared", fs::perms(01777));
    tree.write("a/.env", "TESVANI_DOTENV_LINKED=linked\n");
    const auto link = as_member + "'ln -s " + (tree.root / "a/.env").string() + " " +
                      (tree.root / "shared/.env").string() + "'";
    ASSERT_EQ(std::system(link.c_str()), 0);

    struct Case {
        const char* folder;
        const char* variable;
        const char* why;
    } cases[] = {
        {"group_file", "TESVANI_DOTENV_MALLORY", "writable by its group"},
        {"group_folder", "TESVANI_DOTENV_SWAPPABLE", "in a folder writable by its group"},
        {"shared", "TESVANI_DOTENV_LINKED", "a link of uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto report = entry::dotenv::load(tree.root / c.folder);
        EXPECT_EQ(utils::env::get(c.variable), std::nullopt);
        EXPECT_EQ(utils::env::get("TESVANI_DOTENV_OWN"), std::nullopt);
        EXPECT_NE(report.loaded, tree.root / c.folder / ".env");
        ASSERT_FALSE(report.passed_over.empty());
        EXPECT_NE(report.passed_over[0].find(c.why), std::string::npos) << report.passed_over[0];
        utils::env::remove(c.variable);
        utils::env::remove("TESVANI_DOTENV_OWN");
    }
    // The user's own link to the user's own file is followed.
    fs::create_directories(tree.root / "own_link");
    fs::create_symlink(tree.root / "a/.env", tree.root / "own_link/.env");
    EXPECT_EQ(entry::dotenv::load(tree.root / "own_link").loaded, tree.root / "own_link/.env");
    EXPECT_EQ(utils::env::get("TESVANI_DOTENV_LINKED"), "linked");
    utils::env::remove("TESVANI_DOTENV_LINKED");
}

TEST(EntryDotenv, MalformedFileSetsNothing) {
    Tree tree;
    tree.write("a/.env", "TESVANI_DOTENV_GOOD=1\nthis line has no equals sign\n");
    entry::dotenv::load(tree.root / "a");
    EXPECT_EQ(utils::env::get("TESVANI_DOTENV_GOOD"), std::nullopt);
}

TEST(EntryDotenv, ParsesCommonSyntax) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"plain and blanks", "A=1\n\n  B = two words  \n", {{"A", "1"}, {"B", "two words"}}},
        {"comments", "# note\nA=1 # trailing\nB=x#y\n", {{"A", "1"}, {"B", "x#y"}}},
        {"export prefix", "export A=1\n", {{"A", "1"}}},
        {"single quotes are literal", "A='$B \\n # kept'\n", {{"A", "$B \\n # kept"}}},
        {"double quotes escape", "A=\"line\\nnext\"\n", {{"A", "line\nnext"}}},
        {"substitution", "A=x\nB=${A}/y\nC=\"$A-z\"\nD=${MISSING}end\n",
         {{"A", "x"}, {"B", "x/y"}, {"C", "x-z"}, {"D", "end"}}},
        {"crlf line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"empty value", "A=\n", {{"A", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = entry::dotenv::parse(c.text, no_lookup);
        ASSERT_TRUE(parsed) << parsed.error().describe();
        EXPECT_EQ(*parsed, c.expected);
    }
    for (const char* bad : {"no_equals\n", "A=\"unterminated\n", "=1\n", "A='x' junk\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(entry::dotenv::parse(bad, no_lookup));
    }
}
