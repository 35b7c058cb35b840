/*
 * Drives the public album, export, file and throttle code through in-process style requests and
 * direct calls, and checks what a visitor without an account can see. The PublicApi fixture builds
 * a temporary library, puts photos and album rows into the database by SQL, sends requests with
 * call(), and reads the replies and the archives they leave on disk. The password throttle, the
 * export slots and the export memory budget are shared by the whole process, so a test that
 * changes them has to clear or restore them. The plain TEST cases need no server and hand the
 * throttle a made-up clock time instead of sleeping.
 */
#include "server/route/public/album.h"
#include "server/route/public/throttle.h"
#include "server/route/public/utils.h"

#include "image_ops/decode.h"
#include "server/route/api_fixture.h"
#include "support/image_fixtures.h"
#include "utils/dir.h"
#include "utils/time.h"

#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>
#include <zip.h>

namespace tesvani::server::route::public_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Percent-encodes a query value byte by byte and leaves slashes readable, so "/lib/a b.jpg"
// becomes "/lib/a%20b.jpg". The loop variable is an unsigned char because std::isalnum must not
// get a negative value, and so that a UTF-8 byte such as 0xC3 prints as "%C3".
std::string encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// A library whose files are real photos in a temporary folder, with shared albums.
class PublicApi : public test::ApiServer {
protected:
    PublicApi() : ApiServer("/endpoint") {}

    // The base class comes first because the later steps build on its set-up. The library folder
    // has to exist before photo() runs, as that helper moves files into it and a rename does not
    // create missing folders.
    void SetUp() override {
        ApiServer::SetUp();
        tesvani::test::init_images();
        fs::create_directories(library());
        // Wrong passwords of other cases on the same share keys must not hold this one's.
        password_throttle().clear();
    }

    fs::path library() const { return work_.path() / "library"; }

    // A photo file in the library and its image row; returns the id.
    std::int32_t photo(const std::string& name) {
        auto path = library() / name;
        auto bytes = tesvani::test::encode(tesvani::test::gradient(32, 24, image_ops::PixelLayout::Rgb8), ".jpg");
        tesvani::test::write_bytes(library_dir_, name, bytes);
        // The file is written through library_dir_ and then moved below work_, so both temporary
        // folders must lie on one file system: a rename across file systems fails. The row's path
        // is the final place, and its hash is derived from the name, such as "hash-a.jpg", so two
        // photos need two names.
        fs::rename(library_dir_.path() / name, path);
        return image(path.string(), "hash-" + name);
    }

    // Passing std::nullopt as the password makes the album open to whoever has the key. An album
    // made by album() alone has no share key and stays out of the public routes.
    std::int32_t shared(const std::string& name, const std::string& key,
                        std::optional<std::string> password) {
        auto id = album(name);
        sql("UPDATE virtual_directories SET share = ?, password = ? WHERE id = ?", {key, password, id});
        return id;
    }

    void add(std::int32_t album_id, std::int32_t image_id) {
        // The member row is filled from the image row by INSERT ... SELECT, so an image id that
        // does not exist adds no member and raises no SQL error. A later total that is one short
        // may come from that.
        sql("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) SELECT ?, name, path, "
            "file_hash, '2024-01-01T00:00:00Z' FROM images WHERE id = ?",
            {album_id, image_id});
    }

    // `count` members of the album whose files do not exist.
    void members(std::int32_t album_id, int count) {
        // All rows go into one transaction, since a test may ask for more than a thousand of them.
        // The first insert that fails ends the loop, and its error travels out through the
        // lambda's result to the assertion below.
        auto done = db_.connection().transaction([&](database::Session& s) -> tesvani::utils::Result<void> {
            for (int i = 0; i < count; ++i) {
                auto done = s.execute("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
                                      "VALUES (?, 'x', ?, 'h', '2024-01-01T00:00:00Z')",
                                      {album_id, fmt::format("/lib/{}.jpg", i)});
                if (!done) return std::move(done).error();
            }
            return tesvani::utils::ok();
        });
        // A fatal assertion in a helper returns from the helper alone; the calling test is marked
        // failed but runs on.
        ASSERT_TRUE(done) << done.error().describe();
    }

    std::string path_of(std::int32_t image_id) {
        // Two layers are unwrapped: the query may fail, and it may succeed without a value. Both
        // give an empty string, so a mistaken id shows up later as a request with an empty path,
        // not as a crash here.
        auto value = db_.connection().query_value("SELECT path FROM images WHERE id = ?", {image_id});
        return value && *value ? std::string(*(*value)->text()) : "";
    }

    // The archive an export answered: it names the file only, in the cache's "temp".
    static std::string archive_of(const json& reply) {
        // Joining works because the reply holds a bare file name. With fs::path the right side
        // replaces the left when it is absolute, so a reply with a full path would be opened at
        // that place and not below the cache's folder.
        return (tesvani::utils::dir::cache("./temp") / reply["path"].get<std::string>()).string();
    }

    std::string message(const test::HttpReply& reply) {
        // Parsing with exceptions turned off gives a discarded value for a body that is not JSON.
        // Such a body is returned as it stands, and a JSON object without a "message" gives an
        // empty string, so callers can compare either kind of reply with plain text.
        auto body = json::parse(reply.body, nullptr, false);
        return body.is_object() ? body.value("message", "") : reply.body;
    }

    tesvani::test::TempDir work_;
    tesvani::test::TempDir library_dir_;
    // This member must stay declared after work_, whose path it reads: members are built in the
    // order of declaration. They are destroyed in reverse, so the variable's guard goes before the
    // folder it points to.
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
};

TEST_F(PublicApi, ListsSharedAlbumsWithTodayInPlaceOfThePassword) {
    EXPECT_EQ(call_json("GET", "/album"), json::array());
    shared("open", "k-open", std::nullopt);
    shared("closed", "k-closed", "s3cret-pass");
    // This album has no share key, which is why two of the three albums are expected below.
    album("private");
    auto reply = call("GET", "/album");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find("s3cret-pass"), std::string::npos);
    auto list = json::parse(reply.body);
    ASSERT_EQ(list.size(), 2U);
    // The open album carries the day's text in its password field as well, so the field does not
    // tell which albums are protected.
    for (const auto& item : list) EXPECT_EQ(item["password"], tesvani::utils::file_name_today());
}

