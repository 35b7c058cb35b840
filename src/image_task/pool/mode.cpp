/*
 * Holds the processing mode in one mutex-guarded optional, filled by `set_processing_mode` or by
 * the first read. The choice from memory size is computed apart and does not touch it.
 */
#include "image_task/pool/mode.h"

#include "startup/processing.h"
#include "utils/log.h"

#include <mutex>
#include <optional>

namespace tesvani::image_task::pool::mode {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::mode";

struct Cell {
    // guards mode
    std::mutex mutex;
    std::optional<ProcessingMode> mode;
};

Cell& PROCESSING_MODE() {
    static Cell cell;
    return cell;
}

}  // namespace

ProcessingMode configured_mode(const config::Config& config) {
    return config.inference.value_or(config::InferenceConfig{}).processing_mode.value_or(ProcessingMode::Auto);
}

ProcessingMode get_processing_mode() {
    {
        // This lock must end before `set_processing_mode` below, which takes the same
        // non-recursive mutex.
        std::lock_guard hold(PROCESSING_MODE().mutex);
        if (PROCESSING_MODE().mode) return *PROCESSING_MODE().mode;
    }
    const auto configured = configured_mode(config::cfg());
    set_processing_mode(configured);
    return configured;
}

void set_processing_mode(ProcessingMode mode) {
    {
        std::lock_guard hold(PROCESSING_MODE().mutex);
        PROCESSING_MODE().mode = mode;
    }
    utils::log::info(LOG_TARGET, "处理模式已设置为: {}", config::to_name(mode));
}

ProcessingMode auto_select_processing_mode() {
    // An unknown size and a reported 0 both count as 4 GiB, so the selection gets a nonzero size.
    auto gib = startup::processing::total_memory_gib().value_or(4);
    return startup::processing::auto_select(gib == 0 ? 4 : gib);
}

}  // namespace tesvani::image_task::pool::mode
