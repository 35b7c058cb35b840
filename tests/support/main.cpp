#include "entry/shutdown.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    // What the tests started (indexing, analysis, micro tasks) ends before the statics do.
    tesvani::entry::shutdown::run();
    return failed;
}
