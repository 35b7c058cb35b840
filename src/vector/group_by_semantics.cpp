/*
 * Binds the shared grouping code to image embeddings, each filed under at most one label by cosine
 * similarity.
 */
#include "vector/group_by_semantics.h"

namespace tesvani::vector::group_by_semantics {

bool is_running() { return grouping::is_running(grouping::Family::Semantics); }
void runing(bool value) { grouping::runing(grouping::Family::Semantics, value); }
void run(const grouping::ZeroShotConfig& config) {
    grouping::run(grouping::Family::Semantics, config);
}
// Neither checks nor sets the running flag.
utils::Result<void> execute(const grouping::ZeroShotConfig& config) {
    return grouping::execute(grouping::Family::Semantics, config);
}

}  // namespace tesvani::vector::group_by_semantics
