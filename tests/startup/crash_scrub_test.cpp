/*
 * Table test of without_paths, which replaces each file system path in a log record with a tag for
 * its kind and leaves the surrounding text alone. The extension decides between photo, video and
 * plain file and is kept in lower case; a path without one counts as a folder.
 */
#include "startup/crash_scrub.h"

#include <gtest/gtest.h>

namespace {

using tesvani::startup::crash_scrub::without_paths;

// The log records a crash report carries, as the program writes them, and what leaves of them.
TEST(StartupCrashScrub, PathsAreReducedToTheirKind) {
    // Percent-encoded slashes count as slashes, and an ampersand ends a path inside a query.
    // Spaces can belong to a path, so the whole of "Holiday 2025/beach party.mov" goes. Routes
    // such as /_ping and fractions such as 2/3 stay.
    struct Case {
        const char* record;
        const char* reported;
    } cases[] = {
        {"GET /api/utils/file/read?path=/home/ann/photos/outside/private-diary-2026.jpg - status=404 - 2ms",
         "GET /api/utils/file/read?path=<photo>.jpg - status=404 - 2ms"},
        {"GET /endpoint/utils/file/thumbnail?key=k&path=%2Fhome%2Fann%2FMy%20Trip%2FIMG_1.HEIC&w=1 - status=200",
         "GET /endpoint/utils/file/thumbnail?key=k&path=<photo>.heic&w=1 - status=200"},
        {"GET /api/folders/%2Fhome%2Fann%2Fsecret - status=200", "GET /api/folders/<folder> - status=200"},
        {"data folder: /home/ann/.local/share/com.tesvani.app/data", "data folder: <folder>"},
        {"export of /media/ann/Holiday 2025/beach party.mov failed: no space left",
         "export of <video>.mov failed: no space left"},
        {"read \"/home/ann/notes/plan.txt\", 3 tries", "read \"<file>.txt\", 3 tries"},
        {"open ~/Pictures/a.png: denied", "open <photo>.png: denied"},
        {"/srv/photos/raw/IMG_7.CR3 is unreadable", "<photo>.cr3 is unreadable"},
        {"moved 3 of 4 (1 failed) in 2/3 passes", "moved 3 of 4 (1 failed) in 2/3 passes"},
        {"GET /_ping - status=200", "GET /_ping - status=200"},
        {"indexed /wsdata/photos", "indexed <folder>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(without_paths(c.record), c.reported);
    }
}

}  // namespace
