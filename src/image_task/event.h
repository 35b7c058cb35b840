#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The indexing progress event "extract".
namespace tesvani::image_task::event {

//! The step of a pass at work when an event leaves: folders read and rows written, thumbnails
//! of the new photos, the model steps, the post-index stage.
enum class Stage { Scanning, Thumbnails, Analysis, Grouping };

//! "scanning", "thumbnails", "analysis" or "grouping".
std::string_view to_name(Stage stage);

struct ExtractEvent {
    bool alive = true;
    std::optional<std::string> action;
    std::optional<bool> scanning;
    //! [remaining, total].
    std::optional<std::pair<std::int32_t, std::int32_t>> progress;
    std::optional<bool> indexing;
    //! Files of the pass left out because they could not be read; only in the end event.
    std::optional<std::int32_t> skipped;
    //! Readable files of the pass passed over: below the size minimum, of a format not enabled;
    //! only in the end event, and only when there were any.
    std::optional<std::int32_t> skipped_small;
    std::optional<std::int32_t> skipped_format;
    //! The step at work; the end event has none.
    std::optional<Stage> stage;

    //! {alive true}: indexing is at work (a pass starts, a chunk starts or ends).
    static ExtractEvent working();
    //! {alive true, scanning true, progress [remaining, total]}.
    static ExtractEvent counting(std::int32_t remaining, std::int32_t total);
    //! {alive true, indexing true}: analysis is complete, the post-index stage starts.
    static ExtractEvent post_index();
    //! {alive false, skipped}: the pass has ended, `skipped` files could not be read.
    static ExtractEvent ended(std::int32_t skipped = 0);

    //! This event, naming `step` as the step at work.
    ExtractEvent at(Stage step) const;

    //! The payload: alive, action, scanning, progress, indexing (absent values as null), then
    //! skipped, skipped_small, skipped_format and stage when set.
    nlohmann::ordered_json to_json() const;
    //! Publishes the payload as "extract" to websocket clients and the webview.
    void send() const;
};

}  // namespace tesvani::image_task::event
