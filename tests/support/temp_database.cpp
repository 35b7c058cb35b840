/*
 * Opens a database in a temporary folder through the library's own open call. When that fails, the
 * constructor records a test failure and returns, leaving the pool empty with nothing to close.
 */
#include "support/temp_database.h"

#include "database/database.h"
#include "database/url.h"

#include <gtest/gtest.h>

namespace tesvani::test {

TempDatabase::TempDatabase() {
    auto pool = database::open_library(url(true));
    if (!pool) {
        ADD_FAILURE() << pool.error().describe();
        return;
    }
    pool_ = std::move(*pool);
}

TempDatabase::~TempDatabase() {
    if (pool_) (void)pool_->close();
}

std::string TempDatabase::url(bool writable) const {
    auto built = database::build_database_url(std::nullopt, dir_.path(), writable);
    return built ? *built : std::string();
}

}  // namespace tesvani::test
