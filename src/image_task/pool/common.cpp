/*
 * Starts the preprocessing thread first, then the embedding backfill, through their own run().
 */
#include "image_task/pool/common.h"

#include "image_task/pool/common/embedding.h"
#include "image_task/pool/common/preprocessing.h"

namespace tesvani::image_task::pool::common {

void run() {
    preprocessing::run();
    embedding::run();
}

}  // namespace tesvani::image_task::pool::common
