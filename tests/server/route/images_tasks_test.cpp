/*
 * Exercises the image routes that start background jobs or change files: grouping, date listings,
 * EXIF edits, export, tagging, reset and the embedding backfill. Many requests answer before their
 * work is done, so the cases poll with eventually() until a status, a count or a database row
 * shows the end. The websocket sink, the running flags, the database pool and the indexing threads
 * belong to the process and not to the fixture. A case that changes one of them has to leave it
 * fit for the next, and the order of its last steps matters for that.
 */
#include "server/route/images/cluster.h"

#include "database/database.h"
#include "database/items/images_exif_file.h"
#include "event/event.h"
#include "image_meta/date_time.h"
#include "image_meta/metadata.h"
#include "image_ops/decode.h"
#include "image_ops/init.h"
#include "image_task/classification/process.h"
#include "image_task/pool/common/embedding.h"
#include "image_task/pool/common/preprocessing.h"
#include "image_task/status.h"
#include "image_task/threads.h"
#include "image_task/tracker.h"
#include "nn/model_fixtures.h"
#include "nn/siglip/tokenizer_fixtures.h"
#include "server/route/api_fixture.h"
#include "support/image_fixtures.h"
#include "support/reference_tags.h"
#include "support/temp_dir.h"
#include "vector/group_by_ocr.h"
#include "vector/group_by_semantics.h"
#include "vector/group_by_text.h"

#include <exiv2/exiv2.hpp>
#include <vips/vips8>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

