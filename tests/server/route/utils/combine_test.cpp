/*
 * Posts collage requests to /combine_images and checks both the reply and the files left on disk.
 * The tests make small pictures, send their paths or library ids through combine(), and follow the
 * path in a successful reply to the written file. Collages land in temp() when the request names
 * no output folder, and in out_ when it does. The refusal test patches a PNG header with put_be32
 * and then crc32, and the last test also calls create_exclusive directly.
 */
#include "server/route/utils/utils_fixture.h"

#include "server/route/utils/combine.h"
#include "image_ops/decode.h"
#include "utils/dir.h"

#include <unistd.h>

#include <array>
#include <set>

namespace tesvani::server::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Bitwise CRC-32 as PNG uses it: start from all ones, feed the lowest bit first, invert at the
// end. Zero bytes of input give 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes the highest byte first, the order PNG uses: 60000 is 0xEA60 and becomes 00 00 EA 60. The
// vector must already hold at + 4 bytes, since nothing here grows it.
void put_be32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

class UtilsCombine : public UtilsApi {
protected:
    // The query is appended as it stands, so it must be empty or begin with "?" and have its
    // values already encoded.
    HttpReply combine(const std::string& query, const json& body) {
        return call("POST", "/combine_images" + query, body.dump());
    }
    json images(std::initializer_list<stdfs::path> paths) {
        json out = json::array();
        for (const auto& p : paths) out.push_back(p.string());
        return out;
    }
    // The error code keeps a folder that cannot be opened from throwing: it yields an empty list,
    // the same as an empty folder. The order of the entries is unspecified, so callers compare
    // counts or expect a single file.
    std::vector<stdfs::path> files_in(const stdfs::path& folder) {
        std::vector<stdfs::path> out;
        std::error_code ec;
        for (const auto& e : stdfs::directory_iterator(folder, ec)) out.push_back(e.path());
        return out;
    }
    // Normalised because the tests compare it with the parent of a returned path, and path
    // comparison treats "./temp" and "temp" as different.
    stdfs::path temp() { return ::tesvani::utils::dir::cache("./temp").lexically_normal(); }
    tesvani::test::TempDir out_;
};

