#pragma once

#include "utils/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The folder watcher: file-system watches on the library folders, turned into batches of
// changed folders (the parents of changed image files) and the "watch" event.
namespace tesvani::image_task::watch {

//! One message to the watcher: start or stop watching a library folder and all below it.
struct WatchTarget {
    enum class Kind : std::uint8_t { Remove = 0, Add = 1 };

    std::string path;
    Kind kind = Kind::Add;

    //! Hands the message to the running watcher; dropped silently when none runs. Blocks
    //! while 1024 messages wait.
    void update() &&;
};

//! Receives each flushed batch: the distinct folders, sorted, that hold changed image files,
//! each under a library folder watched at the time. Runs on the watcher thread.
using Sink = std::function<void(std::vector<std::string> changed)>;

//! Whether `path` is `folder` itself or lies below it ("/p/ab" is not below "/p/a").
bool is_under(std::string_view path, std::string_view folder);

//! Whether the path's metadata can be read (links followed) and its mode has a read bit.
bool has_read_permission(const std::string& path);

//! One watcher thread with its own notification source. Destroying it stops the thread,
//! after one last flush of what is pending.
class Watcher {
public:
    struct Options {
        //! The library folders to watch at start.
        std::vector<std::string> folders;
        //! The accepted extensions, as `utils::dir::walker::prepare_extensions` gives them.
        std::vector<std::string> extensions;
        Sink sink;
        //! Rescan the trees on a timer instead of kernel notifications.
        bool polling = false;
        std::chrono::milliseconds poll_interval{30'000};
        //! Pending changes flush once they are this old, and at most this often.
        std::chrono::milliseconds settle{1'000};
        //! Folder watches to keep at most (the kernel's own limit applies regardless).
        std::optional<std::size_t> max_watches;

        //! Options from the current configuration and environment: its scan formats, and
        //! polling when TESVANI_NO_STD_FS is set to anything.
        static Options current(std::vector<std::string> folders, Sink sink);
    };

    //! Creates the notification source and starts the thread; fails when the source cannot
    //! be created.
    static utils::Result<std::unique_ptr<Watcher>> start(Options options);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    //! Queues one message for the thread; blocks while 1024 wait, drops it once stopping.
    void update(WatchTarget target);

    //! Blocks until the folders given at start are watched or skipped.
    void wait_started();

private:
    struct Impl;
    explicit Watcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

//! Starts the process-wide watcher over the live library folders of the database (none when
//! they cannot be read), replacing a running one. Fails when the read-only pool cannot be
//! opened or no watcher can be created. Blocks briefly (one database read).
utils::Result<void> run(Sink sink);

//! Stops the process-wide watcher, flushing what is pending; later messages are dropped.
void stop();

}  // namespace tesvani::image_task::watch
