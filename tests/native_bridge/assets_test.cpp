/*
 * Checks the web files built into the program: the compressed table and its digests, the links
 * inside the pages, the answers to request paths, the content types, the uncompressed copy and the
 * tray icon. Script and style names contain eight characters that the tests leave open, so helpers
 * first find a path by pattern and then fetch its bytes. Sizes and digests recorded in the
 * compressed table serve as the reference for both copies.
 */
#include "native_bridge/assets.h"
#include "utils/base64.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <regex>
#include <set>

using namespace tesvani;
namespace assets = native_bridge::assets;

namespace {

// Gives the digest in the same base64 form as the table's sha256 field and the script hashes, so
// the strings can be compared directly.
std::string sha256_base64(const std::string& bytes) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return utils::base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

// An unknown path and a stream that fails to decompress both give an empty string, so a caller
// cannot tell them apart.
std::string file(std::string_view path) {
    for (const auto& entry : assets::table()) {
        if (entry.path == path) return assets::decompress(entry).value_or("");
    }
    return {};
}

// The pattern must match the whole path, not a part of it. The first match in table order wins,
// and no match gives an empty string.
std::string path_matching(const char* pattern) {
    std::regex re(pattern);
    for (const auto& entry : assets::table()) {
        if (std::regex_match(std::string(entry.path), re)) return std::string(entry.path);
    }
    return {};
}

}  // namespace

// The build holds two pages, three script modules, three style sheets and one icon under two paths.
TEST(NativeBridgeAssets, TableHoldsTheTenFilesOfTheBuild) {
    const auto& table = assets::table();
    ASSERT_EQ(table.size(), 10u);
    std::vector<std::string> patterns = {R"(/index\.html)", R"(/share\.html)", R"(/icon\.svg)",
                                         R"(/assets/main-[\w-]{8}\.js)", R"(/assets/share-[\w-]{8}\.js)",
                                         R"(/assets/index-[\w-]{8}\.js)", R"(/assets/index-[\w-]{8}\.css)",
                                         R"(/assets/main-[\w-]{8}\.css)", R"(/assets/share-[\w-]{8}\.css)",
                                         R"(/assets/icon-[\w-]{8}\.svg)"};
    std::set<std::string> found;
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern);
        auto path = path_matching(pattern.c_str());
        ASSERT_FALSE(path.empty());
        found.insert(path);
    }
    // Ten different paths found in a table of ten entries means no two patterns hit the same file.
    EXPECT_EQ(found.size(), 10u);

    // Each stream decompresses to its recorded size and digest; the icon's two paths share one stream.
    std::size_t stored = 0;
    // Holds the addresses of the stored data, not its content. An entry that shares a stream
    // repeats an address, so its bytes are added to the total once.
    std::set<const char*> streams;
    for (const auto& entry : table) {
        SCOPED_TRACE(std::string(entry.path));
        auto bytes = assets::decompress(entry);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), entry.size);
        EXPECT_EQ(sha256_base64(*bytes), entry.sha256);
        // A small file may grow a little when compressed, so the stored size may exceed the
        // original, but by less than 64 bytes.
        EXPECT_LT(entry.stored.size(), entry.size + 64);
        if (streams.insert(entry.stored.data()).second) stored += entry.stored.size();
    }
    EXPECT_EQ(streams.size(), 9u);
    EXPECT_EQ(file("/icon.svg"), file(path_matching(R"(/assets/icon-[\w-]{8}\.svg)")));
    EXPECT_LT(stored, 700u * 1000u) << "stored bytes of the table";

    // One hash per script module, in path order: the shared module, the main page's, the share page's.
    auto hashes = assets::script_hashes();
    ASSERT_EQ(hashes.size(), 3u);
    std::vector<std::string> scripts = {path_matching(R"(/assets/index-[\w-]{8}\.js)"),
                                        path_matching(R"(/assets/main-[\w-]{8}\.js)"),
                                        path_matching(R"(/assets/share-[\w-]{8}\.js)")};
    for (std::size_t i = 0; i < 3; ++i) {
        // The hash covers the decompressed script, as a browser computes it over the text it
        // receives, and is written as a quoted Content-Security-Policy source.
        EXPECT_EQ(hashes[i], "'sha256-" + sha256_base64(file(scripts[i])) + "'");
        // Two quotes, the seven characters of sha256- and 44 of base64 for a 32-byte digest make
        // 53.
        EXPECT_EQ(hashes[i].size(), 53u);
    }
}

