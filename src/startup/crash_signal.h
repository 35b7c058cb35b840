#pragma once

#include <string_view>

// The part of the crash reporter that runs while the process dies: a fatal signal (or an
// uncaught exception, which ends in SIGABRT) writes one report file into the queue folder with
// nothing but system calls, from buffers filled beforehand; the next start sends it.
namespace tesvani::startup::crash_signal {

//! The queue file's first line; the sender reads only files that start with it.
constexpr std::string_view REPORT_MAGIC = "tesvani-crash 1";

//! Remembers the queue folder and the release, and installs the handlers of SIGSEGV, SIGBUS,
//! SIGILL, SIGFPE and SIGABRT and the terminate handler; each passes on to the handler it found
//! once the report is written. False when the folder path does not fit. Main thread, at start.
bool install(std::string_view queue_dir, std::string_view release);

//! Puts back the handlers `install` found; reports are no longer written.
void uninstall();

//! The user name a report carries from now on. Any thread.
void set_user(std::string_view name);

//! Adds one line to the ring of the last 100 breadcrumbs (cut to a fixed length). Any thread.
void add_breadcrumb(std::string_view text);

//! Writes the report of fatal signal `signal` into the queue folder, once per process, when
//! installed. Async-signal-safe: a handler of another chain may call it.
void write_report(int signal) noexcept;

}  // namespace tesvani::startup::crash_signal