TEST_F(PublicApi, OneAlbumShowsThePasswordOnlyAsTodayEchoed) {
    shared("closed", "k1", "s3cret-pass");
    const auto today = tesvani::utils::file_name_today();
    // The same album is asked three times: with no password and with the real one the field is
    // null, and with the day's text that text comes back. Even a caller who knows the password
    // does not get it repeated.
    struct Case {
        std::string query;
        json password;
    } cases[] = {{"", nullptr}, {"?password=s3cret-pass", nullptr}, {"?password=" + today, today}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = call("GET", "/album/k1" + c.query);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body.find("s3cret-pass"), std::string::npos);
        EXPECT_EQ(json::parse(reply.body)["password"], c.password);
    }
}

// A wrong password is the caller's fault: a refusal, never a server failure.
TEST_F(PublicApi, KeyedRoutesApplyThePasswordRule) {
    auto protected_id = shared("closed", "k-pw", "pw");
    auto open_id = shared("open", "k-null", std::nullopt);
    auto a = photo("a.jpg");
    add(protected_id, a);
    add(open_id, a);
    // An unknown key is answered before the password is looked at, hence "Not found" with or
    // without one. For an album without a password, an empty parameter counts as none and is
    // accepted, while "x" is refused. A parameter given twice is a malformed request, 400. An
    // empty message in a row means that the text is not compared.
    struct Case {
        std::string target;
        int status;
        std::string message;
    } cases[] = {
        {"/album/nokey/images?password=pw", 500, "Not found"},
        {"/album/nokey/count", 500, "Not found"},
        {"/album/k-pw/images", 403, "密码错误!"},
        {"/album/k-pw/images?password=pw", 200, ""},
        {"/album/k-pw/stats?password=wrong", 403, "密码错误!"},
        {"/album/k-pw/count", 403, "密码错误!"},  // the count reads the password too
        {"/album/k-pw/count?password=pw", 200, ""},
        {"/album/k-null/images", 200, ""},
        {"/album/k-null/images?password=", 200, ""},
        {"/album/k-null/images?password=x", 403, "密码错误!"},
        {"/album/k-pw/images?password=pw&password=pw", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = call("GET", c.target);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.message.empty()) {
            EXPECT_EQ(message(reply), c.message);
        }
        // The quotes matter: a bare pw is also part of the share key "k-pw", while "pw" in quotes
        // would be the password sent out as a JSON string.
        EXPECT_EQ(reply.body.find("\"pw\""), std::string::npos);
    }
    EXPECT_EQ(call("GET", "/album/k-pw/count?password=pw").body, "1");
    // A share key that is not set never matches, not even an empty one.
    EXPECT_EQ(message(call("GET", "/album/%20")), "Not found");
}

