#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Remembers the file each analysis or thumbnail thread is working on, in a note of its own in
// the data folder, so that a file whose analysis or thumbnail ended the process is known at the
// next start. A file is refused (never analysed again until the user asks) only when the evidence
// points at it: the program's own fatal signal struck while the file was worked on (its thread, or
// another thread while it was the only file in flight). A death from outside (killed by the user,
// by the out-of-memory killer, a power cut) is no evidence: the files in flight then are tried
// again one at a time, so that a file that really ends the program is caught alone.
namespace tesvani::image_task::pool::crash_guard {

//! Whether `path` is on the refused list. The first call of a process first weighs the notes the
//! previous run left (one warning for each file refused or tried again). Any thread.
bool is_refused(const std::string& path);

//! What a thread does with the file it notes. Each has notes of its own, so that one step's
//! note never stands for the other's; a file either leaves behind is refused alike.
enum class Step { Analysis, Thumbnail };

//! Notes that the calling thread starts `step` on `path`; written before the step begins. A file
//! under suspicion waits until no other file is in a step, and others wait while it is in one.
void begin(const std::string& path, Step step = Step::Analysis);

//! Clears the calling thread's note: its file is done, whatever the outcome.
void end();

//! The refused files, in path order.
std::vector<std::string> refused();

//! Takes `paths` (every refused file when empty) off the refused list; each is tried alone when
//! it comes again, and refused again only by a fatal error of its own. Returns how many were taken.
std::size_t retry(const std::vector<std::string>& paths);

//! Writes the calling thread's file to the crash record, for the next start. Only
//! async-signal-safe calls: meant for a fatal-signal handler.
void record_fatal() noexcept;

//! Installs handlers of the fatal signals (segmentation fault, bus error, illegal instruction,
//! arithmetic fault, abort) that call `record_fatal` and then the handler found before, else end
//! the process by the signal as before.
void install_fatal_record();

//! Forgets what this process read or wrote (the files stay): the next call starts as a new
//! process would. For tests.
void reset();

}  // namespace tesvani::image_task::pool::crash_guard
