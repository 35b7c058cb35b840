#include "image_task/event.h"

#include "event/event.h"

#include <nlohmann/json.hpp>

namespace tesvani::image_task::event {

ExtractEvent ExtractEvent::working() { return ExtractEvent{}; }

ExtractEvent ExtractEvent::counting(std::int32_t remaining, std::int32_t total) {
    ExtractEvent e;
    e.scanning = true;
    e.progress = std::pair{remaining, total};
    return e;
}

ExtractEvent ExtractEvent::post_index() {
    ExtractEvent e;
    e.indexing = true;
    return e;
}

ExtractEvent ExtractEvent::ended(std::int32_t skipped) {
    ExtractEvent e;
    e.alive = false;
    e.skipped = skipped;
    return e;
}

nlohmann::json ExtractEvent::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["alive"] = alive;
    out["action"] = action ? nlohmann::json(*action) : nlohmann::json();
    out["scanning"] = scanning ? nlohmann::json(*scanning) : nlohmann::json();
    out["progress"] = progress ? nlohmann::json::array({progress->first, progress->second}) : nlohmann::json();
    out["indexing"] = indexing ? nlohmann::json(*indexing) : nlohmann::json();
    if (skipped) out["skipped"] = *skipped;
    return out;
}

void ExtractEvent::send() const { tesvani::event::send("extract", to_json()); }

}  // namespace tesvani::image_task::event