TEST_F(UtilsCombine, WritesTheCollageWhereAskedInTheAskedFormat) {
    const auto a = photo("a.jpg", 40, 30);
    const auto b = photo("b.png", 30, 40);
    struct Case {
        const char* name;
        std::string query;
        const char* extension;
        std::string magic;
    };
    // A blank output, here two encoded spaces, falls back to the temp folder. The magic is the
    // start of the file's bytes, so extension and encoding are checked apart: gif gets a .gif name
    // around JPEG bytes.
    const Case cases[] = {
        {"defaults", "", ".jpeg", "\xFF\xD8\xFF"},
        {"blank output", "?output=%20%20", ".jpeg", "\xFF\xD8\xFF"},
        {"PNG lower-cased", "?fmt=PNG", ".png", "\x89PNG"},
        {"jpg", "?fmt=jpg&quality=10", ".jpg", "\xFF\xD8\xFF"},
        {"webp", "?fmt=webp", ".webp", "RIFF"},
        {"gif keeps its name, not its encoder", "?fmt=gif", ".gif", "\xFF\xD8\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = combine(c.query, {{"images", images({a, b})}, {"columns", 2}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto body = json::parse(reply.body);
        // Checked on the raw text because the order of the keys is lost once the reply is parsed.
        EXPECT_EQ(reply.body.rfind(R"({"message":"ok","path":)", 0), 0u);
        EXPECT_EQ(body["message"], "ok");
        const stdfs::path written = body["path"].get<std::string>();
        EXPECT_EQ(written.parent_path(), temp());
        EXPECT_EQ(written.extension(), c.extension);
        EXPECT_EQ(tesvani::test::read_file(written).substr(0, c.magic.size()), c.magic);
    }

    // Into a caller's folder: the answer names the file written there, which the page then shows.
    auto own = combine("?output=" + encode(" " + out_.path().string() + " "), {{"images", images({a})}, {"columns", 1}});
    ASSERT_EQ(own.status, 200) << own.body;
    // The path was sent with a space at each end, so finding the file here shows that they were
    // trimmed. The assertion also guards the [0] below.
    ASSERT_EQ(files_in(out_.path()).size(), 1u);
    EXPECT_EQ(files_in(out_.path())[0].extension(), ".jpeg");
    EXPECT_EQ(json::parse(own.body), (json{{"message", "ok"}, {"path", files_in(out_.path())[0].generic_string()}}));
}

TEST_F(UtilsCombine, LibraryIdsAddTheirFilesAfterTheGivenPaths) {
    const auto a = photo("a.jpg", 20, 20);
    const auto live = image(photo("b.jpg", 20, 20).string(), "HB");
    const auto deleted = image(photo("c.jpg", 20, 20).string(), "HC", true);
    // One usable id is enough for a collage although the list of paths is empty; the deleted
    // picture and the unknown id 999 do not turn the request into an error.
    auto reply = combine("?fmt=png", {{"images", json::array()}, {"id", {live, deleted, 999}}, {"columns", 1}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto pair = combine("?fmt=png", {{"images", images({a})}, {"id", {live}}, {"columns", 2}, {"gap", 0}});
    ASSERT_EQ(pair.status, 200) << pair.body;
    // The file is read as text and copied into a byte vector, the form handed to decode.
    auto size = image_ops::decode([&] {
        auto text = tesvani::test::read_file(json::parse(pair.body)["path"].get<std::string>());
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }());
    ASSERT_TRUE(size);
    // Two square pictures in two columns with no gap make a single row of two cells, so the width
    // is twice the height whatever size the cells have.
    EXPECT_EQ(size->width, 2 * size->height);
}

TEST_F(UtilsCombine, RefusalsWriteNothing) {
    const auto a = photo("a.jpg", 20, 20);
    // A header that states 60000 x 60000 pixels in front of a tiny picture.
    auto huge = tesvani::test::encode(tesvani::test::gradient(8, 8, image_ops::PixelLayout::Rgb8), ".png");
    // In a PNG the width sits at byte 16 and the height at byte 20. The checksum at byte 29 covers
    // 17 bytes from byte 12, the 4-byte chunk type and its 13 data bytes, so it must be computed
    // after both writes. With a stale checksum the file could be refused as damaged instead of as
    // too large.
    put_be32(huge, 16, 60000);
    put_be32(huge, 20, 60000);
    put_be32(huge, 29, crc32(huge.data() + 12, 17));
    const auto giant = tesvani::test::write_bytes(files_, "giant.png", huge);
    // One small picture listed 1001 times, so it is the count and not the size of a file that has
    // to bring the 413.
    json many = json::array();
    for (int i = 0; i < 1001; ++i) many.push_back(a.string());

    struct Case {
        const char* name;
        std::string query;
        json body;
        int status;
        std::string message;  // checked when not empty
    };
    // The statuses fall into groups: 500 with a message for requests that are well formed but
    // cannot be carried out, 400 for bad query values, 422 for a body of the wrong shape and 413
    // for too much work. The quality 256 is one past the largest byte, 255.
    const Case cases[] = {
        {"missing output folder", "?output=" + encode((out_ / "none").string()), {{"images", images({a})}, {"columns", 1}},
         500, "目录不存在"},
        {"no pictures", "", {{"images", json::array()}, {"columns", 1}}, 500, "没有图片"},
        {"no pictures, empty ids", "", {{"images", json::array()}, {"id", json::array()}, {"columns", 1}}, 500, "没有图片"},
        {"no columns", "", {{"images", images({a})}}, 500, "必须指定列数"},
        {"unreadable picture", "", {{"images", images({files_ / "none.jpg"})}, {"columns", 1}}, 500, "open image error"},
        {"format climbing out", "?fmt=../x", {{"images", images({a})}, {"columns", 1}}, 400, ""},
        {"format too long", "?fmt=abcdefghijk", {{"images", images({a})}, {"columns", 1}}, 400, ""},
        {"empty format", "?fmt=", {{"images", images({a})}, {"columns", 1}}, 400, ""},
        {"quality past a byte", "?quality=256", {{"images", images({a})}, {"columns", 1}}, 400, ""},
        {"images missing", "", {{"columns", 1}}, 422, ""},
        {"negative columns", "", {{"images", images({a})}, {"columns", -1}}, 422, ""},
        {"ids of the wrong type", "", {{"images", images({a})}, {"id", "1"}, {"columns", 1}}, 422, ""},
        {"a 60000 x 60000 header", "", {{"images", images({a, giant})}, {"columns", 2}}, 413, ""},
        {"too many pictures", "", {{"images", many}, {"columns", 10}}, 413, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = combine(c.query, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Rows without a message check the status alone, and their reply is not parsed, so it need
        // not be JSON.
        if (!c.message.empty()) {
            EXPECT_EQ(json::parse(reply.body)["message"], c.message);
        }
    }
    // Checked once after all the cases, so a file left by any of them fails here. A temp folder
    // that does not exist counts as empty.
    EXPECT_TRUE(files_in(temp()).empty());
    EXPECT_TRUE(files_in(out_.path()).empty());
}

TEST_F(UtilsCombine, CollagesNeverReplaceAFile) {
    const auto a = photo("a.jpg", 20, 20);
    // Requests within one second share a stem: each still gets a file of its own.
    std::set<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        auto reply = combine("", {{"images", images({a})}, {"columns", 1}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The set drops repeats, so a size of 3 below means three different paths. The folder is
        // counted as well, because distinct names in the replies do not prove that three files
        // exist.
        paths.insert(json::parse(reply.body)["path"].get<std::string>());
    }
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_EQ(files_in(temp()).size(), 3u);
    // These replies are not looked at; a request that failed would show up as a missing file in
    // the count.
    for (int i = 0; i < 3; ++i) combine("?output=" + encode(out_.path().string()), {{"images", images({a})}, {"columns", 1}});
    EXPECT_EQ(files_in(out_.path()).size(), 3u);

    // The name after a taken one gets "_1", then "_2"; the taken file keeps its bytes.
    tesvani::test::write_file(out_ / "day-1.png", "mine");
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        // Success hands back an open descriptor together with the path, and the caller has to
        // close it. The file stays on disk, which is why the second round finds day-1_1.png taken
        // and moves on to day-1_2.png.
        auto created = route::utils::create_exclusive(out_.path().string(), "day-1", "png");
        ASSERT_TRUE(created) << created.error().describe();
        ::close(created->first);
        names.push_back(stdfs::path(created->second).filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"day-1_1.png", "day-1_2.png"}));
    EXPECT_EQ(tesvani::test::read_file(out_ / "day-1.png"), "mine");
}

}  // namespace
}  // namespace tesvani::server::test
