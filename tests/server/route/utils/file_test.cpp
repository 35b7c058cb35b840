/*
 * Sends whole HTTP requests to the picture read and thumbnail routes and compares status, headers
 * and body with real files made in the test's folder. Tables of cases run through one loop, with
 * the case named in the failure trace, so a new rule is usually a new row. The read route filters
 * and types a file by its name, while the thumbnail route goes by its content, and several tests
 * lean on that difference. The last test turns the login on and checks that a list of further
 * routes also refuses a caller without a token.
 */
#include "server/route/utils/utils_fixture.h"

#include "image_ops/decode.h"

#include <algorithm>
#include <span>

namespace tesvani::server::test {
namespace {

namespace stdfs = std::filesystem;

class UtilsFile : public UtilsApi {
protected:
    HttpReply read(const std::string& query) { return call("GET", "/file/read?" + query); }
    HttpReply thumb(const std::string& query) { return call("GET", "/file/thumbnail?" + query); }
    // Only the path value is encoded, so callers can append parts such as &raw=true and have them
    // read as separate keys.
    std::string path_of(const stdfs::path& path) { return "path=" + encode(path.string()); }
};

// The order of the checks shows in the replies: missing.txt has a forbidden extension yet gets
// 404, and the folder x.jpg has an allowed one yet gets the directory message. Swapping two checks
// in the route would change one of them.
TEST_F(UtilsFile, ReadChecksExistenceKindAndExtensionBeforeServing) {
    const auto jpeg = photo("a.jpeg");
    const auto upper = photo("PHOTO.JPG");
    const auto webp = photo("b.webp");
    const auto png = photo("c.png");
    tesvani::test::write_file(files_ / "notes.txt", "text");
    tesvani::test::write_file(files_ / ".profile", "x");
    // The extension is present but empty here, while .profile counts as having none, so the two
    // get different messages.
    tesvani::test::write_file(files_ / "name.", "x");
    tesvani::test::write_file(files_ / "pack.zip", "PK");
    tesvani::test::write_file(files_ / "run.log", "log");
    tesvani::test::write_file(files_ / "data.ext", "ext");
    stdfs::create_directory(files_ / "x.jpg");
    // gone.jpg is never created, so the link exists but its target does not. The 404 holds only
    // while the existence check follows links.
    stdfs::create_symlink(files_ / "gone.jpg", files_ / "dangling.jpg");

    struct Case {
        std::string name;
        stdfs::path path;
        int status;
        std::string message;       // error replies
        std::string content_type;  // 200 replies
    };
    // The extension check lets PHOTO.JPG through, but the content type lookup is case-sensitive:
    // it goes out as application/octet-stream where a.jpeg gets image/jpeg.
    const Case cases[] = {
        {"missing file with a forbidden extension", files_ / "missing.txt", 404, "File not found", ""},
        {"dangling link", files_ / "dangling.jpg", 404, "File not found", ""},
        {"empty path", "", 404, "File not found", ""},
        {"directory with an allowed name", files_ / "x.jpg", 403, "Access to directories is not allowed", ""},
        {"leading dot only", files_ / ".profile", 403, "File has no extension", ""},
        {"name ending in a dot", files_ / "name.", 403, "File extension '' is not allowed", ""},
        {"text file", files_ / "notes.txt", 403, "File extension 'txt' is not allowed", ""},
        {"upper-case JPG passes but is untyped", upper, 200, "", "application/octet-stream"},
        {"jpeg", jpeg, 200, "", "image/jpeg"},
        {"png", png, 200, "", "image/png"},
        {"webp is untyped", webp, 200, "", "application/octet-stream"},
        {"zip", files_ / "pack.zip", 200, "", "application/zip"},
        {"log", files_ / "run.log", 200, "", "application/octet-stream"},
        {"ext", files_ / "data.ext", 200, "", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = read(path_of(c.path));
        // Fatal, because the checks below depend on which kind of reply came back. It ends the
        // whole test, so the cases after a mismatch do not run.
        ASSERT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 200) {
            EXPECT_EQ(reply.header("content-type"), c.content_type);
            EXPECT_EQ(reply.body, tesvani::test::read_file(c.path));
        } else {
            EXPECT_EQ(nlohmann::json::parse(reply.body),
                      (nlohmann::json{{"message", c.message}, {"from", "server"}}));
        }
    }
}

TEST_F(UtilsFile, CacheHeadersOnlyWhenNocacheIsFalse) {
    const auto jpeg = photo("a.jpg");
    struct Case {
        const char* name;
        std::string suffix;
        bool cached;
    };
    // Leaving nocache out counts like true; an explicit false is needed to get the cache headers.
    const Case cases[] = {
        {"absent", "", false},
        {"false", "&nocache=false", true},
        {"true", "&nocache=true", false},
        {"unknown keys ignored", "&nocache=false&t=17&only_icon=true", true},
    };
    for (const auto& c : cases) {
        for (const char* route : {"/file/read?", "/file/thumbnail?"}) {
            SCOPED_TRACE(std::string(c.name) + " " + route);
            auto reply = call("GET", route + path_of(jpeg) + c.suffix);
            ASSERT_EQ(reply.status, 200) << reply.body;
            // Compared in both directions: an uncached reply must lack both headers, not merely
            // carry other values.
            EXPECT_EQ(reply.header("cache-control").has_value(), c.cached);
            EXPECT_EQ(reply.header("expires").has_value(), c.cached);
            if (c.cached) {
                EXPECT_EQ(reply.header("cache-control"), "public, max-age=600");
                // RFC 3339 in UTC, not the HTTP date form.
                const auto expires = *reply.header("expires");
                // In 2024-01-01T00:00:00Z the length is 20, index 4 is '-' and index 10 is 'T',
                // while an HTTP date starting "Mon, 01 Jan" has a space at index 4. The length is
                // tested first to keep both indexes in range.
                EXPECT_EQ(expires.size() >= 20 && expires[4] == '-' && expires[10] == 'T', true) << expires;
                EXPECT_EQ(expires.back(), 'Z') << expires;
            }
        }
    }
}

TEST_F(UtilsFile, UnreadableQueriesAreRefusedAsPlainText) {
    const auto jpeg = path_of(photo("a.jpg"));
    // Apart from the empty query, each row holds a valid path to an existing picture, so the
    // refusal comes from the part added to it. The read route refuses a bad size or raw too,
    // although unknown keys are ignored.
    const std::string cases[] = {
        "",                           // no path
        jpeg + "&nocache=maybe",      // not a boolean
        jpeg + "&" + jpeg,            // path twice
        jpeg + "&size=big",           // not an integer
        jpeg + "&raw=1",              // booleans are words
    };
    for (const auto& query : cases) {
        for (const char* route : {"/file/read?", "/file/thumbnail?"}) {
            SCOPED_TRACE(route + query);
            auto reply = call("GET", route + query);
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

// A browser told the wrong type may refuse the picture; each goes out as what its bytes are.
TEST_F(UtilsFile, ThumbnailsGoOutWithTheTypeOfTheirBytes) {
    const auto webp = photo("b.webp", 300, 200);
    const auto png = photo("c.png");
    const auto jpeg = photo("d.jpg");
    // The read route answers 403 for .txt; the thumbnail route does not stop at the extension and
    // gets as far as the content.
    tesvani::test::write_file(files_ / "notes.txt", "not a picture");

    for (const auto& source : {webp, png, jpeg}) {
        SCOPED_TRACE(source.string());
        auto small = thumb(path_of(source));
        ASSERT_EQ(small.status, 200) << small.body;
        EXPECT_EQ(small.header("content-type"), "image/webp");
        // A WebP file is a RIFF container: bytes 0 to 3 are the tag, 4 to 7 the length, which
        // varies, and 8 to 11 the format name.
        EXPECT_EQ(small.body.substr(0, 4), "RIFF");
        EXPECT_EQ(small.body.substr(8, 4), "WEBP");
    }

    // The full-size picture of a web format is its own bytes, of its own type.
    const std::pair<stdfs::path, const char*> own_bytes[] = {{png, "image/png"}, {jpeg, "image/jpeg"}, {webp, "image/webp"}};
    for (const auto& [source, type] : own_bytes) {
        SCOPED_TRACE(source.string());
        // raw wins over size: with the size applied, the body could not equal the source file byte
        // for byte.
        auto own = thumb(path_of(source) + "&raw=true&size=7");
        ASSERT_EQ(own.status, 200);
        EXPECT_EQ(own.header("content-type"), type);
        EXPECT_EQ(own.body, tesvani::test::read_file(source));
    }

    // A file that is no picture gives the transparent placeholder, not an error.
    auto placeholder = thumb(path_of(files_ / "notes.txt") + "&raw=true");
    ASSERT_EQ(placeholder.status, 200);
    EXPECT_EQ(placeholder.header("content-type"), "image/png");
    // The span only views the reply's body, so placeholder has to stay alive until decode is done.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(placeholder.body.data()),
                                              placeholder.body.size());
    auto decoded = image_ops::decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().describe();
    EXPECT_EQ(decoded->width, 144u);
    EXPECT_EQ(decoded->height, 144u);
    // Grey or colour, the last sample of every pixel is a zero alpha.
    const auto channels = image_ops::channel_count(decoded->layout);
    // Guards the loop below: in a layout without alpha, the last sample of a pixel would be a
    // colour and the check would mean nothing.
    ASSERT_TRUE(decoded->layout == image_ops::PixelLayout::La8 || decoded->layout == image_ops::PixelLayout::Rgba8);
    // One flag for the whole picture gives a single failure instead of up to 144 * 144 = 20736.
    bool transparent = true;
    // Starts at the first alpha and steps by whole pixels: with four channels i is 3, 7, 11, with
    // two it is 1, 3, 5.
    for (std::size_t i = channels - 1; i < decoded->data.size(); i += channels) {
        transparent = transparent && decoded->data[i] == 0;
    }
    EXPECT_TRUE(transparent);
}

TEST_F(UtilsFile, ThumbnailSizesStayBounded) {
    const auto jpeg = path_of(photo("a.jpg"));
    struct Case {
        const char* size;
        int status;
    };
    // Both ends of the range 1 to 4096 are allowed; 0 and 4097 are the nearest values outside it.
    const Case cases[] = {{"0", 400}, {"-3", 400}, {"4097", 400}, {"1", 200}, {"4096", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(thumb(jpeg + "&size=" + c.size).status, c.status);
    }
    // A thumbnail that cannot be made is an error of the thumbnail function.
    tesvani::test::write_file(files_ / "notes.txt", "not a picture");
    // The same file with raw=true gives the placeholder and 200, so the 500 belongs to the scaled
    // thumbnail only.
    EXPECT_EQ(thumb(path_of(files_ / "notes.txt")).status, 500);
}

TEST_F(UtilsFile, EveryRouteNeedsTheToken) {
    // With both variables set the routes ask for a token. The tests above make the same calls
    // without setting them and are answered.
    tesvani::test::ScopedEnv user(auth::settings::USERNAME_VARIABLE, "alice");
    tesvani::test::ScopedEnv password(auth::settings::PASSWORD_VARIABLE, "wonderland");
    // The refusal has to come before the handlers look at their input, since neither the paths nor
    // the "{}" bodies are made to be valid. The read route also uses 403 for forbidden extensions,
    // so its path ends in .jpg, which is allowed, and the 403 cannot come from that check.
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/file/read?path=/etc/hostname.jpg"}, {"GET", "/file/thumbnail?path=/x.jpg"},
        {"GET", "/colors?n=2"},                       {"POST", "/place"},
        {"GET", "/reset_database"},                   {"GET", "/optimize_database"},
        {"GET", "/delete_missing"},                   {"POST", "/dir_trees"},
        {"POST", "/dir_children"},                    {"POST", "/combine_images"},
        {"POST", "/edit/album"},                      {"POST", "/edit/folder"},
        {"POST", "/edit/files_rename"},               {"POST", "/edit/exec"},
        {"POST", "/microtask/ocr"},                   {"POST", "/microtask/blur_detect"},
        {"POST", "/microtask/face_crop"},             {"GET", "/rebuild_embbeding"},
        {"GET", "/rebuild_index"},                    {"GET", "/refresh_index"},
        {"GET", "/home_dir"},
    };
    for (const auto& [method, route] : routes) {
        SCOPED_TRACE(route);
        EXPECT_EQ(call(method, route, "{}").status, 403);
    }
}

}  // namespace
}  // namespace tesvani::server::test
