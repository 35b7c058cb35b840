/*
 * Binds the shared grouping code to image embeddings, matched against vectors made from the
 * labels' texts.
 */
#include "vector/group_by_text.h"

namespace tesvani::vector::group_by_text {

bool is_running() { return grouping::is_running(grouping::Family::Text); }
void runing(bool value) { grouping::runing(grouping::Family::Text, value); }
void run(const grouping::ZeroShotConfig& config) {
    grouping::run(grouping::Family::Text, config);
}
// A missing text model is no error: earlier results stay as they are.
utils::Result<void> execute(const grouping::ZeroShotConfig& config) {
    return grouping::execute(grouping::Family::Text, config);
}

}  // namespace tesvani::vector::group_by_text
