#pragma once

#include "utils/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The notification sources of the folder watcher: kernel notifications or a polling rescan.
// A source is driven by one thread only.
namespace tesvani::image_task::watch::backend {

using Clock = std::chrono::steady_clock;

//! One reported path: a file that appeared, changed or went away.
struct Change {
    enum class Kind { Create, Modify, Remove };
    Kind kind;
    std::string path;
};

//! What one call of a source produced.
struct Report {
    std::vector<Change> changes;
    //! Diagnostic texts of source errors (events lost, a failed read).
    std::vector<std::string> errors;
    //! Folders left unwatched because the watch limit was reached.
    std::vector<std::string> over_limit;
};

class Source {
public:
    virtual ~Source() = default;
    //! A descriptor that turns readable when `read` has work, or -1 for a timed source.
    virtual int fd() const = 0;
    //! When the next rescan is due, for a timed source.
    virtual std::optional<Clock::time_point> next_scan() const = 0;
    //! Starts watching `root` and every folder below it (links followed).
    virtual void watch(const std::string& root, Report& report) = 0;
    //! Stops watching `root`; folders still below another watched root stay watched.
    virtual void unwatch(const std::string& root) = 0;
    //! Collects what happened since the last call; never blocks.
    virtual void read(Report& report) = 0;
};

//! A source on the kernel's inotify notifications, one watch per folder, new folders watched
//! as they appear (their files reported as created). `max_watches` caps the watches it keeps.
utils::Result<std::unique_ptr<Source>> inotify(std::optional<std::size_t> max_watches);

//! A source that rescans the watched trees every `interval`, comparing modification time and
//! size (no contents).
std::unique_ptr<Source> polling(std::chrono::milliseconds interval);

//! What a rescan compares of a file.
struct FileState {
    std::int64_t modified_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const FileState&) const = default;
};

//! Visits every folder at and below `root` (links followed, each folder once, unreadable ones
//! skipped): `on_folder` decides whether to look inside; `on_file` sees each regular file.
void walk(const std::string& root, const std::function<bool(const std::string&)>& on_folder,
          const std::function<void(const std::string&, const FileState&)>& on_file);

}  // namespace tesvani::image_task::watch::backend
