/*
 * Binds the shared grouping code to image features, which are matched against the labels' stored
 * vectors.
 */
#include "vector/group_by_image.h"

namespace tesvani::vector::group_by_image {

bool is_running() { return grouping::is_running(grouping::Family::Image); }
// Clearing the flag does not stop a run under way.
void runing(bool value) { grouping::runing(grouping::Family::Image, value); }
void run(const grouping::ZeroShotConfig& config) {
    grouping::run(grouping::Family::Image, config);
}
utils::Result<void> execute(const grouping::ZeroShotConfig& config) {
    return grouping::execute(grouping::Family::Image, config);
}

}  // namespace tesvani::vector::group_by_image
