/*
 * Checks the /edit routes in two stages: the album, folder and files_rename routes turn a name
 * template into a list of tasks, and /edit/exec carries out such a list. The tests put pictures on
 * disk and register them in the library with image(), adding album members where a route or
 * template needs them. Planning tests compare the returned type, from, to and overwrite values,
 * while the exec test looks at the files, the images rows and the tasks rows afterwards.
 */
#include "server/route/utils/utils_fixture.h"

namespace tesvani::server::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

class UtilsEdit : public UtilsApi {
protected:
    json plan(const std::string& route, const json& body) { return call_json("POST", route, body.dump()); }
    // Keeps the order and any repeats of the task list, so a caller that does not care about order
    // has to sort. Each task must carry a string under "to".
    static std::vector<std::string> targets(const json& tasks) {
        std::vector<std::string> out;
        for (const auto& t : tasks) out.push_back(t["to"].get<std::string>());
        return out;
    }
    // Leaves "overwrite" out on purpose of the callers that need it: they add it themselves, and
    // /edit/exec also takes a task without it.
    static json task(const char* type, const stdfs::path& from, const stdfs::path& to) {
        return {{"type", type}, {"from", from.string()}, {"to", to.string()}};
    }
    // A second folder outside files_, so a target path shows whether the request's "to" was
    // followed.
    tesvani::test::TempDir target_;
};

TEST_F(UtilsEdit, DefaultsComeFromTheSameObjectAndABadOneDropsOnlyThem) {
    const auto a = photo("a.jpg");
    image(a.string(), "HA");
    const json base = {{"from", files_.path().string()},
                       {"to", target_.path().string()},
                       {"format", "{camera}/{file_stem}.{ext}"},
                       {"ops", "copy"}};
    struct Case {
        const char* name;
        json extra;
        std::string to;
    };
    // The picture has no camera of its own, so without defaults the {camera} folder vanishes and
    // a.jpg lands directly in the target. With unknown "X" and camera "cam" the folder becomes
    // X_cam, and with a null camera just X. A number for tag spoils the whole set of defaults, yet
    // the request still plans its task.
    const Case cases[] = {
        {"no defaults", json::object(), "a.jpg"},
        {"defaults beside the record", {{"unknown", "X"}, {"camera", "cam"}}, "X_cam/a.jpg"},
        {"null default", {{"unknown", "X"}, {"camera", nullptr}}, "X/a.jpg"},
        {"a bad default drops the defaults", {{"unknown", "X"}, {"camera", "cam"}, {"tag", 5}}, "a.jpg"},
        {"unknown keys ignored", {{"surprise", [] { return json::array({1}); }()}}, "a.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, since update() overwrites keys in place and would carry one
        // case's defaults into the next.
        json body = base;
        body.update(c.extra);
        auto tasks = plan("/edit/folder", body);
        ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
        // Comparing the whole object also catches an extra or missing field, and pins overwrite to
        // false when the request does not mention it.
        EXPECT_EQ(tasks[0], (json{{"type", "copy"}, {"from", a.string()}, {"to", (target_ / c.to).string()},
                                  {"overwrite", false}}));
    }
}

TEST_F(UtilsEdit, PlanningRoutesRefuseBadBodiesAndPlanNothingForUnknownOps) {
    const auto holder = album("trip");
    const auto a = photo("a.jpg");
    image(a.string(), "HA");
    // The album needs a member, or the empty plan for an unknown op would prove nothing.
    member(holder, a.string(), "HA");

    struct Case {
        const char* name;
        const char* route;
        json body;
        int status;
        json reply;  // for 200 and 500
    };
    // Three outcomes are kept apart: nothing to plan is 200 with an empty list, an unknown album
    // is 500 with a message, and a missing or mistyped field is 422. The 422 rows carry nullptr
    // because their reply is plain text and is not compared.
    const Case cases[] = {
        {"unknown ops", "/edit/album", {{"id", holder}, {"format", "{file_stem}.{ext}"}, {"ops", "shred"}}, 200,
         json::array()},
        {"unknown ops on a folder", "/edit/folder",
         {{"from", files_.path().string()}, {"format", "x"}, {"ops", "move"}}, 200, json::array()},
        {"missing folder", "/edit/folder", {{"from", "/no/such/folder"}, {"format", "x"}, {"ops", "copy"}}, 200,
         json::array()},
        {"unknown album", "/edit/album", {{"id", 9999}, {"format", "x"}, {"ops", "copy"}}, 500,
         {{"message", "album not found"}, {"from", "server"}}},
        {"id as a string", "/edit/album", {{"id", "1"}, {"format", "x"}, {"ops", "copy"}}, 422, nullptr},
        {"ops missing", "/edit/album", {{"id", holder}, {"format", "x"}}, 422, nullptr},
        {"path list missing", "/edit/files_rename", {{"format", "x"}}, 422, nullptr},
        {"empty path list", "/edit/files_rename", {{"file_path_list", json::array()}, {"format", "x"}}, 200,
         json::array()},
        {"paths outside the library", "/edit/files_rename",
         {{"file_path_list", {"/not/there.jpg"}}, {"format", "{file_stem}_x.{ext}"}}, 200, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call("POST", c.route, c.body.dump());
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 422) {
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        } else {
            // With exceptions turned off, a reply that is not JSON becomes a discarded value and
            // fails the comparison, so the remaining cases still run.
            EXPECT_EQ(json::parse(reply.body, nullptr, false), c.reply);
        }
    }
}

TEST_F(UtilsEdit, TemplatesNeverLeaveTheTargetOrTheImageFolder) {
    const auto sub = files_ / "sub";
    stdfs::create_directory(sub);
    const auto a = tesvani::test::write_bytes(files_, "sub/a.jpg", {1, 2, 3});
    // The picture sits one level below files_, so the folder request needs with_children to reach
    // it, and its own folder differs from the one being scanned.
    image(a.string(), "HA");
    const auto holder = album("trip");
    member(holder, a.string(), "HA");

    // Parent steps with either slash, parent steps behind a placeholder, an absolute path and a
    // leading "./". If {album} becomes "trip", the third one goes one level down and three up,
    // which would end two levels above the root.
    const char* formats[] = {"../../{file_stem}.{ext}", "..\\..\\{file_stem}.{ext}", "{album}/../../../x.{ext}",
                             "/etc/{file_stem}.{ext}", "./../{file_stem}"};
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        // With a target every path must stay under it; without one, under the picture's own
        // folder. The files_rename route is sent no target, so it joins in the second round.
        for (bool with_target : {true, false}) {
            const std::string root = with_target ? target_.path().string() : sub.string();
            json album_body = {{"id", holder}, {"format", format}, {"ops", "copy"}};
            json folder_body = {{"from", files_.path().string()}, {"format", format}, {"ops", "rename"},
                                {"with_children", true}};
            if (with_target) album_body["to"] = folder_body["to"] = root;
            std::vector<std::string> all;
            for (const auto& t : targets(plan("/edit/album", album_body))) all.push_back(t);
            for (const auto& t : targets(plan("/edit/folder", folder_body))) all.push_back(t);
            if (!with_target) {
                for (const auto& t : targets(plan("/edit/files_rename",
                                                  {{"file_path_list", {a.string()}}, {"format", format}}))) {
                    all.push_back(t);
                }
            }
            // Without this, a route that planned nothing would pass the loop below unchecked.
            EXPECT_FALSE(all.empty());
            for (const auto& t : all) {
                // The slash after the root matters: a sibling folder such as "sub2" also begins
                // with "sub".
                EXPECT_EQ(t.rfind(root + "/", 0), 0u) << t;
                EXPECT_EQ(t.find("/../"), std::string::npos) << t;
                // The prefix alone is not enough: "sub/../x.jpg" begins with the root but
                // normalises to a path outside it.
                EXPECT_EQ(stdfs::path(t).lexically_normal().string().rfind(root + "/", 0), 0u) << t;
            }
        }
    }
}

