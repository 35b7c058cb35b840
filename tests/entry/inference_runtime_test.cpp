/*
 * Runs a table of starting states through publish and checks the three environment variables it
 * leaves behind. A found library fills ORT_DYLIB_PATH and ORT_LIB_DIR and leaves the search path
 * alone; an absent one falls back to a fixed directory, which is also put in front of
 * LD_LIBRARY_PATH. The environment belongs to the whole process, so the loop sets the starting
 * state anew for each row.
 */
#include "entry/inference_runtime.h"

#include "utils/env.h"

#include <gtest/gtest.h>

using namespace tesvani;

TEST(EntryInferenceRuntime, PublishesLibraryLocation) {
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> found;
        std::optional<std::string> ld_before;
        std::optional<std::string> dylib, dir, ld_after;
    };
    const Case cases[] = {
        {"found beside the executable", std::filesystem::path("/opt/app/libonnxruntime.so"), "/opt/x",
         "/opt/app/libonnxruntime.so", "/opt/app", "/opt/x"},
        {"absent, library path unset", std::nullopt, std::nullopt, "/usr/lib/Tesvani/libonnxruntime.so",
         "/usr/lib/Tesvani", "/usr/lib/Tesvani"},
        {"absent, library path empty", std::nullopt, "", "/usr/lib/Tesvani/libonnxruntime.so",
         "/usr/lib/Tesvani", "/usr/lib/Tesvani"},
        {"absent, library path set", std::nullopt, "/opt/x", "/usr/lib/Tesvani/libonnxruntime.so",
         "/usr/lib/Tesvani", "/usr/lib/Tesvani:/opt/x"},
        {"found without parent sets nothing", std::filesystem::path("libonnxruntime.so"), std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        utils::env::remove("ORT_DYLIB_PATH");
        utils::env::remove("ORT_LIB_DIR");
        // Unset and empty both have to end as the bare directory: joining onto an empty value
        // would leave a stray colon.
        if (c.ld_before) utils::env::set("LD_LIBRARY_PATH", *c.ld_before);
        else utils::env::remove("LD_LIBRARY_PATH");
        entry::inference_runtime::publish(c.found);
        EXPECT_EQ(utils::env::get("ORT_DYLIB_PATH"), c.dylib);
        EXPECT_EQ(utils::env::get("ORT_LIB_DIR"), c.dir);
        EXPECT_EQ(utils::env::get("LD_LIBRARY_PATH"), c.ld_after);
    }
}
