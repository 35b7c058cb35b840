/*
 * Builds the "extract" progress messages of an indexing pass and publishes them as JSON. A caller
 * picks the factory for the moment in the pass, may name the step through `at`, and calls `send`,
 * which serialises the event with `to_json`. The events are plain values, so they share no state.
 */
#include "image_task/event.h"

#include "event/event.h"

#include <nlohmann/json.hpp>

namespace tesvani::image_task::event {

std::string_view to_name(Stage stage) {
    switch (stage) {
        case Stage::Scanning: return "scanning";
        case Stage::Thumbnails: return "thumbnails";
        case Stage::Analysis: return "analysis";
        case Stage::Grouping: return "grouping";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new stage lacks a name.
    return "";
}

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
    // Set even when zero, so an end event made here carries `skipped` in its payload.
    e.skipped = skipped;
    return e;
}

ExtractEvent ExtractEvent::at(Stage step) const {
    ExtractEvent e = *this;
    e.stage = step;
    return e;
}

nlohmann::ordered_json ExtractEvent::to_json() const {
    using Json = nlohmann::ordered_json;
    Json out = Json::object();
    out["alive"] = alive;
    out["action"] = action ? Json(*action) : Json();
    out["scanning"] = scanning ? Json(*scanning) : Json();
    out["progress"] = progress ? Json::array({progress->first, progress->second}) : Json();
    out["indexing"] = indexing ? Json(*indexing) : Json();
    if (skipped) out["skipped"] = *skipped;
    if (skipped_small) out["skipped_small"] = *skipped_small;
    if (skipped_format) out["skipped_format"] = *skipped_format;
    if (stage) out["stage"] = to_name(*stage);
    return out;
}

void ExtractEvent::send() const { tesvani::event::send("extract", to_json()); }

}  // namespace tesvani::image_task::event
