#pragma once

#include <string>
#include <vector>

// Remembers the file each analysis or thumbnail thread is working on, in a note of its own in
// the data folder, so that a file whose analysis or thumbnail ended the process (killed for its
// memory, or crashed) is known at the next start: it goes on a list of refused files and is never
// analysed again, and the program cannot be caught in a loop of restarts on one photo.
namespace tesvani::image_task::pool::crash_guard {

//! Whether `path` is on the refused list. The first call of a process first moves the files
//! that the notes of the previous run name onto the list (one warning each). Any thread.
bool is_refused(const std::string& path);

//! What a thread does with the file it notes. Each has notes of its own, so that one step's
//! note never stands for the other's; a file either leaves behind is refused alike.
enum class Step { Analysis, Thumbnail };

//! Notes that the calling thread starts `step` on `path`; written before the step begins.
void begin(const std::string& path, Step step = Step::Analysis);

//! Clears the calling thread's note: its file is done, whatever the outcome.
void end();

//! Forgets what this process read or wrote (the files stay): the next call starts as a new
//! process would. For tests.
void reset();

}  // namespace tesvani::image_task::pool::crash_guard
