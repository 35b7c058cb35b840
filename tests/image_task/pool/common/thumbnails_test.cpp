/*
 * Checks that make() leaves a cached thumbnail for each photo it can read, passes over photos the
 * crash guard refuses, and copes with a stop request and with callers on several threads. Results
 * are judged from the disk: a photo's quick hash names the cache entry that must exist. Tests that
 * need a refusal write the guard's files first and reset the guard before make(), so that it
 * starts from them as a new process would.
 */
#include "image_task/pool/common/thumbnails.h"

#include "image_task/index_fixture.h"
#include "image_task/pool/crash_guard.h"
#include "utils/dir.h"
#include "utils/hash.h"
#include "utils/thumb.h"

#include <fmt/core.h>

#include <fstream>
#include <thread>

namespace tesvani::image_task::pool::common::thumbnails {
namespace {

namespace fs = std::filesystem;

class PoolThumbnails : public test::Indexing {
protected:
    void TearDown() override {
        crash_guard::reset();
        Indexing::TearDown();
    }
    // False covers both a photo that cannot be hashed and one whose entry is absent; with `ec`, a
    // failed lookup also reads as absent instead of throwing.
    static bool has_thumbnail(const fs::path& photo) {
        auto hash = utils::hash::quick_file_hash(photo);
        std::error_code ec;
        return hash &&
               fs::exists(utils::thumb::cache_entry(utils::dir::cache("thumb"), *hash, utils::thumb::DEFAULT_SIZE), ec);
    }
    // Puts `path` on the crash guard's refused list, as a run that ended on it leaves it.
    static void refuse(const fs::path& path) {
        const auto folder = utils::dir::data() / "analysis";
        fs::create_directories(folder);
        std::ofstream(folder / "refused", std::ios::app) << path.string() << '\n';
        crash_guard::reset();
    }
};

TEST_F(PoolThumbnails, EveryReadablePhotoNotRefusedGetsItsThumbnail) {
    const auto a = jpeg("a.jpg", 300, 200, 1);
    const auto b = jpeg("sub/b.jpg", 200, 300, 2);
    const auto refused = jpeg("refused.jpg", 300, 200, 3);
    const auto broken = write_bytes(photos_, "broken.jpg", {0xFF, 0xD8, 0xFF, 0x00});
    const auto gone = photos_.path() / "gone.jpg";
    refuse(refused);

    // The unreadable and the missing file stand before good photos, so a failure that ended the
    // loop would leave `a` or `b` without a thumbnail.
    make({broken.string(), a.string(), gone.string(), refused.string(), b.string()});
    EXPECT_TRUE(has_thumbnail(a));
    EXPECT_TRUE(has_thumbnail(b));
    EXPECT_FALSE(has_thumbnail(refused));
    EXPECT_FALSE(has_thumbnail(broken));
    // Each file was noted with the crash guard only while it was decoded.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(utils::dir::data() / "analysis", ec)) {
        EXPECT_EQ(entry.path().filename(), "refused");
    }
}

TEST_F(PoolThumbnails, APhotoWhoseThumbnailEndedTheProgramIsRefusedAtTheNextStart) {
    const auto fatal = jpeg("fatal.jpg", 300, 200, 5);
    const auto other = jpeg("other.jpg", 300, 200, 6);
    // What a run its own fatal signal ended while it made the thumbnail leaves behind.
    const auto notes = utils::dir::data() / "analysis";
    fs::create_directories(notes);
    std::ofstream(notes / "thumbnailing-3") << fatal.string() << '\n';
    std::ofstream(notes / "crashed") << fatal.string() << '\n';
    crash_guard::reset();

    make({fatal.string(), other.string()});
    EXPECT_FALSE(has_thumbnail(fatal));
    EXPECT_TRUE(has_thumbnail(other));
    EXPECT_TRUE(crash_guard::is_refused(fatal.string()));
    EXPECT_FALSE(fs::exists(notes / "thumbnailing-3"));
}

TEST_F(PoolThumbnails, AStopRequestedMakesNoneAndConcurrentCallsAllFinish) {
    const auto a = jpeg("a.jpg", 300, 200, 4);
    std::stop_source stopped;
    stopped.request_stop();
    make({a.string()}, stopped.get_token());
    EXPECT_FALSE(has_thumbnail(a));

    // Stages that meet take turns: every one of them ends with its photos done.
    std::vector<fs::path> photos;
    // Entries are found by file hash, so photos with equal bytes would share one and hide a photo
    // that was missed; the last argument differs for each, 10 to 21.
    for (int i = 0; i < 12; ++i) photos.push_back(jpeg(fmt::format("c{}.jpg", i), 240, 180, static_cast<std::uint8_t>(10 + i)));
    {
        // Leaving this block joins the threads, so the checks below run after every caller has
        // returned.
        std::vector<std::jthread> callers;
        for (int c = 0; c < 3; ++c) {
            callers.emplace_back([&, c] {
                std::vector<std::string> mine;
                // Caller 1 takes photos 1, 4, 7 and 10: the shares are disjoint and together cover
                // all twelve.
                for (std::size_t i = static_cast<std::size_t>(c); i < photos.size(); i += 3) mine.push_back(photos[i].string());
                make(mine);
            });
        }
    }
    for (const auto& p : photos) EXPECT_TRUE(has_thumbnail(p)) << p;
}

}  // namespace
}  // namespace tesvani::image_task::pool::common::thumbnails