// The pages name only files of the table, and carry the context-menu guard.
TEST(NativeBridgeAssets, PagesReferToTableFilesAndCarryTheGuard) {
    for (const char* page : {"/index.html", "/share.html"}) {
        SCOPED_TRACE(page);
        std::string html = file(page);
        ASSERT_FALSE(html.empty());
        EXPECT_NE(html.find("function blockMenu(event)"), std::string::npos);
        EXPECT_NE(html.find(R"(href="/icon.svg")"), std::string::npos);
        // The pattern itself contains a parenthesis followed by a quote, which would end a plain
        // raw string early, hence the re delimiter. The link to /icon.svg is not under /assets/
        // and is not counted.
        std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
        int refs = 0;
        for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it, ++refs) {
            EXPECT_FALSE(file((*it)[1].str()).empty()) << (*it)[1].str();
        }
        // The count also catches a pattern that matches nothing, since the loop above would then
        // pass without checking a single link.
        EXPECT_EQ(refs, 4);
    }
    EXPECT_NE(file("/index.html").find("<title>Tesvani</title>"), std::string::npos);
    EXPECT_NE(file("/share.html").find("<title>Tesvani - 相册分享</title>"), std::string::npos);
}

TEST(NativeBridgeAssets, RequestPathsResolveByTheSchemeRules) {
    std::string index = file("/index.html");
    std::string share = file("/share.html");
    std::string main_js = path_matching(R"(/assets/main-[\w-]{8}\.js)");
    std::string index_css = path_matching(R"(/assets/index-[\w-]{8}\.css)");
    std::string icon = path_matching(R"(/assets/icon-[\w-]{8}\.svg)");
    struct Case {
        std::string request;
        std::string bytes;
        std::string mime;
    };
    // Percent escapes are decoded, and a name without extension finds its page, so /share gives
    // share.html. Paths that name no file get the index page. The type still follows the requested
    // name: /assets/missing.js carries the bytes of the index page but is labelled
    // text/javascript.
    std::vector<Case> cases = {
        {"", index, "text/html"},
        {"/", index, "text/html"},
        {"/index.html", index, "text/html"},
        {"/%69ndex.html", index, "text/html"},
        {"/index", index, "text/html"},
        {"/share", share, "text/html"},
        {"/share.html", share, "text/html"},
        {"/home", index, "text/html"},
        {"/home/all", index, "text/html"},
        {"/search/ids", index, "text/html"},
        {"/assets/missing.js", index, "text/javascript"},
        {main_js, file(main_js), "text/javascript"},
        {index_css, file(index_css), "text/css"},
        {"/icon.svg", file(icon), "image/svg+xml"},
        {icon, file(icon), "image/svg+xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto got = assets::resolve(c.request);
        ASSERT_TRUE(got);
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole files.
        EXPECT_TRUE(got->bytes == c.bytes);
        EXPECT_EQ(got->mime, c.mime);
    }
    // Every entry's recorded type is the type its own path is answered with.
    for (const auto& entry : assets::table()) {
        EXPECT_EQ(assets::resolve(entry.path)->mime, entry.mime) << entry.path;
    }
}

TEST(NativeBridgeAssets, ContentTypeByNameThenLeadingBytesThenExtension) {
    struct Case {
        const char* path;
        std::string bytes;
        const char* mime;
    };
    // The svg name wins even over PNG bytes; for the other names a known image signature wins over
    // the extension, so a .js path with PNG bytes is image/png. An unknown or absent extension
    // ends as text/html. The RIFF sample needs its explicit length of 16, because it contains zero
    // bytes that would otherwise cut it short.
    std::vector<Case> cases = {
        {"/a.svg", "\x89PNG\r\n\x1a\n", "image/svg+xml"},
        {"/a.js", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {"/a.css", "\xff\xd8\xff\xe0", "image/jpeg"},
        {"/a", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"/a.js", "export {}", "text/javascript"},
        {"/a.css", "body{}", "text/css"},
        {"/a.html", "<!doctype html>", "text/html"},
        {"/a.unknown", "x", "text/html"},
        {"/a", "", "text/html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assets::content_type(c.path, c.bytes), c.mime) << c.path;
    }
}

// The LAN side server's copy holds the same files, uncompressed.
TEST(NativeBridgeAssets, PlainTableMatchesTheCompressedOne) {
    const auto& plain = assets::plain_table();
    // Must stop the test on a mismatch, because the loop uses one index for both tables and relies
    // on equal order.
    ASSERT_EQ(plain.size(), assets::table().size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const auto& entry = assets::table()[i];
        EXPECT_EQ(plain[i].path, entry.path);
        EXPECT_EQ(plain[i].mime, entry.mime);
        EXPECT_EQ(plain[i].bytes.size(), entry.size);
        // The digest comes from the compressed table, so the two copies are compared without
        // decompressing anything.
        EXPECT_EQ(sha256_base64(plain[i].bytes), entry.sha256);
    }
    // A second call returns the same object, so the table is not built anew for each caller.
    EXPECT_EQ(&assets::plain_table(), &plain);
}

TEST(NativeBridgeAssets, TrayIconIsAPng) {
    // Compares only the eight-byte PNG signature, not the image that follows.
    EXPECT_EQ(assets::tray_icon().substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}