TEST_F(UtilsEdit, FilesRenameKeepsFoldersAndNumbersTakenNames) {
    const auto a = photo("IMG_1.jpg");
    const auto b = photo("IMG_7.jpg");
    image(a.string(), "HA");
    image(b.string(), "HB");
    const auto padded = photo("IMG_0001.jpg");
    image(padded.string(), "HP");
    // The year comes from date_time, and the spaces around the camera name are there to show that
    // they are trimmed in the planned file name.
    sql("UPDATE images SET date_time = '2024-03-05T07:08:09+01:00', camera = ' Cam ' WHERE file_hash = 'HA'");
    const auto trip = album("trip");
    const auto home = album("home", 0, "group");
    member(trip, a.string(), "HA");
    // The first picture is now in two albums, which is what makes {album} produce two tasks for
    // it.
    member(home, a.string(), "HA", "group");

    struct Case {
        const char* name;
        json body;
        // Must be listed in sorted order, because the planned targets are sorted before the
        // comparison.
        std::vector<std::string> to;
        bool overwrite;
    };
    const auto in = [&](const char* name) { return (files_ / name).string(); };
    // A slash in the template cannot open a folder here, so "2024/IMG_1.jpg" becomes
    // "2024_IMG_1.jpg". A taken name has its number raised, IMG_7 to IMG_8. The blank template
    // gives each file its own path with overwrite set to true, although the request did not ask
    // for it.
    const Case cases[] = {
        {"slash becomes underscore", {{"file_path_list", {a.string()}}, {"format", "{year}/{file_stem}.{ext}"}},
         {in("2024_IMG_1.jpg")}, false},
        {"a file already at its wanted name is left alone",
         {{"file_path_list", {padded.string()}}, {"format", "{file_stem}.{ext}"}}, {}, false},
        {"another's name is taken", {{"file_path_list", {a.string()}}, {"format", "IMG_7.{ext}"}}, {in("IMG_8.jpg")},
         false},
        {"blank template renames onto itself", {{"file_path_list", {a.string(), b.string()}}, {"format", "  "}},
         {a.string(), b.string()}, true},
        {"one task per album", {{"file_path_list", {a.string()}}, {"format", "{album}-{camera}.{ext}"}},
         {in("home-Cam.jpg"), in("trip-Cam.jpg")}, false},
        {"a path given twice plans once", {{"file_path_list", {b.string(), b.string()}}, {"format", "x.{ext}"},
          {"overwrite", true}}, {in("x.jpg")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tasks = plan("/edit/files_rename", c.body);
        auto to = targets(tasks);
        std::sort(to.begin(), to.end());
        EXPECT_EQ(to, c.to) << tasks.dump();
        for (const auto& t : tasks) {
            EXPECT_EQ(t["type"], "rename");
            EXPECT_EQ(t["overwrite"], c.overwrite);
        }
    }
}

TEST_F(UtilsEdit, ExecRunsEveryTaskAndReportsTheFailedOnes) {
    EXPECT_EQ(call_json("POST", "/edit/exec", "[]"), (json{{"message", "ok"}}));

    const auto a = photo("a.jpg");
    const auto b = photo("b.jpg");
    const auto c = photo("c.jpg");
    const auto d = photo("d.jpg");
    for (const auto& [path, hash] : {std::pair{a, "HA"}, std::pair{b, "HB"}, std::pair{c, "HC"}, std::pair{d, "HD"}}) {
        image(path.string(), hash);
    }
    // The tasks at index 1 (no source file) and index 4 (a copy onto itself) are meant to fail.
    // Good tasks stand before and after the first failure, so the test shows that a failure does
    // not stop the rest.
    const json tasks = json::array({
        task("rename", a, files_ / "a2.jpg"),
        task("copy", files_ / "missing.jpg", files_ / "m.jpg"),
        task("copy", b, target_ / "b.jpg"),
        task("remove", c, c),
        [&] {
            auto t = task("copy", d, d);
            t["overwrite"] = true;
            return t;
        }(),
    });
    auto reply = call("POST", "/edit/exec", tasks.dump());
    EXPECT_EQ(reply.status, 500);
    auto body = json::parse(reply.body);
    // This is the error of the self-copy at index 4, so the message belongs to the last failure
    // and not the first.
    EXPECT_EQ(body["message"], "source and destination are the same");
    // Failed tasks come back in request order with every field present: overwrite was absent in
    // the request and returns as null, while the self-copy keeps its true.
    auto missing = tasks[1];
    missing["overwrite"] = nullptr;
    EXPECT_EQ(body["failed"], json::array({missing, tasks[4]}));
    // Read from the raw text because the parsed object sorts its keys and would put "failed"
    // before "message".
    EXPECT_EQ(reply.body.rfind(R"({"message":)", 0), 0u);

    // The three others happened, files and rows alike.
    EXPECT_TRUE(stdfs::exists(files_ / "a2.jpg"));
    EXPECT_FALSE(stdfs::exists(a));
    EXPECT_TRUE(stdfs::exists(target_ / "b.jpg"));
    EXPECT_TRUE(stdfs::exists(b));
    EXPECT_FALSE(stdfs::exists(c));
    // The rename took the row along to the new path, the copy gained a row for the new file, and
    // the removal took its row away.
    EXPECT_EQ(number("SELECT COUNT(*) FROM images WHERE path = ?", {(files_ / "a2.jpg").string()}), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM images WHERE path = ?", {(target_ / "b.jpg").string()}), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM images WHERE file_hash = 'HC'"), 0);
    // Both failures are recorded.
    EXPECT_EQ(number("SELECT COUNT(*) FROM tasks"), 2);
    // Together with the total of two, this means that the rename, copy and removal that succeeded
    // left no rows in tasks.
    EXPECT_EQ(number("SELECT COUNT(*) FROM tasks WHERE type = 'copy'"), 2);

    // A type that is not one of the four refuses the whole body before anything runs.
    auto refused = call("POST", "/edit/exec", json::array({task("shred", b, b)}).dump());
    EXPECT_EQ(refused.status, 422);
    // The earlier copy left b in place, so it is still there to show that the refused task did not
    // touch it.
    EXPECT_TRUE(stdfs::exists(b));
}

}  // namespace
}  // namespace tesvani::server::test
