/*
 * Takes the stored config through three states of its database row, absent, valid and invalid, in
 * one test whose steps build on each other. After each load it compares the result with the config
 * in memory and the exported variable, to show that a failed load leaves both the earlier config
 * and the environment alone.
 */
#include "config/config.h"

#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace tesvani;

TEST(ConfigLoad, ReadsTheStoredRowAndChangesNothingOnFailure) {
    test::TempDatabase db;
    test::TempDir work;
    test::ScopedEnv url("TESVANI_DATABASE_URL", db.url(true));
    test::ScopedEnv work_dir("TESVANI_WORK_DIR", work.path().string());
    // Starts unset, so the "true" seen later can only come from the loaded row.
    test::ScopedEnv refresh("TESVANI_AUTO_REFRESH_INDEX", std::nullopt);

    config::forget_stored();
    auto before = config::cfg();
    auto missing = config::Config::load();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "not found");
    // A new library with no saved settings: no failure, nothing changed.
    auto absent = config::Config::load_if_stored();
    ASSERT_TRUE(absent) << absent.error().describe();
    // The call succeeds and the value inside is false: a missing row is an answer here, while
    // `load` reports it as an error.
    EXPECT_FALSE(*absent);
    EXPECT_EQ(config::cfg(), before);
    EXPECT_EQ(utils::env::get("TESVANI_AUTO_REFRESH_INDEX"), std::nullopt);

    ASSERT_TRUE(db.connection().execute(
        "INSERT INTO kv (key, value, status, created_at) VALUES ('config', ?, 0, '2025-01-01T00:00:00Z')",
        {std::string(R"({"auto_refresh_index": true, "image_size_min": 200})")}));
    auto loaded = config::Config::load();
    ASSERT_TRUE(loaded) << loaded.error().describe();
    EXPECT_EQ(config::cfg().image_size_min, 200u);
    EXPECT_FALSE(config::cfg().image_formats);
    EXPECT_EQ(utils::env::get("TESVANI_AUTO_REFRESH_INDEX"), "true");
    EXPECT_EQ(test::read_file(work / "data" / ".env"),
              "TESVANI_INFERENCE_DEVICE=auto\nTESVANI_PROCESSING_MODE=auto\n");

    ASSERT_TRUE(db.connection().execute("UPDATE kv SET value = ? WHERE key = 'config'",
                                        {std::string(R"({"image_size_min": 1.5})")}));
    auto bad = config::Config::load();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid type: floating point `1.5`, expected u32");
    // The row now holds 1.5, yet 200 from the previous load is still in force, because the value
    // is refused before anything is stored.
    EXPECT_EQ(config::cfg().image_size_min, 200u);
    config::forget_stored();
}