TEST_F(PublicApi, PagesBySizeRules) {
    auto id = shared("big", "k", std::nullopt);
    for (int i = 0; i < 25; ++i) add(id, image(fmt::format("/lib/{:02}.jpg", i), fmt::format("h{}", i)));
    // Pages count from zero and the default size is 20, which limit=0 also selects. With 25
    // members, page 1 then holds 25 - 20 = 5 rows, and limit=7 with page=3 skips 21 and leaves 4.
    // A limit of -1 puts everything on page 0, so page 1 is empty. Among 00 to 24, the name 07
    // matches once.
    struct Case {
        std::string query;
        std::size_t rows;
    } cases[] = {{"", 20},         {"?limit=0", 20},         {"?limit=0&page=1", 5},
                 {"?limit=-1", 25}, {"?limit=-1&page=1", 0}, {"?limit=20000&page=1", 0},
                 {"?limit=7", 7},   {"?limit=7&page=3", 4},  {"?limit=5&name=07", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(call_json("GET", "/album/k/images" + c.query).size(), c.rows);
    }
}

TEST_F(PublicApi, WrongPasswordsBlockTheCallerOnThatAlbumOnly) {
    auto guarded = shared("guarded", "k-guard", "right");
    auto other = shared("other", "k-other", "fine");
    add(guarded, photo("g.jpg"));
    add(other, photo("o.jpg"));
    EXPECT_EQ(call("GET", "/album/k-guard/images?password=right").status, 200);
    // Reads without a password (covers of the album list) are refusals but not guesses.
    for (int i = 0; i < 6; ++i) {
        // Each round sends two requests without a usable password, twelve in all. That is more
        // than twice the five failures that lead to a block, so the accepted read after the loop
        // shows that none of them was counted.
        EXPECT_EQ(call("GET", "/utils/file/thumbnail?raw=true&key=k-guard&path=" + encode(path_of(guarded))).status, 404);
        EXPECT_EQ(message(call("GET", "/album/k-guard/images?password=")), "密码错误!");
    }
    EXPECT_EQ(call("GET", "/album/k-guard/images?password=right").status, 200);
    for (int i = 0; i < 5; ++i) {
        // All five guesses still get the ordinary refusal; the block begins with the request after
        // the fifth. The successful read just before has cleared the record, so the count starts
        // at zero here.
        EXPECT_EQ(message(call("GET", "/album/k-guard/images?password=guess" + std::to_string(i))), "密码错误!");
    }
    // Blocked now: the right password waits too, on every keyed route and on the file reads.
    EXPECT_EQ(call("GET", "/album/k-guard/images?password=right").status, 429);
    EXPECT_EQ(call("GET", "/album/k-guard/count?password=right").status, 429);
    EXPECT_EQ(call("GET", "/utils/file?key=k-guard&password=right&path=" + encode(path_of(guarded))).status, 429);
    // The request comes from the same caller as the guesses, so its success shows that the block
    // belongs to the pair of album and caller and not to the caller alone.
    EXPECT_EQ(call("GET", "/album/k-other/images?password=fine").status, 200);
}

// A share page sends the right password with each of its pictures, many at once; none of them
// counts as a guess, so a visitor who mistyped before is never held for them.
TEST_F(PublicApi, ReadsWithTheRightPasswordAtOnceAreNoGuesses) {
    auto guarded = shared("guarded", "k-guard", "right");
    add(guarded, photo("g.jpg"));
    const auto file = "/utils/file?key=k-guard&password=right&path=" + encode(path_of(guarded));
    // Three real failures leave room for two more before the block. If the reads below were
    // counted while in progress, two of them at the same moment would be enough to hold the
    // caller.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(message(call("GET", "/album/k-guard/images?password=typo")), "密码错误!");
    std::atomic<int> held{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; ++i) {
        readers.emplace_back([&] {
            // Each thread adds 1 for any status but 200, and the total is judged once after the
            // join. Sixteen threads with eight reads each make 128 requests. The threads refer to
            // local variables, so they must be joined before the test returns.
            for (int j = 0; j < 8; ++j) held += call("GET", file).status == 200 ? 0 : 1;
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(held.load(), 0);
    // The fourth typo still gets the wrong-password answer and not a 429, so the 128 reads have
    // not pushed the record to its limit.
    EXPECT_EQ(message(call("GET", "/album/k-guard/images?password=typo")), "密码错误!");
    EXPECT_EQ(call("GET", "/album/k-guard/images?password=right").status, 200);
}

TEST_F(PublicApi, StatisticsOfASelection) {
    auto id = shared("stats", "k", std::nullopt);
    auto empty = call_json("GET", "/album/k/stats");
    // With no members the lists are empty and the other fields are null, so a page can tell "no
    // rating" from a rating of zero.
    EXPECT_EQ(empty, json::parse(R"({"count":0,"location":[],"begin_time":null,"end_time":null,"tags":null,"rating":null})"));

    auto row = [&](std::string path, std::optional<std::string> tags, std::optional<int> rating,
                   std::optional<double> lat, std::optional<double> lon, std::optional<std::string> date) {
        // The path is bound twice, as path and as file hash, which keeps the hashes distinct. The
        // id is then read back as the highest in the table, which holds as long as the row just
        // inserted is the newest.
        sql("INSERT INTO images (name, path, folder, size, mime, file_hash, tags, rating, latitude, longitude, "
            "location, date_time, created_at) VALUES ('n', ?, '/lib', 1, 'image/jpeg', ?, ?, ?, ?, ?, 'Paris', ?, "
            "'2024-01-01T00:00:00Z')",
            {path, path, tags, rating, lat, lon, date});
        add(id, static_cast<std::int32_t>(number("SELECT MAX(id) FROM images")));
    };
    // Tags are split at commas and semicolons, in their ASCII and full-width forms. Tag "a" occurs
    // twice in the first row and once in the second, so 3 times. The third row holds separators
    // and blanks alone and adds no tag.
    row("/lib/1.jpg", "a,b;a", 4, 48.85, 2.35, "2024-03-01T10:00:00Z");
    row("/lib/2.jpg", "a，c", std::nullopt, 48.86, 2.36, "2024-01-01T10:00:00+02:00");
    row("/lib/3.jpg", " , ；", std::nullopt, std::nullopt, 2.0, "2020-01-01T00:00:00Z");  // no position
    auto stats = call_json("GET", "/album/k/stats");
    EXPECT_EQ(stats["count"], 3);
    // Photos without a rating count as zero: (4 + 0 + 0) / 3. The text is compared instead of the
    // number because it pins the single-precision digits that are sent to the client.
    EXPECT_EQ(stats["rating"].dump(), "1.3333334");
    EXPECT_EQ(stats["tags"]["tag"], "a");
    EXPECT_EQ(stats["tags"]["tag_times"], 3);
    std::set<std::string> items(stats["tags"]["items"].begin(), stats["tags"]["items"].end());
    EXPECT_EQ(items, (std::set<std::string>{"a", "b", "c"}));
    // The first two positions differ by 0.01 degrees and fall into one place with a count of 2.
    // The third row has no latitude; it is counted in "count" but not here, and its date from
    // 2020, though the earliest, does not become begin_time.
    ASSERT_EQ(stats["location"].size(), 1U);
    EXPECT_EQ(stats["location"][0]["count"], 2);
    EXPECT_EQ(stats["location"][0]["location"], "Paris");
    EXPECT_EQ(stats["begin_time"], "2024-01-01T10:00:00+02:00");
    EXPECT_EQ(stats["end_time"], "2024-03-01T10:00:00Z");
}

TEST_F(PublicApi, ExportsChosenMembersIntoDistinctArchives) {
    auto id = shared("trip", "k", "pw");
    auto a = photo("a.jpg");
    auto b = photo("b.jpg");
    auto outsider = photo("c.jpg");
    add(id, a);
    add(id, b);
    // Gives 1 for an archive that has bytes and 0 for an empty file; it does not look inside.
    // std::filesystem::file_size throws when the file is missing, so a reply that names no real
    // archive also fails the test.
    auto entries = [&](const json& reply) {
        return static_cast<int>(fs::file_size(archive_of(reply)) > 0);
    };
    // Five of the seven rows answer 200, and the check on distinct names below depends on that
    // number. An id list is required even with "all", hence 422 for the row without one, while an
    // id that is not a member does not make the export fail. In the fmt patterns a doubled brace
    // stands for a single one in the JSON.
    struct Case {
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {R"({"id": []})", 200, ""},
        {fmt::format(R"({{"id": [{}], "all": true}})", outsider), 200, ""},
        {fmt::format(R"({{"id": [{}]}})", a), 200, ""},
        {fmt::format(R"({{"id": [{}]}})", outsider), 200, ""},
        {R"({"id": [], "quality": "high"})", 200, ""},  // unreadable options: exported without them
        {R"({"all": true})", 422, ""},
        {R"({"id": [], "size": {"width": 20000, "height": 10}, "mode": "fill"})", 400, ""},
    };
    std::set<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = call("POST", "/album/k/export?password=pw", c.body);
        ASSERT_EQ(reply.status, c.status) << reply.body;
        if (c.status != 200) continue;
        auto body = json::parse(reply.body);
        EXPECT_EQ(body["message"], "ok");
        EXPECT_TRUE(entries(body));
        names.insert(fs::path(body["path"].get<std::string>()).filename().string());
    }
    // Exports made within one second never share a name.
    EXPECT_EQ(names.size(), 5U);
    for (const auto& name : names) EXPECT_TRUE(album::is_export_archive_name(name)) << name;

    // Builds an array of 1001 ones, "[1,1,...]". The list is sent to an album that does not exist
    // and is still refused for its length, so the length is checked before the album is looked up
    // and repeated ids count each time.
    std::string many = "[";
    for (int i = 0; i < 1001; ++i) many += (i ? ",1" : "1");
    many += "]";
    EXPECT_EQ(message(call("POST", "/album/unknown/export", R"({"id": )" + many + "}")), "导出文件数量过多!");
    EXPECT_EQ(message(call("POST", "/album/k/export?password=no", R"({"id": []})")), "密码错误!");
    EXPECT_EQ(message(call("POST", "/album/unknown/export", R"({"id": []})")), "Not found");
}

// Exports any LAN caller may ask for without a password: bounded in pixels, in number at once,
// and in the archives they leave.
TEST_F(PublicApi, ExportsAreBoundedInPixelsAndInNumberAtOnce) {
    auto id = shared("open", "k", std::nullopt);
    // These members have no files on disk. The refusals below therefore have to come from the
    // numbers in the request and the member count, not from reading a picture.
    members(id, 40);
    // One picture of 16384 x 16384 has 268,435,456 pixels, above the limit of 64,000,000 for a
    // single picture.
    auto huge = call("POST", "/album/k/export",
                     R"({"id":[],"all":true,"size":{"width":16384,"height":16384},"mode":"fill","format":"png"})");
    EXPECT_EQ(huge.status, 413);
    EXPECT_NE(huge.body.find("at most 64000000 pixels"), std::string::npos) << huge.body;
    // 8000 x 8000 is exactly 64,000,000 pixels, so each picture passes the single limit. Forty of
    // them make 2,560,000,000, and the refusal speaks of the sum.
    auto total = call("POST", "/album/k/export", R"({"id":[],"all":true,"size":{"width":8000,"height":8000},"mode":"fill"})");
    EXPECT_EQ(total.status, 413);
    EXPECT_NE(total.body.find("in all"), std::string::npos) << total.body;

    // One export per album and per caller at a time.
    auto& slots = album::export_slots();
    // A false result from enter() means that the slot was taken, and a true one that it was
    // refused. The slot is held here for this album under another caller's name, so the request
    // fails because of the album alone. leave() must get the same pair, or the album would stay
    // busy for the requests that follow.
    ASSERT_FALSE(slots.enter(std::to_string(id), "elsewhere"));
    auto busy = call("POST", "/album/k/export", R"({"id":[]})");
    EXPECT_EQ(busy.status, 429);
    EXPECT_NE(busy.body.find("this album"), std::string::npos) << busy.body;
    slots.leave(std::to_string(id), "elsewhere");
    // A caller on this machine is its user.
    const auto caller = fmt::format("uid {}", ::geteuid());
    // Now the album differs and the caller is the one the server derives for this process, so the
    // refusal comes from the caller's side. The export after leave() succeeds, which also shows
    // that the refused ones left no slot occupied.
    ASSERT_FALSE(slots.enter("another album", caller));
    EXPECT_EQ(call("POST", "/album/k/export", R"({"id":[]})").status, 429);
    slots.leave("another album", caller);
    EXPECT_EQ(call("POST", "/album/k/export", R"({"id":[]})").status, 200);
}

// Re-encoded pictures stay within the exports' memory budget, counted from the decoded input: a
// picture that could never fit is refused before any work, naming it and both figures; the
// originals are copied as they are whatever their size; a picture made small fits.
TEST_F(PublicApi, ExportsReencodeWithinTheMemoryBudget) {
    auto& memory = album::export_memory();
    // Sets the budget to 24 MiB, 25,165,824 bytes, for the whole process. The guard below puts the
    // normal size back in its destructor, so later tests get it even when an ASSERT leaves this
    // test early.
    memory.reset(24u << 20);
    struct Restore {
        ~Restore() { album::export_memory().reset(album::EXPORT_MEMORY_BYTES); }
    } restore;
    auto id = shared("open", "k", std::nullopt);
    // 3 megapixels: as PNG at its own size well over 24 MiB, at 400 x 300 well under.
    const auto bytes = tesvani::test::encode(tesvani::test::gradient(2000, 1500, image_ops::PixelLayout::Rgb8), ".jpg");
    const auto path = tesvani::test::write_bytes(library_dir_, "big.jpg", bytes);
    add(id, image(path.string(), "hash-big"));
    // The one entry of an archive an export answered.
    auto entry = [](const test::HttpReply& reply) {
        const auto archive = archive_of(json::parse(reply.body));
        int error = 0;
        zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
        std::vector<std::uint8_t> out;
        if (zip == nullptr || zip_get_num_entries(zip, 0) != 1) return out;
        zip_stat_t st;
        zip_stat_index(zip, 0, 0, &st);
        out.resize(st.size);
        zip_file_t* file = zip_fopen_index(zip, 0, 0);
        zip_fread(file, out.data(), st.size);
        zip_fclose(file);
        zip_close(zip);
        return out;
    };

    auto whole = call("POST", "/album/k/export", R"({"id":[],"format":"png"})");
    EXPECT_EQ(whole.status, 413);
    EXPECT_NE(whole.body.find("Re-encoding big.jpg needs about"), std::string::npos) << whole.body;
    EXPECT_NE(whole.body.find("more than the 24 MiB"), std::string::npos) << whole.body;
    // A peak of zero shows that the picture was refused from the estimate, before any memory was
    // taken from the budget.
    EXPECT_EQ(memory.peak(), 0U);

    auto original = call("POST", "/album/k/export", R"({"id":[]})");
    ASSERT_EQ(original.status, 200) << original.body;
    // Without a size or a format nothing is re-encoded: the entry equals the source byte for byte,
    // and the peak stays at zero because a plain copy does not draw on the budget.
    EXPECT_EQ(entry(original), bytes);
    EXPECT_EQ(memory.peak(), 0U);

    auto small = call("POST", "/album/k/export",
                      R"({"id":[],"size":{"width":400,"height":300},"mode":"contain","format":"png"})");
    ASSERT_EQ(small.status, 200) << small.body;
    auto picture = image_ops::decode(entry(small));
    ASSERT_TRUE(picture);
    // 2000 x 1500 and 400 x 300 are both 4:3, so "contain" scales by 0.2 and fills the box
    // exactly. A source with another ratio would not have to reach both figures.
    EXPECT_EQ(picture->width, 400U);
    EXPECT_EQ(picture->height, 300U);
    // The peak was still zero before this export, so a higher value proves that re-encoding
    // reserved memory. Afterwards nothing may be held, or later exports would have less room.
    EXPECT_GT(memory.peak(), 0U);
    EXPECT_LE(memory.peak(), 24u << 20);
    EXPECT_EQ(memory.held(), 0U);
}

TEST(ExportArchives, OldAndSurplusArchivesAreRemoved) {
    tesvani::test::TempDir dir;
    auto archive = [&](const std::string& tag, std::size_t size, std::chrono::hours age) {
        // The tag is padded on the left with zeros to sixteen characters, so "a" becomes
        // "000000000000000a" and the name has the form of an export archive. The age is set
        // through the file's modification time, whatever date the name carries.
        const auto name = fmt::format("export_2024-01-01_1_{:0>16}.zip", tag);
        tesvani::test::write_file(dir / name, std::string(size, 'z'));
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - age);
        return name;
    };
    const auto old = archive("a", 10, std::chrono::hours(48));
    const auto older_big = archive("b", 600, std::chrono::hours(3));
    const auto recent = archive("c", 300, std::chrono::hours(2));
    const auto newest = archive("d", 500, std::chrono::hours(0));
    tesvani::test::write_file(dir / "notes.txt", std::string(5000, 'n'));
    // The limits are 24 hours and 1000 bytes. The first archive goes for its age of 48 hours. The
    // other three make 600 + 300 + 500 = 1400 bytes, so the oldest of them goes and 800 remain.
    // The notes, 5000 bytes, neither count towards the total nor get deleted, because their name
    // is not an archive's.
    album::prune_export_archives(dir.path(), std::chrono::hours(24), 1000, newest);
    EXPECT_FALSE(fs::exists(dir / old));
    EXPECT_FALSE(fs::exists(dir / older_big));
    EXPECT_TRUE(fs::exists(dir / recent));
    EXPECT_TRUE(fs::exists(dir / newest));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

TEST_F(PublicApi, ExportOfMoreThanAThousandMembersIsRefused) {
    auto id = shared("huge", "k", std::nullopt);
    // An empty id list stands for every member, so 1001 members count as 1001 files even though
    // the request names none. The members have no files, so the refusal must come from the count.
    members(id, 1001);
    EXPECT_EQ(message(call("POST", "/album/k/export", R"({"id": []})")), "导出文件数量过多!");
}

// Every way of asking for a file outside what was shared ends as "File not found", on the file
// read and the thumbnail alike.
TEST_F(PublicApi, FileReadsServeOnlySharedMembersAndArchives) {
    auto id = shared("trip", "k", "pw");
    auto other = shared("other", "k2", std::nullopt);
    auto member = photo("member.jpg");
    auto stranger = photo("stranger.jpg");
    add(id, member);
    add(other, stranger);
    const auto member_path = path_of(member);
    const auto stranger_path = path_of(stranger);
    // A link inside the library that leads out of it.
    tesvani::test::write_file(work_.path() / "outside" / "secret.jpg", "secret");
    fs::create_directory_symlink(work_.path() / "outside", library() / "link");
    tesvani::test::write_file(work_.path() / "app.log", "log line");

    // The reply gives a bare archive name, which later serves as a path with neither key nor
    // password.
    auto archive = call_json("POST", "/album/k/export?password=pw", R"({"id": []})")["path"].get<std::string>();
    const auto auth = std::string("&key=k&password=pw");

    // "escaped dot-dot" is put together without encode(), which would turn its percent signs into
    // %25 and hide the escape from the server. The last row puts a valid archive name in a folder
    // other than the cache and is refused. The one wrong password goes to two routes, so it adds
    // at most two failures, below the five that would turn the following rows into 429.
    struct Case {
        std::string name;
        std::string query;
        int status;
    } cases[] = {
        {"member", "path=" + encode(member_path) + auth, 200},
        {"archive", "path=" + encode(archive), 200},
        {"member without key", "path=" + encode(member_path), 404},
        {"wrong password", "path=" + encode(member_path) + "&key=k&password=no", 404},
        {"unknown key", "path=" + encode(member_path) + "&key=zz", 404},
        {"member of another album", "path=" + encode(stranger_path) + auth, 404},
        {"other album's key for a member", "path=" + encode(member_path) + "&key=k2", 404},
        {"dot-dot", "path=" + encode(library().string() + "/../app.log") + auth, 404},
        {"escaped dot-dot", "path=" + library().string() + "/%2e%2e/app.log" + auth, 404},
        {"outside path", "path=" + encode((work_.path() / "app.log").string()) + auth, 404},
        {"link out of the library", "path=" + encode((library() / "link" / "secret.jpg").string()) + auth, 404},
        {"system file", "path=/etc/passwd" + auth, 404},
        {"archive name elsewhere", "path=" + encode((work_.path() / fs::path(archive).filename()).string()), 404},
    };
    for (const auto& c : cases) {
        for (std::string route : {"/utils/file?", "/utils/file/thumbnail?"}) {
            SCOPED_TRACE(c.name + " " + route);
            auto reply = call("GET", route + c.query);
            if (route == "/utils/file/thumbnail?" && c.name == "archive") {
                EXPECT_EQ(reply.status, 500) << reply.body;  // allowed, but no picture
                continue;
            }
            EXPECT_EQ(reply.status, c.status) << reply.body;
            if (c.status == 404) {
                // The same status and text for a wrong password, a foreign file and a missing key
                // keep a caller from learning which of them was the reason.
                EXPECT_EQ(message(reply), "File not found");
            }
        }
    }
    auto read = call("GET", "/utils/file?nocache=false&path=" + encode(member_path) + auth);
    EXPECT_EQ(read.header("content-type"), "image/jpeg");
    // The caching header depends on the nocache parameter: nocache=false allows ten minutes, and
    // without the parameter the reply has no such header at all.
    EXPECT_EQ(read.header("cache-control"), "public, max-age=600");
    EXPECT_EQ(read.body, tesvani::test::read_file(member_path));
    EXPECT_FALSE(call("GET", "/utils/file?path=" + encode(member_path) + auth).header("cache-control"));
    EXPECT_EQ(call("GET", "/utils/file/thumbnail?path=" + encode(member_path) + auth).header("content-type"),
              "image/webp");
    // The archive by the name the export answered, or by its place in the cache.
    EXPECT_EQ(call("GET", "/utils/file?path=" + encode(archive_of(json{{"path", archive}}))).status, 200);
}

// A network visitor learns that an album with a password exists, not what it is called or holds,
// and no reply names a place on this machine's disk: photos and covers go by image id, an
// export's archive by its name.
TEST_F(PublicApi, VisitorsSeeNoPathsAndNothingOfALockedAlbum) {
    auto locked = shared("Secret trip", "k-locked", "pw");
    auto open = shared("Open sea", "k-open", std::nullopt);
    auto a = photo("diary-2026.jpg");
    auto b = photo("beach.jpg");
    add(locked, a);
    add(open, b);
    // Every field that a locked album has to hide gets a recognisable value, so a leak can be
    // found by searching the reply. The cover and folder columns hold real places below the
    // temporary folder for the same reason.
    sql("UPDATE virtual_directories SET cover = ?, description = 'Summer diary', matcher = 'beach' WHERE id = ?",
        {path_of(a), locked});
    sql("UPDATE virtual_directories SET cover = ? WHERE id = ?", {path_of(b), open});
    sql("UPDATE images SET folder = ?", {library().string()});
    // Plain text under a .jpg name: the file can be read and shared, but no thumbnail can be made
    // of it. The failure reply near the end depends on that.
    tesvani::test::write_file(library() / "broken.jpg", "no picture");
    auto broken = image((library() / "broken.jpg").string(), "hash-broken");
    add(open, broken);
    const std::string disk = work_.path().string();
    // Nothing of the disk: neither the library nor the cache, in any reply.
    auto no_place = [&](const test::HttpReply& reply) {
        EXPECT_EQ(reply.body.find(disk), std::string::npos) << reply.body;
        // The place could also appear inside an encoded link, so the search is repeated with each
        // slash written as %2F: "/tmp/x" is looked for as "%2Ftmp%2Fx" too.
        std::string escaped;
        for (char c : disk) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
        EXPECT_EQ(reply.body.find(escaped), std::string::npos) << reply.body;
    };
    auto expect_locked = [&](const json& record) {
        EXPECT_EQ(record["locked"], true);
        for (const char* hidden : {"name", "description", "files", "cover", "cover_id", "matcher"}) {
            EXPECT_TRUE(record[hidden].is_null()) << hidden << ": " << record.dump();
        }
        EXPECT_EQ(record["share"], "k-locked");
    };

    auto list = call("GET", "/album");
    ASSERT_EQ(list.status, 200);
    no_place(list);
    // The word beach is searched with its quotes so that only the whole matcher value counts as a
    // leak and not a file name such as beach.jpg.
    for (const char* secret : {"Secret trip", "Summer diary", "diary-2026", "\"beach\""}) {
        EXPECT_EQ(list.body.find(secret), std::string::npos) << secret;
    }
    for (const auto& record : json::parse(list.body)) {
        if (record["share"] == "k-locked") {
            expect_locked(record);
        } else {
            EXPECT_EQ(record["locked"], false);
            EXPECT_EQ(record["name"], "Open sea");
            EXPECT_EQ(record["files"], 2);
            // The cover's path is withheld even for an open album; the client gets the image id
            // and asks for the picture with it.
            EXPECT_TRUE(record["cover"].is_null());
            EXPECT_EQ(record["cover_id"], b);
        }
    }
    // Unlike the images, count and stats routes, which refuse with 403, the album itself answers
    // 200 with a locked record, so that a page can ask for the password.
    for (std::string query : {"", "?password=", "?password=wrong"}) {
        SCOPED_TRACE(query);
        auto one = call("GET", "/album/k-locked" + query);
        ASSERT_EQ(one.status, 200) << one.body;
        no_place(one);
        expect_locked(json::parse(one.body));
    }
    auto unlocked = call("GET", "/album/k-locked?password=pw");
    no_place(unlocked);
    auto record = json::parse(unlocked.body);
    EXPECT_EQ(record["locked"], false);
    EXPECT_EQ(record["name"], "Secret trip");
    EXPECT_EQ(record["cover_id"], a);
    EXPECT_TRUE(record["cover"].is_null());

    auto images = call("GET", "/album/k-open/images");
    ASSERT_EQ(images.status, 200);
    no_place(images);
    auto rows = json::parse(images.body);
    ASSERT_EQ(rows.size(), 2U);
    for (const auto& row : rows) {
        // The path and folder stay in the record as empty strings and the thumbnail as null. The
        // id is what a visitor has left to fetch the picture.
        EXPECT_EQ(row["path"], "");
        EXPECT_EQ(row["folder"], "");
        EXPECT_TRUE(row["thumbnail"].is_null());
        EXPECT_TRUE(row["id"].is_number());
    }
    no_place(call("GET", "/album/k-open/stats"));

    // Pictures by image id, behind the album's key and password like paths.
    struct Case {
        std::string query;
        int status;
    } cases[] = {
        {fmt::format("id={}&key=k-open", b), 200},
        {fmt::format("id={}&key=k-open", a), 404},
        {fmt::format("id={}&key=k-locked", a), 404},
        {fmt::format("id={}&key=k-locked&password=wrong", a), 404},
        {fmt::format("id={}&key=k-locked&password=pw", a), 200},
        {fmt::format("id={}", b), 404},
        {"id=999&key=k-open", 404},
    };
    for (const auto& c : cases) {
        for (std::string route : {"/utils/file?", "/utils/file/thumbnail?"}) {
            SCOPED_TRACE(route + c.query);
            auto reply = call("GET", route + c.query);
            EXPECT_EQ(reply.status, c.status) << reply.body;
            // A successful reply is the picture itself, so the search for disk places is limited
            // to refusals.
            if (reply.status != 200) no_place(reply);
        }
    }
    EXPECT_EQ(call("GET", fmt::format("/utils/file?id={}&key=k-open", b)).body, tesvani::test::read_file(path_of(b)));
    // A picture that cannot be made says so without its place.
    auto failed = call("GET", fmt::format("/utils/file/thumbnail?id={}&key=k-open", broken));
    EXPECT_EQ(failed.status, 500);
    no_place(failed);

    auto exported = call("POST", "/album/k-open/export", R"({"id": []})");
    ASSERT_EQ(exported.status, 200) << exported.body;
    no_place(exported);
    const auto name = json::parse(exported.body)["path"].get<std::string>();
    EXPECT_TRUE(album::is_export_archive_name(name)) << name;
    auto archive = call("GET", "/utils/file?path=" + encode(name));
    EXPECT_EQ(archive.status, 200);
    // A zip file begins with the letters PK, so the body is the archive and not a message about
    // it.
    EXPECT_EQ(archive.body.substr(0, 2), "PK");
}

// A photo the user put in the trash is not shared: the album's page leaves it out, and so do its
// export and its file and thumbnail reads, until the photo comes back.
TEST_F(PublicApi, TheTrashIsNotShared) {
    auto id = shared("trip", "k", "pw");
    auto kept = photo("kept.jpg");
    auto trashed = photo("trashed.jpg");
    add(id, kept);
    add(id, trashed);
    const auto trashed_path = path_of(trashed);
    sql("UPDATE images SET deleted_at = '2024-05-01T00:00:00Z' WHERE id = ?", {trashed});
    // The names inside the archive of an export.
    auto exported = [&](const std::string& body) {
        std::vector<std::string> names;
        auto reply = call("POST", "/album/k/export?password=pw", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        if (reply.status != 200) return names;
        const auto archive = archive_of(json::parse(reply.body));
        int error = 0;
        zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
        if (zip == nullptr) return names;
        for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) names.push_back(zip_get_name(zip, i, 0));
        zip_close(zip);
        return names;
    };
    const auto read = "path=" + encode(trashed_path) + "&key=k&password=pw";

    EXPECT_EQ(exported(R"({"id": []})"), std::vector<std::string>{"kept.jpg"});
    // Naming the trashed photo's id does not bring it back in: the export still answers 200, with
    // nothing inside.
    EXPECT_EQ(exported(fmt::format(R"({{"id": [{}]}})", trashed)), std::vector<std::string>{});
    for (std::string route : {"/utils/file?", "/utils/file/thumbnail?"}) {
        SCOPED_TRACE(route);
        EXPECT_EQ(call("GET", route + read).status, 404);
    }

    // Clearing the mark is enough. The photo's member row was left alone, so it returns to the
    // album without being added again.
    sql("UPDATE images SET deleted_at = NULL WHERE id = ?", {trashed});
    auto names = exported(R"({"id": []})");
    // Sorted because the order of entries inside the archive is not part of what is expected here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept.jpg", "trashed.jpg"}));
    for (std::string route : {"/utils/file?", "/utils/file/thumbnail?"}) {
        SCOPED_TRACE(route);
        EXPECT_EQ(call("GET", route + read).status, 200);
    }
}

TEST_F(PublicApi, ChangesToAnAlbumApplyToTheNextRequest) {
    auto id = shared("trip", "k", "old");
    auto first = photo("first.jpg");
    auto second = photo("second.jpg");
    add(id, first);
    const auto file = [&](std::int32_t image, const std::string& password) {
        return call("GET", "/utils/file?path=" + encode(path_of(image)) + "&key=k&password=" + password).status;
    };
    // Gives the number of rows as text, or the refusal's message, so that one column of the table
    // can hold "1" as well as an error. The password goes into the address without encoding, so it
    // has to be a plain word.
    const auto page = [&](const std::string& password) {
        auto reply = call("GET", "/album/k/images?password=" + password);
        return reply.status == 200 ? std::to_string(json::parse(reply.body).size()) : message(reply);
    };
    // Each step changes the library, then every read sees the change.
    struct Step {
        std::string change;
        database::Params params;
        std::string password;
        std::string page;
        int first_file;
        int second_file;
    } steps[] = {
        {"", {}, "old", "1", 200, 404},
        {"UPDATE virtual_directories SET password = 'new' WHERE id = ?", {id}, "old", "密码错误!", 404, 404},
        {"", {}, "new", "1", 200, 404},
        {"INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) SELECT ?, name, path, "
         "file_hash, '2024-01-01T00:00:00Z' FROM images WHERE id = ?",
         {id, second}, "new", "2", 200, 200},
        {"DELETE FROM virtual_files WHERE parent_id = ? AND path = ?", {id, path_of(first)}, "new", "1", 404, 200},
        {"UPDATE virtual_directories SET share = NULL WHERE id = ?", {id}, "new", "Not found", 404, 404},
    };
    // The steps build on each other and must run in this order. An empty change reads the same
    // state again with another password. The step with the outdated password makes three requests,
    // so at most three failures, and the right password that follows is not held by a block. After
    // the share key is removed, even that password gets "Not found".
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        if (!step.change.empty()) sql(step.change, step.params);
        EXPECT_EQ(page(step.password), step.page);
        EXPECT_EQ(file(first, step.password), step.first_file);
        EXPECT_EQ(file(second, step.password), step.second_file);
    }
}

TEST_F(PublicApi, AuthorizedAnswersAnyone) {
    auto reply = call("GET", "/utils/authorized?x=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "authorized");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
}

TEST(PublicUtils, ExtensionsAndTypes) {
    // The extensions are taken from inside the braces with their case unchanged, and zip and log
    // are added at the end.
    EXPECT_EQ(utils::allowed_extensions("*.{jpg,PNG,webp}"),
              (std::vector<std::string>{"jpg", "PNG", "webp", "zip", "log"}));
    struct Case {
        std::string name;
        std::optional<std::string> extension;
    } cases[] = {{"a.jpg", "jpg"}, {"a.", ""}, {".profile", std::nullopt}, {"noext", std::nullopt}, {"a.b.JPG", "JPG"}};
    // The last dot decides, so "a.b.JPG" gives "JPG". A trailing dot gives an empty extension,
    // which is not the same as none, and a dot in first place, as in ".profile", starts no
    // extension.
    for (const auto& c : cases) EXPECT_EQ(utils::extension_of(c.name), c.extension) << c.name;
    EXPECT_EQ(utils::content_type_of("jpeg"), "image/jpeg");
    // The lookup is case-sensitive: upper-case JPG falls back to the general binary type.
    EXPECT_EQ(utils::content_type_of("JPG"), "application/octet-stream");
    EXPECT_EQ(utils::content_type_of("zip"), "application/zip");
}

TEST(PasswordThrottle, BlocksAfterFiveFailuresAndDoublesUpToAnHour) {
    // The table is limited to three records, which the last check relies on. The time t is a value
    // that the test moves by hand, so blocks of up to an hour are checked without waiting.
    PasswordThrottle throttle(3);
    auto t = PasswordThrottle::Clock::time_point{} + std::chrono::hours(100);
    for (int i = 0; i < 4; ++i) throttle.failure("k", "a", t);
    EXPECT_FALSE(throttle.blocked("k", "a", t));
    throttle.failure("k", "a", t);
    // The fifth failure starts a block of 60 seconds for this key and this caller together; the
    // same key with "b" and another key with "a" stay free. The end is exclusive: at exactly 60
    // seconds the caller may try again.
    EXPECT_TRUE(throttle.blocked("k", "a", t));
    EXPECT_FALSE(throttle.blocked("k", "b", t));
    EXPECT_FALSE(throttle.blocked("other", "a", t));
    EXPECT_FALSE(throttle.blocked("k", "a", t + std::chrono::seconds(60)));
    // The next block lasts twice as long, and never more than an hour.
    t += std::chrono::seconds(60);
    for (int i = 0; i < 5; ++i) throttle.failure("k", "a", t);
    EXPECT_TRUE(throttle.blocked("k", "a", t + std::chrono::seconds(119)));
    EXPECT_FALSE(throttle.blocked("k", "a", t + std::chrono::seconds(120)));
    // Each round moves on two hours, past the longest block, and fails five more times. This is
    // the twelfth block by then, and doubling alone would give 60 x 2^11 = 122,880 seconds, so the
    // checks at 59 and 60 minutes show the cap. They also show that two quiet hours do not reset
    // the length.
    for (int round = 0; round < 10; ++round) {
        t += std::chrono::hours(2);
        for (int i = 0; i < 5; ++i) throttle.failure("k", "a", t);
    }
    EXPECT_TRUE(throttle.blocked("k", "a", t + std::chrono::minutes(59)));
    EXPECT_FALSE(throttle.blocked("k", "a", t + std::chrono::minutes(60)));
    // Failures spread beyond the window never block; a success clears the record.
    for (int i = 0; i < 10; ++i) throttle.failure("k", "c", t + i * std::chrono::minutes(16));
    EXPECT_FALSE(throttle.blocked("k", "c", t + 9 * std::chrono::minutes(16)));
    // The caller was in the middle of an hour's block at time t; one success ends it at once.
    throttle.success("k", "a");
    EXPECT_FALSE(throttle.blocked("k", "a", t));
    // The table stays bounded.
    for (int i = 0; i < 10; ++i) throttle.failure("k", "x" + std::to_string(i), t);
    EXPECT_LE(throttle.size(), 3U);
}

// Attempts sent at once count as they arrive; many addresses guessing one album are slowed as
// one, while a caller with no failure of its own still gets its right password through.
TEST(PasswordThrottle, AttemptsCountAsTakenPerCallerAndPerAlbum) {
    using namespace std::chrono_literals;
    const auto t = PasswordThrottle::Clock::time_point{} + 100h;
    {
        PasswordThrottle throttle;
        std::atomic<int> admitted{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                for (int j = 0; j < 4; ++j) {
                    // admit() returns the time to wait, or nothing when the attempt may go ahead,
                    // and it counts the attempt itself. Of 32 attempts at the same instant exactly
                    // five pass, with no failure() reported. If an attempt were counted only once
                    // its password had been judged, more could slip through in between.
                    if (!throttle.admit("k", "a", t)) ++admitted;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(admitted.load(), 5);
    }
    {
        PasswordThrottle throttle;
        int admitted = 0;
        // Five rounds of 249 addresses make 1245 attempts within a few milliseconds. A single
        // caller was given five attempts above, but here each address gets one, because the
        // failures of all addresses on the album are added up.
        for (int round = 0; round < 5; ++round) {
            for (int a = 1; a < 250; ++a) {
                if (!throttle.admit("album", "192.168.1." + std::to_string(a), t + round * 1ms)) ++admitted;
            }
        }
        // Each address's first guess, no more.
        EXPECT_EQ(admitted, 249);
        // This address has no failure of its own and is let through despite the pressure on the
        // album. Its attempt was counted on entry, and success() then clears it.
        EXPECT_FALSE(throttle.admit("album", "192.168.1.250", t + 5ms));
        throttle.success("album", "192.168.1.250");
        // A caller that failed waits, longer as the failures grow, never beyond a minute.
        auto wait = throttle.admit("album", "192.168.1.1", t + 5ms);
        ASSERT_TRUE(wait);
        EXPECT_LE(*wait, PasswordThrottle::LONGEST_DELAY);
        // The wait that was returned is exact: once it has passed, the same address is admitted.
        // At that very moment another address with a failure of its own is still held.
        EXPECT_FALSE(throttle.admit("album", "192.168.1.1", t + 5ms + *wait));
        EXPECT_TRUE(throttle.admit("album", "192.168.1.2", t + 5ms + *wait));
        // Another album is not held.
        EXPECT_FALSE(throttle.admit("other", "192.168.1.1", t));
    }
    {
        // On this machine callers are told apart by uid: another user's guesses leave the
        // desktop user's login alone.
        PasswordThrottle throttle;
        // Five attempts pass and the sixth is held, as for a network address, while another uid
        // trying the same login is not affected.
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(throttle.admit("login", "uid 65534", t));
        EXPECT_TRUE(throttle.admit("login", "uid 65534", t));
        EXPECT_FALSE(throttle.admit("login", "uid 1000", t));
    }
}

TEST(PasswordThrottle, LoopbackCallersAreOneSourcePerUser) {
    // Without a uid, all loopback forms, including IPv6 and the IPv4-mapped one, become one
    // source, so changing between 127.x addresses gives no fresh attempts. With a uid, the user's
    // number replaces the address. Addresses from the network stay as they are.
    struct Case {
        const char* address;
        std::optional<unsigned> uid;
        const char* source;
    } cases[] = {
        {"127.0.0.1", std::nullopt, "loopback"},      {"127.4.5.6", std::nullopt, "loopback"},
        {"::1", std::nullopt, "loopback"},            {"::ffff:127.0.0.9", std::nullopt, "loopback"},
        {"127.0.0.1", 1000u, "uid 1000"},             {"127.9.9.9", 1000u, "uid 1000"},
        {"192.168.1.5", std::nullopt, "192.168.1.5"}, {"fd00::5", std::nullopt, "fd00::5"},
    };
    for (const auto& c : cases) EXPECT_EQ(caller_source(c.address, c.uid), c.source) << c.address;
}

TEST(PasswordThrottle, ConstantTimeEquality) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
    EXPECT_FALSE(constant_time_equal("", "a"));
    // The explicit length of 2 keeps the zero byte in the view; built from the literal alone, the
    // view would end before it and equal "a". The comparison must go by length and not stop at a
    // zero byte.
    EXPECT_FALSE(constant_time_equal(std::string_view("a\0", 2), "a"));
}

}  // namespace
}  // namespace tesvani::server::route::public_
