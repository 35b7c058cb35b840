#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

// The thumbnails of the photos a chunk has just written, made before any of them is handed to
// the model steps, so that a new folder shows whole while its analysis is still to come.
namespace tesvani::image_task::pool::common::thumbnails {

//! Makes the cached default-size thumbnail of each file that has none yet, on `utils::allowed_cpus()`
//! threads. Concurrent calls take turns, so no more decodes than cores are held at once. A file
//! on the crash guard's refused list is left out; each file is noted with the crash guard while
//! it is decoded. A file that fails is logged at debug only: its analysis tries again and warns.
//! Returns early once `stop` is requested. Blocking.
void make(const std::vector<std::string>& paths, std::stop_token stop = {});

//! A chunk whose rows are not written yet, from the moment it is queued: while any is alive, the
//! thumbnails of the chunks written before it wait, so that the reads of every chunk come before
//! the decodes that would take their cores. Ends with `written` or, unwritten, when destroyed.
class Pending {
public:
    Pending();
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    //! The chunk's rows are written: its `paths` join the waiting thumbnails, and when no other
    //! chunk is pending, every waiting one is made here (as `make`, blocking). A chunk queued
    //! meanwhile takes over the rest. A second call does nothing.
    void written(std::vector<std::string> paths, std::stop_token stop = {});

private:
    bool done_ = false;
};

//! A pending chunk, shared by the task that will write it.
std::shared_ptr<Pending> pending();

}  // namespace tesvani::image_task::pool::common::thumbnails