namespace tesvani::server::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Waits for `condition` under a generous deadline; false when it never held.
template <typename F>
bool eventually(F condition) {
    // A steady clock, so a change of the system time can neither cut the wait short nor stretch
    // it. The condition is called before the deadline is looked at, hence at least once, and then
    // about every 5 milliseconds; it must bear being called many times.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The machine's zone for one test: local dates are those of UTC+8.
class ShanghaiTime {
public:
    // Members are initialised before the constructor's body, so TZ is already set when tzset()
    // reads it.
    ShanghaiTime() { ::tzset(); }
    // The C library keeps the zone it last read. The variable has to be given up first and tzset()
    // called after it; the other way round the process would stay at UTC+8.
    ~ShanghaiTime() {
        tz_.reset();
        ::tzset();
    }

private:
    // Optional only so that the destructor can end it early: a plain member would live until after
    // the destructor's body, too late for the tzset() there.
    std::optional<tesvani::test::ScopedEnv> tz_{std::in_place, "TZ", "Asia/Shanghai"};
};

// Adds a fixed local zone, a folder for photos and a work folder for models to the API server. The
// last two are kept apart, so a case can count what is left among the photos.
class ImageTaskApi : public ApiServer {
protected:
    ImageTaskApi() : ApiServer("/api/images") {}
    // Runs once before the first case of the suite, since the cases write and decode pictures.
    static void SetUpTestSuite() { ASSERT_TRUE(image_ops::init()); }

    // The hash is made from the path, so each dated row is a content of its own. The date is
    // stored as given, whatever its offset, and need not even be a date.
    std::int32_t dated(const std::string& path, const std::string& utc, bool deleted = false) {
        const auto id = image(path, "D" + path, deleted);
        sql("UPDATE images SET date_time = ? WHERE id = ?", {utc, id});
        return id;
    }
    // A wrong status is reported but does not end the case, and a reply that is not JSON becomes a
    // discarded value.
    json post(const std::string& target, const json& body) {
        auto reply = call("POST", target, body.dump());
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    // A small real JPEG file in the test folder.
    std::string jpeg(const std::string& name, int shade = 0) {
        // The shade is added to a black 16 by 12 RGB picture, so different shades make files with
        // different bytes and hashes. The addition leaves floating-point samples, which is why
        // they are cast back to bytes before the file is written.
        const fs::path path = files_.path() / name;
        // The name may contain folders, as d0/a.jpg does in the export case.
        fs::create_directories(path.parent_path());
        (vips::VImage::black(16, 12, vips::VImage::option()->set("bands", 3)) + shade)
            .cast(VIPS_FORMAT_UCHAR)
            .write_to_file(path.c_str());
        return path.string();
    }
    // Registers a file under the hash of its real content. An edit that rewrites the file then
    // shows as a changed file_hash in the database, which the EXIF case waits for.
    std::int32_t file_image(const std::string& path) {
        auto hash = database::items::images::content_hash(path);
        EXPECT_TRUE(hash);
        return image(path, hash ? *hash : "x");
    }

    // The test models under their names: the routes refuse a model that is missing or does not load.
    void model_files(std::initializer_list<const char*> names) {
        // Loads the runtime and fills the weights folder with what the caller names. A model left
        // out of the list stays missing, so a case also decides here which routes would refuse.
        nn::test::load_runtime();
        const fs::path weights = work_.path() / "weights";
        fs::create_directories(weights);
        for (const std::string name : names) {
            if (name == "tokenizer.json") {
                tesvani::test::write_file(weights / name, nn::test::UNIGRAM_TOKENIZER);
                continue;
            }
            // Two fixtures have other names than the routes expect: image_embedding.onnx is copied
            // from siglip_vision.onnx and text_embedding.onnx from siglip_text.onnx. Any other
            // name, such as tagger.onnx, is the same on both sides.
            const std::string fixture = name == "image_embedding.onnx" ? "siglip_vision.onnx"
                                        : name == "text_embedding.onnx" ? "siglip_text.onnx"
                                                                        : name;
            // Overwriting lets a case name the same model twice; copy_file would otherwise fail on
            // the existing file.
            fs::copy_file(nn::test::model_path(fixture), weights / name, fs::copy_options::overwrite_existing);
        }
    }

    ShanghaiTime zone_;
    tesvani::test::TempDir files_;
    tesvani::test::TempDir work_;
    // Has to be declared after work_, whose path it takes.
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
};

TEST_F(ImageTaskApi, ColourQueryIsEchoedAndTriggersAnswerOk) {
    struct Case {
        const char* query;
        int status;
        const char* body;
    };
    // 0.1 is held as a 32-bit float and printed with the digits of a double, hence
    // 0.10000000149011612, while 0.5 is exact in both. NaN has no JSON form and comes out as null.
    // %2B2 is +2 and reads as 2. zoom=256 is one more than eight bits hold, and reset refuses both
    // 1 and TRUE.
    const Case cases[] = {
        {"/cluster/color?epsilon=0.5&min_samples=3", 200,
         R"({"message":"ok","query":{"epsilon":0.5,"min_cluster_size":null,"min_samples":3}})"},
        {"/cluster/color?epsilon=0.1", 200,
         R"({"message":"ok","query":{"epsilon":0.10000000149011612,"min_cluster_size":null,"min_samples":null}})"},
        {"/cluster/color?epsilon=NaN&min_cluster_size=%2B2", 200,
         R"({"message":"ok","query":{"epsilon":null,"min_cluster_size":2,"min_samples":null}})"},
        {"/cluster/color?min_samples=-1", 400, nullptr},
        {"/cluster/geo?zoom=256", 400, nullptr},
        {"/cluster/geo?reset=1", 400, nullptr},
        {"/cluster/face?similarity_threshold=x", 400, nullptr},
        {"/cluster/similarity?reset=TRUE", 400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = call("GET", c.query);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.body != nullptr) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
    // No library database in this process: each run starts, fails and clears its flag.
    image("/lib/f.jpg", "FF");
    // The similarity trigger is refused while no photo holds features, so one photo gets some.
    sql("UPDATE images SET features = '[1,0]' WHERE file_hash = 'FF'");
    // %2B7 decodes to +7, which is a valid zoom, and the unknown parameter x is ignored.
    for (const char* trigger : {"/cluster/geo?zoom=%2B7&x=1", "/cluster/face?reset=false", "/cluster/similarity"}) {
        SCOPED_TRACE(trigger);
        EXPECT_EQ(call("GET", trigger).body, R"({"message":"ok"})");
    }
}

TEST_F(ImageTaskApi, GroupingStatusFollowsARealJobAndASecondTriggerStartsNothing) {
    std::mutex mutex;
    std::vector<std::string> events;  // guarded by mutex
    std::vector<std::string> status_at_start;  // guarded by mutex
    // The sink can be called from a job's thread while the case reads the lists, hence the mutex.
    // It captures locals by reference, so it must be replaced before the case returns.
    event::set_websocket_sink([&](std::string_view name, const nlohmann::json& payload) {
        if (name != "classification") return;
        // The notice goes out before the job starts: the status reads true by then.
        std::string status;
        // The request is made before the mutex is taken; held across it, the lock would keep
        // seen() waiting for a whole HTTP exchange.
        if (payload.at("status") == 0) status = call("GET", "/cluster/by_ocr/status").body;
        std::lock_guard hold(mutex);
        events.push_back(payload.dump());
        if (!status.empty()) status_at_start.push_back(status);
    });
    // Returns a copy made under the lock, so the caller can compare it while further notices
    // arrive.
    auto seen = [&] {
        std::lock_guard hold(mutex);
        return events;
    };
    EXPECT_EQ(call("GET", "/cluster/by_ocr/status").body, R"({"message":"ok","running":false})");
    EXPECT_EQ(post("/cluster/by_ocr", json::object()), json({{"message", "ok"}}));
    // Waits for both notices and for the flag, because the second notice alone does not say that
    // the job has already left its running state.
    ASSERT_TRUE(eventually([&] { return seen().size() == 2 && !vector::group_by_ocr::is_running(); }));
    // Status 0 opens the job and status 2 closes it, and nothing comes between them.
    EXPECT_EQ(seen(), (std::vector<std::string>{R"({"progress":[0,0],"status":0})",
                                                R"({"progress":[0,0],"status":2})"}));
    {
        std::lock_guard hold(mutex);
        EXPECT_EQ(status_at_start, std::vector<std::string>{R"({"message":"ok","running":true})"});
    }
    EXPECT_EQ(call("GET", "/cluster/by_ocr/status").body, R"({"message":"ok","running":false})");

    // While a job of the family runs, a trigger starts nothing and sends nothing; another
    // family is not held up.
    vector::group_by_text::runing(true);
    // A missing model would make the trigger refuse. With the files in place, the answer ok
    // together with no new notice can only come from the raised flag.
    model_files({"text_embedding.onnx", "tokenizer.json", "image_embedding.onnx"});
    EXPECT_EQ(post("/cluster/zeroshot", {{"folder", "/x"}, {"dir_id", 1}, {"threshold", 0.5}}),
              json({{"message", "ok"}}));
    EXPECT_EQ(call("GET", "/cluster/zeroshot/status").body, R"({"message":"ok","running":true})");
    EXPECT_EQ(call("GET", "/cluster/by_image/status").body, R"({"message":"ok","running":false})");
    // Still the two notices of the first job.
    EXPECT_EQ(seen().size(), 2u);
    // The flag is process-wide: left up, it would hold back each later trigger of this family.
    vector::group_by_text::runing(false);
    // Takes the sink down while the mutex and the lists it refers to still exist.
    event::set_websocket_sink({});

    struct Refusal {
        const char* body;
        int status;
    };
    // Grouping by meaning needs at least one stored image vector. Without this row the body of
    // three nulls would be refused with 500 instead of answering 200.
    sql("INSERT INTO embeddings (file_hash, type, vector) VALUES ('E1', 'image', '[1,0]')");
    // Broken JSON gives 400, while readable JSON of the wrong type or shape gives 422. The array
    // form sets the fields by position, and three nulls count as three fields left out.
    const Refusal refusals[] = {
        {R"({"dir_id":"x"})", 422}, {R"([1,2])", 422}, {"[null,null,null]", 200}, {"{", 400}, {"7", 422},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(call("POST", "/cluster/by_semantics", r.body).status, r.status);
    }
}

// Grouping by meaning compares vectors that are already stored, so it needs no model file: it is
// refused only while the library holds no image vector, and then it files the photo it matches.
TEST_F(ImageTaskApi, StoredVectorGroupingRunsOnStoredVectorsWithoutModels) {
    ASSERT_FALSE(fs::exists(work_.path() / "weights" / "image_embedding.onnx"));
    sql("INSERT INTO virtual_directories (name, parent_id, type, features, created_at) "
        "VALUES ('sea', 0, 'semantic', '[1,0]', '2024-01-01T00:00:00Z')");
    // A vector of type text is no image vector, so the library still counts as having none and the
    // request below is refused.
    sql("INSERT INTO embeddings (file_hash, type, vector) VALUES ('T1', 'text', '[1,0]')");
    auto refused = call("POST", "/cluster/by_semantics", "{}");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(json::parse(refused.body, nullptr, false).value("message", ""),
              "Grouping by meaning compares the photos' stored image vectors, and the library holds none yet");
    // A refusal must not leave the flag up, or the accepted trigger further down would start
    // nothing.
    EXPECT_FALSE(vector::group_by_semantics::is_running());

    // The job reads and writes through the process's own pool, here on this test's library.
    tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    // Comes after the variable with the database address is set, so that the pool opens this
    // case's library.
    ASSERT_TRUE(database::init());
    // Closes the pool on each way out, also when an ASSERT returns early. Declared after the
    // variable, it is destroyed first and closes the pool while the address is still set.
    struct Close {
        ~Close() { database::database_close_blocking(); }
    } close;
    image("/lib/sea.jpg", "V1");
    image("/lib/road.jpg", "V2");
    // [0.9,0.1] has cosine 0.9 / 0.906, about 0.99, with the directory's [1,0] and passes 0.5.
    // [0,1] has cosine 0, so V2 is not filed whether or not its row without a type is read.
    sql("INSERT INTO embeddings (file_hash, type, vector) VALUES ('V1', 'image', '[0.9,0.1]'), ('V2', NULL, '[0,1]')");
    EXPECT_EQ(post("/cluster/by_semantics", {{"threshold", 0.5}}), json({{"message", "ok"}}));
    ASSERT_TRUE(eventually([&] {
        // The lowered flag alone would not show that the job had done anything, so a filed row is
        // required as well.
        return !vector::group_by_semantics::is_running() &&
               number("SELECT COUNT(*) FROM virtual_files WHERE type = 'semantic'") > 0;
    }));
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE type = 'semantic' AND file_hash = 'V1'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE type = 'semantic'"), 1);
}

// The similar-image grouping groups the features stored with the photos (a library indexed
// where the model was): it runs without the model file, and is refused only while no photo has any.
TEST_F(ImageTaskApi, SimilarImagesAreGroupedFromStoredFeaturesWithoutTheModel) {
    ASSERT_FALSE(fs::exists(work_.path() / "weights" / "image_feature.onnx"));
    tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    ASSERT_TRUE(database::init());
    // The job works through the process-wide pool, which has to be closed even if an assertion
    // ends the case early.
    struct Close {
        ~Close() { database::database_close_blocking(); }
    } close;
    image("/lib/sea.jpg", "F1");
    image("/lib/sea2.jpg", "F2");
    image("/lib/road.jpg", "F3");
    image("/lib/gone.jpg", "F4", true);
    // The only features so far belong to a soft-deleted photo. They do not count, so the request
    // is still refused.
    sql("UPDATE images SET features = '[0.5,0.5,0.5]' WHERE file_hash = 'F4'");
    auto refused = call("GET", "/cluster/similarity");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(json::parse(refused.body, nullptr, false).value("message", ""),
              "Similar groups compares the image features stored with the photos, and no photo holds any yet");

    sql("UPDATE images SET features = '[1,0,0]' WHERE file_hash = 'F1'");
    // Its cosine with F1 is 0.95 / 0.951, about 0.999, so the two belong together. F3 is at right
    // angles to both and stays alone.
    sql("UPDATE images SET features = '[0.95,0.05,0]' WHERE file_hash = 'F2'");
    sql("UPDATE images SET features = '[0,0,1]' WHERE file_hash = 'F3'");
    EXPECT_EQ(call("GET", "/cluster/similarity").body, R"({"message":"ok"})");
    ASSERT_TRUE(eventually([&] {
        return !image_task::classification::process::image_status(std::nullopt) &&
               number("SELECT COUNT(*) FROM virtual_directories WHERE type = 'group'") > 0;
    }));
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories WHERE type = 'group'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE type = 'group' AND file_hash IN ('F1', 'F2')"), 2);
    // Two members in all, the same two counted just above: neither the lone F3 nor the deleted F4
    // was filed.
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE type = 'group'"), 2);
}

TEST_F(ImageTaskApi, TimeClustersBucketInLocalTimeAndKeepEveryBucket) {
    EXPECT_EQ(call("GET", "/cluster/time?group_by=d&round_interval=0").body, "[]")
        << "no buckets: the interval is never checked";
    // group_by is required, and the interval has to be a number even when there is no bucket to
    // round.
    EXPECT_EQ(call("GET", "/cluster/time").status, 400);
    EXPECT_EQ(call("GET", "/cluster/time?group_by=d&round_interval=x").status, 400);

    const auto first = dated("/lib/a.jpg", "2024-03-05T10:20:00+08:00");
    dated("/lib/gone.jpg", "2024-03-05T11:00:00+08:00", true);
    // Neither this photo without a date nor the deleted one of the same day may raise the count of
    // 1 below.
    image("/lib/undated.jpg", "U");
    auto one = call_json("GET", "/cluster/time?group_by=d");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.at(0).at("begin"), "2024-03-05T00:00:00.000+08:00");
    // The end is the last whole second of the bucket and not the start of the next.
    EXPECT_EQ(one.at(0).at("end"), "2024-03-05T23:59:59.000+08:00");
    EXPECT_EQ(one.at(0).at("times"), json({"2024-03-05T00:00:00.000+08:00"}));
    EXPECT_EQ(one.at(0).at("image").at("id"), first);
    EXPECT_EQ(one.at(0).at("image").size(), 32u);
    EXPECT_EQ(one.at(0).at("count"), 1);
    // The same request as at the top, but now a bucket exists, so the interval is looked at and
    // refused.
    auto round_zero = call("GET", "/cluster/time?group_by=d&round_interval=0");
    EXPECT_EQ(round_zero.status, 500);
    EXPECT_EQ(json::parse(round_zero.body).at("message"), "Round interval must be positive");

    // Dates as the indexer stores them in Shanghai. Three consecutive days, then a gap, plus an
    // unreadable stored date.
    dated("/lib/b.jpg", "2024-03-06T01:30:00+08:00");  // 01:30 on the 6th
    dated("/lib/c.jpg", "2024-03-07T02:00:00+08:00");  // 02:00 on the 7th
    dated("/lib/d.jpg", "2024-03-07T02:01:00+08:00");
    dated("/lib/far.jpg", "2024-06-01T08:00:00+08:00");
    dated("/lib/bad.jpg", "not a date");

    auto times_of = [](const json& items) {
        std::vector<std::vector<std::string>> out;
        for (const auto& item : items) out.push_back(item.at("times").get<std::vector<std::string>>());
        return out;
    };
    auto counts_of = [](const json& items) {
        std::vector<int> out;
        for (const auto& item : items) out.push_back(item.at("count").get<int>());
        return out;
    };
    struct Case {
        const char* query;
        std::vector<int> counts;
        std::size_t buckets;
    };
    // Days: the 5th, 6th and 7th are neighbours and hold four photos, and the 1st of June stands
    // alone, which makes four buckets in two groups. Minutes: 10:20, 01:30 and June are alone
    // while 02:00 and 02:01 join, hence 1, 1, 2, 1 over five buckets. The unreadable date is in
    // none of the counts.
    const Case cases[] = {
        {"group_by=d", {4, 1}, 4},
        {"group_by=hour", {4, 1}, 4},
        {"group_by=h", {4, 1}, 4},
        {"group_by=m", {1, 1, 2, 1}, 5},
        // Snapping gives the 6th and 7th one offset: both buckets stay in their group.
        {"group_by=d&round_interval=7", {4, 1}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto items = call_json("GET", std::string("/cluster/time?") + c.query);
        EXPECT_EQ(counts_of(items), c.counts);
        // A set over all groups, so a bucket that was lost or merged shows as a smaller number.
        std::set<std::string> buckets;
        for (const auto& times : times_of(items)) buckets.insert(times.begin(), times.end());
        EXPECT_EQ(buckets.size(), c.buckets) << items.dump();
    }
    auto snapped = call_json("GET", "/cluster/time?group_by=d&round_interval=7");
    EXPECT_EQ(snapped.at(0).at("times"), json({"2024-03-05T00:00:00.000+08:00", "2024-03-06T00:00:00.000+08:00",
                                                "2024-03-07T00:00:00.000+08:00"}));
    // The end comes from the last real day of the group, the 7th, and not from a rounded date.
    EXPECT_EQ(snapped.at(0).at("end"), "2024-03-07T23:59:59.000+08:00");

    // Three consecutive hours snapped down to one offset: one group, every hour listed once.
    sql("DELETE FROM images");
    // One photo in each of the hours 9, 10 and 11, on the same day.
    dated("/lib/h1.jpg", "2024-03-05T09:10:00+08:00");
    dated("/lib/h2.jpg", "2024-03-05T10:10:00+08:00");
    dated("/lib/h3.jpg", "2024-03-05T11:10:00+08:00");
    auto hours = call_json("GET", "/cluster/time?group_by=h&round_interval=7");
    ASSERT_EQ(hours.size(), 1u);
    EXPECT_EQ(hours.at(0).at("times").size(), 3u);
    EXPECT_EQ(hours.at(0).at("count"), 3);
    // The first hour keeps its true start, although the interval of 7 was used to form the group.
    EXPECT_EQ(hours.at(0).at("begin"), "2024-03-05T09:00:00.000+08:00");

    // The date range picks buckets; the span counts every live image in it.
    auto ranged = call_json("GET",
                            "/cluster/time?group_by=h&range_at=date_time&begin=2024-03-05T10:00:00%2B08:00"
                            "&end=2024-03-05T10:30:00%2B08:00");
    ASSERT_EQ(ranged.size(), 1u);
    // Of the three hours only 10:10 lies between 10:00 and 10:30. The offsets are sent as %2B
    // because a bare plus in a query reads as a blank.
    EXPECT_EQ(ranged.at(0).at("times"), json({"2024-03-05T10:00:00.000+08:00"}));
    // 02:00Z is 10:00 local time. If the bound counted, the photo of 09:10 would be missing from
    // the 3.
    EXPECT_EQ(call_json("GET", "/cluster/time?group_by=h&begin=2024-03-05T02:00:00Z").at(0).at("count"), 3)
        << "one bound alone restricts nothing";
}

TEST_F(ImageTaskApi, YearsAndDaysUseTheLocalCalendar) {
    EXPECT_EQ(call("GET", "/datetime/years").body, "[]");
    // 04:00 on the 1st of January at UTC+8 is 20:00 on the 31st of December in UTC, so a listing
    // by UTC would put this photo into 2023.
    dated("/lib/eve.jpg", "2024-01-01T04:00:00+08:00");
    dated("/lib/noon.jpg", "2023-06-01T12:00:00+08:00");
    dated("/lib/gone.jpg", "2022-06-01T12:00:00+08:00", true);
    dated("/lib/bad.jpg", "garbage");
    // The years ascend although 2024 was stored first. 2022 is missing because its only photo is
    // deleted, and the unreadable date adds no year.
    EXPECT_EQ(call_json("GET", "/datetime/years"), json({"2023", "2024"}));
    EXPECT_EQ(call_json("GET", "/datetime/year/2024"), json::parse(R"([{"date":"2024-01-01","count":1}])"));
    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    // 2147483648 is one more than a signed 32-bit integer holds, so it is refused like text. 999
    // is a readable number and merely finds nothing.
    const Case cases[] = {
        {"/datetime/year/2022", 200, "[]"},
        {"/datetime/year/999", 200, "[]"},
        {"/datetime/year/2147483648", 400, nullptr},
        {"/datetime/year/abc", 400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = call("GET", c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

// The answer to an edit does not prove that the file is already written, so the case uses a later
// edit of another file as its signal and only then reads the files.
TEST_F(ImageTaskApi, ExifEditsReachTheFilesInRequestOrder) {
    const auto path = jpeg("a.jpg");
    const auto id = file_image(path);
    // Another shade, so that the marker differs from a.jpg in its bytes and its hash.
    const auto marker_path = jpeg("marker.jpg", 40);
    const auto marker = file_image(marker_path);
    // Reads the tag from the file itself, independent of what the library says about the photo.
    auto description = [](const std::string& file) {
        auto image = Exiv2::ImageFactory::open(file);
        image->readMetadata();
        auto it = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.ImageDescription"));
        return it == image->exifData().end() ? std::string("<none>") : it->toString();
    };
    const auto old_hash = database::items::images::content_hash(marker_path);

    post("/exif/id", {{"id", {id}}, {"exif", {{"description", "first"}}}});
    // The id is given twice on purpose: a repeated id must neither fail nor upset the order.
    post("/exif/id", {{"id", {id, id}}, {"exif", {{"description", "second"}}}});
    post("/exif/id", {{"id", {marker}}, {"exif", {{"description", "marker"}}}});
    // The marker's file job is queued last: once its hash moved, both edits of a.jpg are done.
    ASSERT_TRUE(eventually([&] {
        return number("SELECT file_hash != ? FROM images WHERE id = ?", {*old_hash, marker}) == 1;
    }));
    // Had the two edits been applied in the other order, the file would end up with "first".
    EXPECT_EQ(description(path), "second");
    EXPECT_EQ(description(marker_path), "marker");

    // Albums: the place goes onto the album, the members' files get the edit.
    const auto dir = album("trip");
    // Read anew, because the edits have changed the bytes of the file and the album member has to
    // carry the hash of today.
    const auto hash = database::items::images::content_hash(path);
    member(dir, path, *hash);
    post("/exif/dir", {{"id", {dir}}, {"exif", {{"latitude", 48.85}, {"longitude", 2.35}, {"location", "Paris"}}}});
    auto row = call_json("GET", "/" + std::to_string(id));
    EXPECT_EQ(row.at("location"), "Paris");
    // The place replaces the album's name, which was "trip" before.
    auto name = db_.connection().query_value("SELECT name FROM virtual_directories WHERE id = ?", {dir});
    EXPECT_EQ(*(*name)->text(), "Paris");
    auto extra = db_.connection().query_value("SELECT extra FROM virtual_directories WHERE id = ?", {dir});
    EXPECT_EQ(json::parse(*(*extra)->text()),
              json::parse(R"({"geo":{"location":"Paris","latitude":48.85,"longitude":2.35}})"));
    // No row with the former hash means that the file has been rewritten and the library has
    // followed. Only then do the clearing requests below start.
    ASSERT_TRUE(eventually([&] { return number("SELECT COUNT(*) FROM images WHERE file_hash = ?", {*hash}) == 0; }));

    EXPECT_EQ(post("/exif/dir", {{"id", json::array()}, {"exif", json::object()}}), json({{"message", "ok"}}));
    // An empty list and an unknown id are both answered with 200, as there is nothing to clear.
    EXPECT_EQ(call("PUT", "/exif/id", R"({"id":[]})").status, 200);
    EXPECT_EQ(call("PUT", "/exif/dir", R"({"id":[424242]})").status, 200);
    EXPECT_EQ(call("POST", "/exif/id", R"({"id":[1]})").status, 422) << "exif is required";
    EXPECT_EQ(call("PUT", "/exif/id", "{\"id\":[" + std::to_string(id) + "]}").status, 200);
    // The PUT takes away the place that the album edit had put on this photo.
    EXPECT_TRUE(call_json("GET", "/" + std::to_string(id)).at("location").is_null());
}

// One request edits a whole set of camera files at once, some of which cannot be written. Tags,
// maker note and bytes are recorded beforehand, so afterwards each written file may differ only in
// the edited tags and each refused one must not differ at all.
TEST_F(ImageTaskApi, ExifEditsOfRealFilesKeepEveryOtherTagOrNameTheFile) {
    struct Case {
        const char* file;
        // False means that the file must keep its bytes and be named among the refused.
        bool written;
        bool xmp = false;  // the packet takes the rating, description and keywords too
    };
    const Case cases[] = {
        {"canon_sx60_shifted_makernote.jpg", true, true},
        {"canon_ixus40.jpg", true},
        {"canon_rebel.jpg", true},
        {"nikon_e775.jpg", true},
        {"nikon_e775_windows_rating.jpg", true, true},
        {"sanyo_vpc_mz3.jpg", true},
        // Its XMP packet does not decode: the file takes the edit in EXIF only.
        {"nikon_d300_bad_xmp.jpg", true},
        {"rejected_xmp.jpg", true},
        {"orientation6_icc.jpg", true},
        {"iptc_time.jpg", true},
        {"phone_gps.jpg", true},
        {"iphone7_subsec.jpg", true},
        {"camera.tif", true},
        {"broken_exif.jpg", false},
        {"samplefilehub.heif", false},
        {"locked.jpg", false},
    };
    // The state of a file before the edit. The entries follow the order of the cases, so one index
    // serves both lists.
    struct File {
        std::int32_t id;
        std::string path;
        std::string bytes;
        json tags;
        std::optional<tesvani::test::MakerNote> note;
    };
    std::vector<File> files;
    json ids = json::array();
    for (const Case& c : cases) {
        const fs::path path = files_.path() / c.file;
        // locked.jpg is a copy of phone_gps.jpg that may only be read. The same content is also in
        // the list as a writable file, so the refusal can only be due to the permissions.
        const bool locked = std::string_view(c.file) == "locked.jpg";
        fs::copy_file(tesvani::test::camera_fixture(locked ? "phone_gps.jpg" : c.file), path);
        // Set for each file, because a copy takes over the permissions of its source, and the
        // writable cases must not depend on those.
        fs::permissions(path, locked ? fs::perms::owner_read : fs::perms::owner_read | fs::perms::owner_write);
        const auto id = file_image(path.string());
        files.push_back({id, path.string(), tesvani::test::read_file(path),
                         tesvani::test::reference_tags(path), tesvani::test::maker_note(path)});
        ASSERT_FALSE(files.back().tags.empty()) << "the reference reader runs";
        ids.push_back(id);
    }
    // Index 5 is the Sanyo entry of the cases. Without a note here, the comparison after the edit
    // could be one of nothing with nothing.
    ASSERT_TRUE(files[5].note) << "the Sanyo photo has maker notes";

    const json edit = {{"rating", 4}, {"description", "Harbour at dawn"}, {"keywords", "boats;sea"}};
    const auto reply = call("POST", "/exif/id", json{{"id", ids}, {"exif", edit}}.dump());
    // One refused file is enough for a 500, even though the others were written. The body then
    // lists both sorts.
    ASSERT_EQ(reply.status, 500) << reply.body;
    // The keys in the order of every other error.
    EXPECT_EQ(reply.body.rfind(R"({"message":)", 0), 0u) << reply.body;
    // Compared on the raw text, because the parsed object sorts its keys and would hide their
    // order.
    EXPECT_LT(reply.body.find(R"("from":"server")"), reply.body.find(R"("written":)")) << reply.body;
    const json body = json::parse(reply.body);
    std::map<std::int32_t, json> refused;
    for (const auto& file : body.at("refused")) refused[file.at("id").get<std::int32_t>()] = file;
    std::set<std::int32_t> written;
    for (const auto& id : body.at("written")) written.insert(id.get<std::int32_t>());
    // The tags that may change. A rating of 4 is stored twice, as the number itself and as 75
    // percent.
    const std::set<std::string> edited_exif{"IFD0:ImageDescription", "IFD0:Rating",
                                            "IFD0:RatingPercent", "IFD0:XPKeywords"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const File& f = files[i];
        SCOPED_TRACE(cases[i].file);
        const auto row = call_json("GET", "/" + std::to_string(f.id));
        // The library keeps the edit whatever the file does.
        EXPECT_EQ(row.at("description"), "Harbour at dawn");
        EXPECT_EQ(row.at("rating"), 4);
        EXPECT_EQ(row.at("keywords"), "boats;sea");
        if (cases[i].written) {
            EXPECT_TRUE(written.contains(f.id)) << (refused.contains(f.id) ? refused[f.id].dump() : "");
            const json after = tesvani::test::reference_tags(f.path);
            EXPECT_EQ(after.value("IFD0:ImageDescription", json()), "Harbour at dawn");
            EXPECT_EQ(after.value("IFD0:Rating", json()), 4);
            EXPECT_EQ(after.value("IFD0:RatingPercent", json()), 75);
            EXPECT_EQ(after.value("IFD0:XPKeywords", json()), "boats;sea");
            // A copy for each file, so that what is allowed for one does not carry over to the
            // next.
            std::set<std::string> edited = edited_exif;
            // A file without EXIF gets a block, and with it a byte order.
            if (!f.tags.contains("File:ExifByteOrder")) edited.insert("File:ExifByteOrder");
            if (cases[i].xmp) {
                EXPECT_EQ(after.value("XMP-xmp:Rating", json()), 4);
                // The percentage in the packet is checked only where the file had one before the
                // edit.
                if (f.tags.contains("XMP-microsoft:RatingPercent")) {
                    EXPECT_EQ(after.value("XMP-microsoft:RatingPercent", json()), 75);
                }
                EXPECT_EQ(after.value("XMP-dc:Description", json()), "Harbour at dawn");
                // EXIF keeps the keywords as the one text boats;sea, while the XMP list has an
                // entry for each part between the semicolons.
                EXPECT_EQ(after.value("XMP-dc:Subject", json()), json::array({"boats", "sea"}));
                edited.insert({"XMP-xmp:Rating", "XMP-microsoft:RatingPercent", "XMP-dc:Description",
                               "XMP-dc:Subject"});
            }
            EXPECT_EQ(tesvani::test::tag_changes(f.tags, after, edited), std::vector<std::string>{});
            // The maker note keeps its bytes and its place.
            EXPECT_EQ(tesvani::test::maker_note(f.path), f.note);
            // avg() runs over each pixel, so the picture data is decoded and not just its header.
            EXPECT_NO_THROW(vips::VImage::new_from_file(f.path.c_str()).avg());
        } else {
            ASSERT_TRUE(refused.contains(f.id));
            EXPECT_NE(body.at("message").get<std::string>().find(f.path), std::string::npos);
            EXPECT_EQ(refused[f.id].at("path"), f.path);
            EXPECT_EQ(tesvani::test::read_file(f.path), f.bytes) << refused[f.id].dump();
            // As the file has not changed, the library must still hold the hash of its present
            // content.
            EXPECT_EQ(row.at("file_hash"), *database::items::images::content_hash(f.path));
        }
    }
    // The three are broken_exif.jpg, samplefilehub.heif and locked.jpg.
    EXPECT_EQ(refused.size(), 3u);
    // Nothing but the photos is left in their folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(files_.path()), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(files.size()));

    // A date goes in whole: the offset of the value given, and no sub-seconds of the old one.
    for (const char* name : {"phone_gps.jpg", "iphone7_subsec.jpg"}) {
        SCOPED_TRACE(name);
        const auto it = std::find_if(files.begin(), files.end(), [&](const File& f) {
            return fs::path(f.path).filename() == name;
        });
        // Read again here: the tags kept in the list are older than the first edit and would show
        // its changes as well.
        const json before = tesvani::test::reference_tags(it->path);
        EXPECT_EQ(post("/exif/id", {{"id", {it->id}}, {"exif", {{"datetime_original", "2021-03-04T05:06:07+08:00"}}}}),
                  json({{"message", "ok"}}));
        const json after = tesvani::test::reference_tags(it->path);
        EXPECT_EQ(after.value("ExifIFD:DateTimeOriginal", json()), "2021:03:04 05:06:07");
        EXPECT_EQ(after.value("ExifIFD:OffsetTimeOriginal", json()), "+08:00");
        EXPECT_FALSE(after.contains("ExifIFD:SubSecTimeOriginal"));
        EXPECT_EQ(tesvani::test::tag_changes(before, after,
                                             {"ExifIFD:DateTimeOriginal", "ExifIFD:OffsetTimeOriginal",
                                              "ExifIFD:SubSecTimeOriginal", "Composite:SubSecDateTimeOriginal",
                                              "Composite:DateTimeOriginal"}),
                  std::vector<std::string>{});
        // The date is also read back through the program's own reader, which has to put date and
        // offset together to the value that was sent.
        auto read = image_meta::get_metadata(it->path);
        ASSERT_TRUE(read) << read.error().describe();
        ASSERT_TRUE(read->exif.datetime_original);
        EXPECT_EQ(image_meta::to_rfc3339(*read->exif.datetime_original), "2021-03-04T05:06:07+08:00");
    }

    // Clearing keeps how they look.
    const std::set<std::string> clear{"orientation6_icc.jpg", "iptc_time.jpg", "phone_gps.jpg", "camera.tif"};
    json kept = json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (clear.contains(cases[i].file)) kept.push_back(files[i].id);
    }
    EXPECT_EQ(call("PUT", "/exif/id", json{{"id", kept}}.dump()).status, 200);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!clear.contains(cases[i].file)) continue;
        SCOPED_TRACE(cases[i].file);
        const json after = tesvani::test::reference_tags(files[i].path);
        // The camera's name stands for the tags that go. Orientation and colour profile are
        // compared below, because without them the picture would turn or change its colours.
        EXPECT_FALSE(after.contains("IFD0:Make"));
        EXPECT_NO_THROW(vips::VImage::new_from_file(files[i].path.c_str()).avg());
        // A missing tag reads as null on both sides, so a file that had no orientation must not
        // gain one.
        EXPECT_EQ(after.value("IFD0:Orientation", json()),
                  files[i].tags.value("IFD0:Orientation", json()));
        EXPECT_EQ(after.value("ICC_Profile:ProfileDescription", json()),
                  files[i].tags.value("ICC_Profile:ProfileDescription", json()));
    }
}

// A WebP export holds WebP for every picture it decodes, whatever its samples (grey, grey with
// alpha, 16 bits), in an archive and in a folder alike; a picture the encoder cannot take (wider
// than WebP allows) goes in as it is, and the answer names it and why.
TEST_F(ImageTaskApi, WebPExportsHoldWebPOrNameWhatIsNot) {
    using image_ops::PixelLayout;
    struct Picture {
        std::string name;
        std::uint32_t width;
        PixelLayout layout;
    };
    // A WebP picture may have at most 16383 pixels on a side, so 16400 is just too wide. The other
    // four differ only in their samples.
    const Picture pictures[] = {{"grey", 40, PixelLayout::L8},
                                {"grey_alpha", 40, PixelLayout::La8},
                                {"deep", 40, PixelLayout::Rgb16},
                                {"rgb", 40, PixelLayout::Rgb8},
                                {"wide", 16400, PixelLayout::L8}};
    std::vector<std::int32_t> ids;
    for (const auto& p : pictures) {
        // Two rows are enough and keep even the wide picture small.
        const auto bytes = tesvani::test::encode(tesvani::test::gradient(p.width, 2, p.layout), ".png");
        ids.push_back(file_image(tesvani::test::write_bytes(files_, p.name + ".png", bytes).string()));
    }
    const auto wide = (files_.path() / "wide.png").string();
    // Name -> bytes of what an export wrote.
    using Written = std::map<std::string, std::vector<std::uint8_t>>;
    // Used for the folder and for the archive, so both ways of exporting are held to the same
    // contents and the same answer.
    const auto check = [&](const json& reply, const Written& written) {
        EXPECT_EQ(written.size(), std::size(pictures));
        for (const auto& p : pictures) {
            SCOPED_TRACE(p.name);
            const bool is_wide = p.name == "wide";
            // The name shows the outcome too: a converted picture ends in .webp, and the wide one
            // keeps .png.
            const auto found = written.find(p.name + (is_wide ? ".png" : ".webp"));
            ASSERT_NE(found, written.end());
            const auto& bytes = found->second;
            if (is_wide) continue;
            ASSERT_GT(bytes.size(), 12u);
            // A WebP file is a RIFF container whose bytes 8 to 11 read WEBP. The length check
            // above keeps this within the data.
            EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WEBP");
            auto decoded = image_ops::decode(bytes);
            ASSERT_TRUE(decoded) << decoded.error().describe();
            EXPECT_EQ(decoded->width, p.width);
            if (p.name == "grey_alpha") {
                // WebP has no grey layout, so grey with alpha comes back as three colours and
                // alpha.
                EXPECT_EQ(image_ops::channel_count(decoded->layout), 4u);
            }
        }
        ASSERT_TRUE(reply.contains("unconverted")) << reply.dump();
        ASSERT_EQ(reply["unconverted"].size(), 1u) << reply.dump();
        EXPECT_EQ(reply["unconverted"][0]["file"], wide);
        EXPECT_NE(reply["unconverted"][0]["reason"].get<std::string>().find("WebP"), std::string::npos);
    };

    const auto folder = files_.path() / "webp";
    const auto into_folder = post("/export", {{"id", ids}, {"to", folder.string()}, {"format", "webp"}});
    Written in_folder;
    for (const auto& entry : fs::directory_iterator(folder)) {
        in_folder[entry.path().filename().string()] = tesvani::test::read_bytes(entry.path());
    }
    check(into_folder, in_folder);

    // The archive is made in the folder that already holds the first export. Its path is taken
    // from the reply, since a taken name would change it.
    const auto archive = post("/export", {{"id", ids}, {"to", folder.string()}, {"zip", "pack"}, {"format", "webp"}});
    Written in_archive;
    int error = 0;
    zip_t* zip = zip_open(archive.at("path").get<std::string>().c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr);
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        // The size in the entry's record is the unpacked one, so the buffer takes the whole file
        // in a single read.
        std::vector<std::uint8_t> bytes(st.size);
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, bytes.data(), st.size);
        zip_fclose(file);
        // The name belongs to the archive, so it has to be copied into the map before zip_close().
        in_archive[st.name] = std::move(bytes);
    }
    zip_close(zip);
    check(archive, in_archive);
}

TEST_F(ImageTaskApi, ExportCopiesUnderFreeNamesAndPacksArchives) {
    std::vector<std::int32_t> ids;
    // Three files with the same name in different folders. The shades 0, 10 and 20 make their
    // bytes differ, which later shows which source ended up under which name.
    for (int i = 0; i < 3; ++i) ids.push_back(file_image(jpeg(fmt::format("d{}/a.jpg", i), 10 * i)));
    const auto out = files_.path() / "out" / "deep";
    // update() replaces existing keys, so a caller can also override the ids or the destination.
    auto body = [&](json extra) {
        json b{{"id", ids}, {"to", out.string()}};
        b.update(extra);
        return b;
    };
    EXPECT_EQ(post("/export", body(json::object())), json::parse(R"({"message":"ok","path":null})"));
    // Every attempt builds on the previous candidate.
    for (const auto& [name, source] : std::vector<std::pair<std::string, std::string>>{
             {"a.jpg", "d0/a.jpg"}, {"a_1.jpg", "d1/a.jpg"}, {"a_1_2.jpg", "d2/a.jpg"}}) {
        SCOPED_TRACE(name);
        // For the third file a.jpg is taken, then a_1.jpg, and the next try appends _2 to that
        // name, which gives a_1_2.jpg.
        EXPECT_EQ(tesvani::test::read_bytes(out / name), tesvani::test::read_bytes(files_.path() / source));
    }

    const auto gif = files_.path() / "gif";
    post("/export", {{"id", {ids[0]}}, {"to", gif.string()}, {"format", "gif"}});
    ASSERT_TRUE(fs::exists(gif / "a.jpg")) << "JPEG bytes are named .jpg";
    // A JPEG starts with the byte 0xFF, whereas a GIF would start with the letter G.
    EXPECT_EQ(tesvani::test::read_bytes(gif / "a.jpg").at(0), 0xFF);

    auto zip = post("/export", body({{"zip", "pack"}}));
    EXPECT_EQ(zip.at("path"), (out / "pack.zip").string());
    EXPECT_TRUE(fs::is_regular_file(out / "pack.zip"));
    // An archive whose name is taken goes beside it: the one there keeps its bytes.
    const auto first_pack = tesvani::test::read_bytes(out / "pack.zip");
    EXPECT_EQ(post("/export", body({{"zip", "pack"}, {"id", {ids[0]}}})).at("path"), (out / "pack_1.zip").string());
    EXPECT_EQ(tesvani::test::read_bytes(out / "pack.zip"), first_pack);
    // With browser set, the archive goes to a folder named temp whatever the destination says, and
    // only the last part of the wanted name counts: ../../x becomes x.zip.
    auto browser = post("/export", body({{"browser", true}, {"zip", "../../x"}, {"to", "/ignored"}}));
    const fs::path archive = browser.at("path").get<std::string>();
    EXPECT_EQ(archive.filename(), "x.zip");
    EXPECT_TRUE(fs::is_regular_file(archive));
    EXPECT_EQ(archive.parent_path().filename(), "temp");
    // Without a name for the archive one is made up that begins with export_.
    auto named = post("/export", body({{"browser", true}}));
    EXPECT_EQ(fs::path(named.at("path").get<std::string>()).filename().string().rfind("export_", 0), 0u);

    const auto file = files_.path() / "a-file";
    tesvani::test::write_file(file, "x");
    // The destination is an existing file, so no folder can be made of it. The folder export and
    // the archive export both have to refuse.
    auto into_file = call("POST", "/export", body({{"to", file.string()}}).dump());
    EXPECT_EQ(into_file.status, 500) << "nothing was written";
    auto zip_into_file = call("POST", "/export", body({{"to", file.string()}, {"zip", "p"}}).dump());
    EXPECT_EQ(zip_into_file.status, 500);
    EXPECT_EQ(json::parse(zip_into_file.body).at("message"), "Destination folder does not exist");

    const auto empty = files_.path() / "never";
    EXPECT_EQ(post("/export", {{"id", json::array()}, {"to", empty.string()}}).at("path"), nullptr);
    // With no images there is nothing to write, so the destination folder is not created either.
    EXPECT_FALSE(fs::exists(empty));

    // The ids 1 to 300000 are more than fit into one SQLite statement as bound values. Only three
    // belong to photos, so three files are expected.
    std::vector<std::int32_t> many(300000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int32_t>(i + 1);
    const auto bulk = files_.path() / "bulk";
    post("/export", {{"id", many}, {"to", bulk.string()}});
    EXPECT_EQ(std::distance(fs::directory_iterator(bulk), fs::directory_iterator()), 3);

    // A folder export that wrote only some files names the ones that failed.
    const auto gone = files_.path() / "d2" / "a.jpg";
    // Only the file goes and its row stays, so the export meets one photo it cannot read and two
    // it can.
    fs::remove(gone);
    const auto partial = files_.path() / "partial";
    auto some = call("POST", "/export", json({{"id", ids}, {"to", partial.string()}}).dump());
    EXPECT_EQ(some.status, 500);
    const auto said = json::parse(some.body).at("message").get<std::string>();
    EXPECT_TRUE(said.starts_with("1 of the 3 images could not be exported: " + gone.string())) << said;
    EXPECT_EQ(std::distance(fs::directory_iterator(partial), fs::directory_iterator()), 2);
    // Puts the file back with its former shade. Without it the last case below, which expects 200,
    // would meet the missing file and answer 500.
    jpeg("d2/a.jpg", 20);

    struct Refusal {
        const char* name;
        std::string body;
        int status;
    };
    // An object with an edge that is too large is refused, but a size of the wrong type counts as
    // no size and the export goes through. Unlike the search by vector, this route does not take
    // its fields as an array.
    const Refusal refusals[] = {
        {"edge over 16384", body({{"size", {{"width", 20000}, {"height", 10}}}}).dump(), 400},
        {"no to", R"({"id":[1]})", 422},
        {"array form", R"([[1],"/x"])", 422},
        {"size as text leaves the options out", body({{"size", "big"}}).dump(), 200},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(call("POST", "/export", r.body).status, r.status);
    }
    EXPECT_EQ(call("GET", "/export").status, 405);
}

TEST_F(ImageTaskApi, TaggingWithNoFolderChosenReportsNothingToTag) {
    // The route refuses a missing model before it looks at the folders, so the file is needed
    // although nothing gets tagged.
    model_files({"tagger.onnx"});
    std::mutex mutex;
    std::vector<std::string> events;  // guarded by mutex
    event::set_websocket_sink([&](std::string_view name, const nlohmann::json& payload) {
        std::lock_guard hold(mutex);
        if (name == "tagging") events.push_back(payload.dump());
    });
    // An empty list counts as no folder chosen, in the object form and in the array form alike.
    EXPECT_EQ(call("POST", "/tagging", R"({"paths":[]})").body, R"({"message":"ok","tagging":false})");
    EXPECT_EQ(call("POST", "/tagging", "[null,[],null]").body, R"({"message":"ok","tagging":false})");
    event::set_websocket_sink({});
    // One notice for each of the two accepted requests, with nothing done and nothing to do.
    EXPECT_EQ(events, (std::vector<std::string>{"[0,0]", "[0,0]"}));
    EXPECT_EQ(call("POST", "/tagging", R"({"paths":"/photos"})").status, 422);
    for (const char* body : {"[null,null]", "", "{", R"({"is_chinese":1})", R"({"paths":[1]})"}) {
        SCOPED_TRACE(body);
        // Dividing by 100 leaves the class of the status, so 400 and 422 both pass and only a
        // refusal as such is required.
        EXPECT_EQ(call("POST", "/tagging", body).status / 100, 4);
    }
}

TEST_F(ImageTaskApi, TagRemovalMatchesWholeFoldersAndRebuildsTheTagList) {
    const auto in = image("/photos/a.jpg", "T1");
    const auto below = image("/photos/sub/b.jpg", "T2");
    const auto beside = image("/photos2/c.jpg", "T3");
    sql("UPDATE images SET tags = 'cat; dog'");
    // Pieces with blanks around them, and empty ones, left by other writers.
    image("/other/d.jpg", "T4");
    // Cut at the semicolons, trimmed and without the empty pieces, this text gives dog and cat.
    sql("UPDATE images SET tags = ' dog ;;cat;' WHERE file_hash = 'T4'");
    // The stored list starts out empty, so the names found in it later must come from a rebuild.
    sql("INSERT INTO kv (key, value, created_at) VALUES ('tags', '[]', '2024-01-01T00:00:00Z')");
    EXPECT_EQ(call("DELETE", "/tagging?path=/photos").status, 200);
    // A failed query, a missing row and a NULL column all read as <null>.
    auto tags = [&](std::int32_t id) {
        auto v = db_.connection().query_value("SELECT tags FROM images WHERE id = ?", {id});
        return v && *v && (*v)->text() ? *(*v)->text() : std::string("<null>");
    };
    EXPECT_EQ(tags(in), "<null>");
    EXPECT_EQ(tags(below), "<null>");
    EXPECT_EQ(tags(beside), "cat; dog") << "/photos2 is another folder";
    auto list = db_.connection().query_value("SELECT value FROM kv WHERE key = 'tags'");
    // The list is gathered from the photos that still have tags: c.jpg and d.jpg both hold cat and
    // dog, and each name appears once.
    EXPECT_EQ(*(*list)->text(), R"(["cat","dog"])");

    // A request without any parameter is accepted further down, so an unknown name has to be
    // refused instead of being read as none at all.
    EXPECT_EQ(call("DELETE", "/tagging?paths=/photos2").status, 400);
    // The slash at the end makes no difference: /photos2/ names the same folder as /photos2.
    EXPECT_EQ(call("DELETE", "/tagging?path=%2Fphotos2%2F").status, 200);
    EXPECT_EQ(tags(beside), "<null>");
    // Unchanged, because d.jpg still carries both names. The list becomes empty only once its tags
    // go too.
    EXPECT_EQ(*(*db_.connection().query_value("SELECT value FROM kv WHERE key = 'tags'"))->text(), R"(["cat","dog"])");
    EXPECT_EQ(call("DELETE", "/tagging?path=/other").status, 200);
    EXPECT_EQ(*(*db_.connection().query_value("SELECT value FROM kv WHERE key = 'tags'"))->text(), "[]");
    EXPECT_EQ(call("DELETE", "/tagging").status, 200);
    EXPECT_EQ(call("PATCH", "/update_processed_all").body, R"({"message":"ok"})");
    EXPECT_EQ(call("PATCH", "/update_meta").body, R"({"message":"ok"})");
}

// Indexing at rest: no thread is left that could send a list or start a pass, every list sent
// has had its pass, and no pass is open (earlier cases of the process may have left any of these).
// Checked in that order, all three at once.
void indexing_at_rest() {
    image_task::pool::common::preprocessing::run();
    ASSERT_TRUE(eventually([] {
        // The && runs from left to right and stops at the first false, which gives the order named
        // above. The zero wait turns the middle check into a mere question, as eventually() does
        // the waiting.
        return image_task::threads::at_rest() &&
               image_task::pool::common::preprocessing::wait_quiet(std::chrono::milliseconds(0)) &&
               image_task::status::is_idle();
    }));
}

// A reset clears the analysis of the named photos and, if no pass is running, the tracker as well.
// Both situations are set up here, each from a state of rest.
TEST_F(ImageTaskApi, ResetMakesImagesUnanalysedAndAsksForOneFullPass) {
    using image_task::tracker::State;
    ASSERT_NO_FATAL_FAILURE(indexing_at_rest());
    // The tracker's state is read from these three variables, so they make it {true, 4, 6}. Being
    // scoped, they do not reach the next case.
    tesvani::test::ScopedEnv locked("TESVANI_TASK_TRACKER_LOCKED", "true");
    tesvani::test::ScopedEnv current("TESVANI_TASK_TRACKER_CURRENT", "4");
    tesvani::test::ScopedEnv latest("TESVANI_TASK_TRACKER_LATEST", "6");
    const auto a = image("/lib/a.jpg", "R1");
    const auto gone = image("/lib/b.jpg", "R2", true);
    const auto kept = image("/lib/c.jpg", "R3");
    // updated_at is emptied so that a later value can only come from the reset.
    sql("UPDATE images SET features = '[1]', colors = '[]', updated_at = NULL");
    // A column name cannot be bound as a parameter, so it is put into the SQL text, while the id
    // is bound.
    auto column = [&](const char* name, std::int32_t id) {
        auto v = db_.connection().query_value(fmt::format("SELECT {} FROM images WHERE id = ?", name), {id});
        return v && *v && (*v)->text() ? *(*v)->text() : std::string("<null>");
    };
    const std::string ok = R"({"message":"ok"})";

    EXPECT_EQ(call("POST", "/reset", R"({"id":[]})").body, ok);
    EXPECT_EQ(column("features", a), "[1]");
    EXPECT_EQ(image_task::tracker::state(), (State{true, 4, 6})) << "an empty list starts nothing";

    // No pass runs: the tracker is cleared and a pass over every library folder takes it.
    EXPECT_EQ(call("POST", "/reset", json({{"id", {a, gone, 999}}}).dump()).body, ok);
    EXPECT_EQ(column("features", a), "<null>");
    EXPECT_EQ(column("colors", a), "<null>") << "the mark of a committed analysis goes too";
    EXPECT_EQ(column("features", gone), "<null>");
    // The reset also lifts the soft deletion, so the photo is live again.
    EXPECT_EQ(column("deleted_at", gone), "<null>");
    EXPECT_NE(column("updated_at", a), "<null>");
    EXPECT_EQ(column("features", kept), "[1]");
    EXPECT_EQ(column("colors", kept), "[]");
    // Both numbers are back at 0, while the lock remains set.
    EXPECT_EQ(image_task::tracker::state(), (State{true, 0, 0}));

    // That pass ends: without a library of the process's own it ends at once.
    ASSERT_NO_FATAL_FAILURE(indexing_at_rest());

    // While a pass is under way a reset leaves its tracker alone. A list longer than SQLite
    // binds at once is written in chunks.
    image_task::status::begin_pass();
    // One image still outstanding keeps the pass opened above under way during the reset.
    image_task::status::count(1);
    // With 2 and 2 in the tracker, a reset that cleared it would show as 0 and 0.
    utils::env::set("TESVANI_TASK_TRACKER_CURRENT", "2");
    utils::env::set("TESVANI_TASK_TRACKER_LATEST", "2");
    std::vector<std::int32_t> many(300000);
    // The list starts at the last photo inserted, so its first id exists and the others match no
    // row.
    std::iota(many.begin(), many.end(), kept);
    EXPECT_EQ(call("POST", "/reset", json({{"id", many}}).dump()).body, ok);
    EXPECT_EQ(column("features", kept), "<null>");
    EXPECT_EQ(image_task::tracker::state(), (State{true, 2, 2}));
    // Closes the pass that was opened by hand. Left open, it would keep the wait below from ever
    // finding the indexing idle.
    image_task::status::end_unanalysed();
    ASSERT_NO_FATAL_FAILURE(indexing_at_rest());

    EXPECT_EQ(call("POST", "/reset", "{}").status, 422);
    EXPECT_EQ(call("POST", "/reset", R"({"id":[1.5]})").status / 100, 4);
}

// The steps build on one another: first no backfill thread, then a running one beside an open
// index pass, then real work, and in the end a stopped thread. The last comes at the end because
// the thread cannot be started again.
TEST_F(ImageTaskApi, EmbeddingBackfillCountsOnlyImagesAWorkerTookAndRemovesNoRow) {
    namespace embedding = image_task::pool::common::embedding;
    image("/nowhere/a.jpg", "E1");
    image("/nowhere/b.jpg", "E2", true);
    image("/nowhere/c.jpg", "E3");
    // c.jpg already has its vector, so a.jpg and the deleted b.jpg are the two left to embed.
    sql("INSERT INTO embeddings (file_hash, vector, type) VALUES ('E3', '[1]', 'image')");
    const std::string none = R"({"message":"ok","retain":0})";
    // A missing model would make the route refuse instead of answering with a count.
    model_files({"image_embedding.onnx"});

    // No backfill thread: a list would wait for good, so nothing is counted as waiting.
    EXPECT_EQ(call("GET", "/embedding/image").body, none);
    EXPECT_EQ(embedding::remaining(), 0);

    // From here on a thread takes the lists, but the open pass of two images still holds the
    // backfill back.
    embedding::run();
    image_task::status::begin_pass();
    image_task::status::count(2);
    EXPECT_EQ(call("GET", "/embedding/image").body, none) << "an index pass has images left";
    EXPECT_EQ(call("GET", "/scan/status").body, R"({"total":2,"retain":2,"running":true})");
    // Ends the pass without analysing its two images. The backfill can be asked for only after the
    // status has become idle.
    image_task::status::end_unanalysed();
    ASSERT_TRUE(image_task::status::wait_idle({}, std::chrono::minutes(2)));
    EXPECT_EQ(call("GET", "/scan/status").body, R"({"total":0,"retain":0,"running":false})");

    // The two images without an embedding (soft-deleted ones too) are handed over; files that
    // cannot be read count down all the same, and the next request starts again.
    EXPECT_EQ(call("GET", "/embedding/image").body, R"({"message":"ok","retain":2})");
    ASSERT_TRUE(eventually([] { return embedding::remaining() == 0; }));
    // The files under /nowhere gave no vector, so the same two images are due once more.
    EXPECT_EQ(call("GET", "/embedding/image").body, R"({"message":"ok","retain":2})");
    // The rows are deleted next, so the second list has to be worked off first.
    ASSERT_TRUE(eventually([] { return embedding::remaining() == 0; }));

    // A copy whose file is away for a moment keeps its row, its rating and its description
    // (the thread cannot start again once stopped, so this runs here).
    sql("DELETE FROM images");
    const auto present = jpeg("here.jpg");
    // This file is never made; only its row exists, under the same hash as the photo that is
    // there.
    const auto away = (files_.path() / "away.jpg").string();
    const auto first = image(present, "SAME");
    const auto second = image(away, "SAME");
    // Both analysed, whichever models are present.
    sql("UPDATE images SET colors = '[]', features = '[1]', faces = 0, quality = 0.5, rating = 5, "
        "description = 'kept' WHERE id IN (?, ?)",
        {first, second});
    // More rows than scanners, so that one scanner takes both copies of the content.
    for (int i = 0; i < 40; ++i) image(fmt::format("/nowhere/{}.jpg", i), fmt::format("F{}", i));
    {
        // The scanners write through the process's own library.
        tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
        ASSERT_TRUE(database::init());
        // The two copies and the 40 others make 42, and none of them has a stored vector.
        EXPECT_EQ(call("GET", "/embedding/image").body, R"({"message":"ok","retain":42})");
        ASSERT_TRUE(eventually([] { return embedding::remaining() == 0; }));
        EXPECT_EQ(number("SELECT COUNT(*) FROM images WHERE rating = 5 AND description = 'kept'"), 2);
        // Closed inside the block, while the variable that names this library is still set.
        ASSERT_TRUE(database::database_close());
    }

    // A stopped thread takes nothing: no count is left behind to answer every later request.
    embedding::stop();
    // Asked twice, because a count left behind by the first request would show only in the second.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call("GET", "/embedding/image").body, none);
        EXPECT_EQ(embedding::remaining(), 0);
    }
    EXPECT_EQ(call("POST", "/embedding/image").status, 405);
}

TEST_F(ImageTaskApi, HostileInputsAreRefusedWithoutHarm) {
    struct Route {
        const char* method;
        const char* target;
    };
    // Each of these routes reads a JSON body, so the same set of bad bodies can be sent to them
    // all.
    const Route bodies[] = {
        {"POST", "/items/similarity/feature"}, {"POST", "/items/search/face"},
        {"POST", "/items/face_features"},      {"POST", "/cluster/zeroshot"},
        {"POST", "/cluster/by_image"},         {"POST", "/cluster/by_semantics"},
        {"POST", "/cluster/by_ocr"},           {"POST", "/exif/id"},
        {"PUT", "/exif/id"},                   {"POST", "/exif/dir"},
        {"PUT", "/exif/dir"},                  {"POST", "/export"},
        {"POST", "/reset"},
    };
    // Arrays nested 5000 deep in balanced, well-formed JSON, so the refusal is not due to broken
    // syntax.
    const std::string deep = "{\"id\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    // The objects spoil several fields at once, because the routes read different ones. 2147483648
    // is one more than a signed 32-bit id can hold, and \xff\xfe is not valid UTF-8.
    const std::string cases[] = {
        R"({"id":[2147483648],"features":[true],"dir_id":2147483648,"to":1,"exif":7})",
        R"({"id":"1","features":"x","folder":3,"exif":[]})",
        "",
        "{\"id\":[1,",
        "\xff\xfe",
        deep,
        "[]",
    };
    for (const auto& route : bodies) {
        for (const auto& body : cases) {
            SCOPED_TRACE(std::string(route.method) + " " + route.target + " " + body.substr(0, 40));
            auto reply = call(route.method, route.target, body);
            // The answer must be in the 400s: the input is turned down as the client's mistake and
            // does not surface as a failure of the server.
            EXPECT_GE(reply.status, 400);
            EXPECT_LT(reply.status, 500) << reply.body;
        }
        // Written by hand on a raw connection, because the declared length is never sent.
        // 268435457 is one byte over 256 MiB and only a single brace follows, so the 413 has to be
        // decided from the header alone.
        test::Connection big(server_->port());
        big.send(fmt::format("{} /api/images{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                             "application/json\r\nContent-Length: 268435457\r\n\r\n{{",
                             route.method, route.target, server_->port()));
        EXPECT_EQ(big.read_reply().status, 413);
    }
    // %00 decodes to a zero byte inside the hash. Any answer below 500 will do.
    EXPECT_LT(call("GET", "/items/similarity/location/%00").status, 500);
    // 9223372036854775808 is one more than a signed 64-bit integer can hold.
    EXPECT_EQ(call("GET", "/cluster/time?group_by=d&round_interval=9223372036854775808").status, 400);
    EXPECT_EQ(call("GET", "/cluster/time?group_by=d&begin=x").status, 400);
    EXPECT_EQ(call("GET", "").status, 200) << "the server is still up";
}

}  // namespace
}  // namespace tesvani::server::test
