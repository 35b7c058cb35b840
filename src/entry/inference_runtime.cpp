/*
 * Publishes the location of the inference library through environment variables, from the path
 * found or the fixed folder.
 */
#include "entry/inference_runtime.h"

#include "utils/env.h"

#include <string>

namespace tesvani::entry::inference_runtime {

void publish(const std::optional<std::filesystem::path>& found) {
    if (found) {
        if (!found->has_parent_path()) return;
        utils::env::set("ORT_DYLIB_PATH", found->string());
        utils::env::set("ORT_LIB_DIR", found->parent_path().generic_string());
        return;
    }
    std::string dir(INSTALL_DIR);
    utils::env::set("ORT_DYLIB_PATH", dir + "/" + std::string(LIBRARY_NAME));
    utils::env::set("ORT_LIB_DIR", dir);
    std::string previous = utils::env::get_or("LD_LIBRARY_PATH", "");
    // An empty earlier value is not joined, because the dynamic loader takes an empty entry as the
    // current folder.
    utils::env::set("LD_LIBRARY_PATH", previous.empty() ? dir : dir + ":" + previous);
}

}  // namespace tesvani::entry::inference_runtime
