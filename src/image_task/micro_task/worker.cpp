/*
 * Publishes the micro tasks' progress events and runs the loop that calls a step until it says
 * stop. `send_event` keeps no state; the counts come from its caller.
 */
#include "image_task/micro_task/worker.h"

#include "event/event.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

namespace tesvani::image_task::micro_task::worker {

void send_event(const std::string& name, Status status, std::size_t remaining, std::size_t total) {
    // Counts above 2147483647 are sent as that number, since a bare cast could turn them negative.
    auto cut = [](std::size_t n) {
        return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
    };
    nlohmann::ordered_json payload;
    payload["name"] = name;
    payload["status"] = static_cast<std::int32_t>(status);
    payload["progress"] = {cut(remaining), cut(total)};
    event::send("common", payload);
}

void run_task(std::string_view log_target, const std::function<utils::Result<Step>()>& execute) {
    while (true) {
        utils::Result<Step> step = Step::Stop;
        try {
            step = execute();
        } catch (const std::exception& e) {
            // Backstop of the worker loop: the item is dropped, the task goes on.
            utils::log::error(log_target, "execute error: {}", e.what());
            continue;
        }
        if (!step) {
            utils::log::error(log_target, "execute error: {}", step.error().describe());
            // The loop still comes to an end because the micro tasks' steps take their item before
            // they can fail, so the queue shrinks with each error.
            continue;
        }
        if (*step == Step::Stop) return;
    }
}

}  // namespace tesvani::image_task::micro_task::worker
