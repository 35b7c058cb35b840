/*
 * Binds the shared grouping code to recognised text; an image joins each label that has a keyword
 * in it.
 */
#include "vector/group_by_ocr.h"

namespace tesvani::vector::group_by_ocr {

bool is_running() { return grouping::is_running(grouping::Family::Ocr); }
void runing(bool value) { grouping::runing(grouping::Family::Ocr, value); }
void run(const grouping::ZeroShotConfig& config) {
    grouping::run(grouping::Family::Ocr, config);
}
// The threshold picks no matches here, yet a non-finite one still fails.
utils::Result<void> execute(const grouping::ZeroShotConfig& config) {
    return grouping::execute(grouping::Family::Ocr, config);
}

}  // namespace tesvani::vector::group_by_ocr
