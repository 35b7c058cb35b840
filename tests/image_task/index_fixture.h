/*
 * Gives indexing tests a process that looks freshly started, although the database, the pool and
 * the preprocessing are shared by the whole test program. SetUp waits for leftovers of earlier
 * cases before it installs the event sink, and TearDown waits for the indexing to fall quiet
 * before it takes sink and database away. Between the two, tests create photos, start a pass and
 * read the collected events, either whole or as short names.
 */
#pragma once

#include "database/database.h"
#include "event/event.h"
#include "image_task/pool/common/preprocessing.h"
#include "image_task/pool/pool.h"
#include "image_task/status.h"
#include "support/image_fixtures.h"
#include "support/library_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A library database opened as the process's own, a work folder, a photo folder and the
// "extract" events the indexing sends.
namespace tesvani::test {

class Indexing : public Library {
protected:
    void SetUp() override {
        init_images();
        // Both variables are set before init() and run(), so that these work on this fixture's
        // database and work folder.
        url_.emplace("TESVANI_DATABASE_URL", db_.url(true));
        work_.emplace("TESVANI_WORK_DIR", work_dir_.path().string());
        ASSERT_TRUE(database::init());
        image_task::pool::common::preprocessing::run();
        // Whatever an earlier case left: no pass open, no hashes remembered.
        ASSERT_TRUE(image_task::status::wait_idle({}, std::chrono::minutes(2)));
        (void)image_task::pool::close();
        // Installed last, so events of an earlier case's pass do not land in this list.
        event::set_websocket_sink([this](std::string_view name, const nlohmann::ordered_json& payload) {
            if (name != "extract") return;
            std::lock_guard hold(mutex_);
            events_.push_back(payload);
        });
    }
    void TearDown() override {
        // Must come first: a pass still working could call the sink, which captures this fixture,
        // or use the database closed below. A timeout is recorded but the cleanup still goes on.
        EXPECT_TRUE(image_task::pool::common::preprocessing::wait_quiet(std::chrono::minutes(2)));
        event::set_websocket_sink({});
        ASSERT_TRUE(database::database_close());
        url_.reset();
        work_.reset();
    }

    std::vector<nlohmann::ordered_json> events() {
        std::lock_guard hold(mutex_);
        return events_;
    }
    void clear_events() {
        std::lock_guard hold(mutex_);
        events_.clear();
    }
    //! The events in a short form: "alive", "[r,t]", "indexing", "end".
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            // Looks at the fields in order of precedence, so an event with both progress and
            // indexing set is named by its progress, such as "[3,10]". The events are const here,
            // so "alive", "progress" and "indexing" must exist in each payload; indexing a const
            // object with an absent key is undefined.
            if (!e["alive"].get<bool>()) {
                out.push_back("end");
            } else if (!e["progress"].is_null()) {
                out.push_back(e["progress"].dump());
            } else if (!e["indexing"].is_null()) {
                out.push_back("indexing");
            } else {
                out.push_back("alive");
            }
        }
        return out;
    }
    std::size_t count_of(const std::vector<std::string>& names, const std::string& name) {
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }

    //! A JPEG of the given size under the photo folder.
    std::filesystem::path jpeg(const std::string& name, std::uint32_t width = 320, std::uint32_t height = 240,
                               std::uint8_t shade = 0) {
        auto image = gradient(width, height, image_ops::PixelLayout::Rgb8);
        // Changes every 97th byte, so photos of one size can differ by shade; 0 leaves the plain
        // gradient. At 320 by 240 that touches 2376 of 230400 bytes, spread over the three
        // channels, before the JPEG encoding.
        for (std::size_t i = 0; i < image.data.size(); i += 97) image.data[i] ^= shade;
        auto path = photos_.path() / name;
        // The name may contain subfolders, as in "trip/a.jpg".
        std::filesystem::create_directories(path.parent_path());
        write_bytes(photos_, name, encode(image, ".jpg"));
        return path;
    }

    //! Writes EXIF fields ("Exif.Image.Make" = "Canon", ...) into an image file.
    static void write_exif(const std::filesystem::path& path,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
        auto image = Exiv2::ImageFactory::open(path.string());
        // Loads the existing metadata first, because writeMetadata() stores the whole set held in
        // memory and would otherwise drop the fields already in the file.
        image->readMetadata();
        for (const auto& [key, value] : fields) image->exifData()[key] = value;
        image->writeMetadata();
    }

    TempDir work_dir_;
    TempDir photos_;
    std::optional<ScopedEnv> url_;
    std::optional<ScopedEnv> work_;
    std::mutex mutex_;
    std::vector<nlohmann::ordered_json> events_;  // guarded by mutex_
};

}  // namespace tesvani::test
