#pragma once

#include "utils/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

// Sending the queued crash reports to the service a DSN names, and keeping the queue bounded.
namespace tesvani::startup::crash_report {
struct Dsn;
}  // namespace tesvani::startup::crash_report

namespace tesvani::startup::crash_send {

//! One queued report as the dying process wrote it.
struct Report {
    int signal = 0;
    std::int64_t time = 0;
    std::string release;
    std::string user;
    //! The uncaught exception's text; empty for a plain signal.
    std::string error;
    std::string exe;
    std::uint64_t base = 0;
    //! Innermost first, as the stack was walked.
    std::vector<std::uint64_t> frames;
    //! "<seconds> <level> <target> <message>", oldest first.
    std::vector<std::string> crumbs;
};

//! Reads a queue file; fails when it is no report.
utils::Result<Report> read_report(const std::filesystem::path& file);

//! The event the service receives for `report`, as JSON text: every occurrence of a text of
//! `secrets` is replaced by "[Filtered]" first.
std::string event_json(const Report& report, const std::string& event_id, const std::vector<std::string>& secrets);

//! The installation's secrets that must never leave in a report (login password, token
//! secret, hashing key), as far as they are set.
std::vector<std::string> known_secrets(const std::filesystem::path& data_dir);

//! How long a queue may grow.
struct Limits {
    std::size_t max_reports = 30;
    std::chrono::hours max_age{24 * 30};
};

//! What one pass over the queue did.
struct Outcome {
    std::size_t sent = 0;
    std::size_t kept = 0;
    std::size_t dropped = 0;
};

//! Sends the reports of `queue`, oldest first, each as one envelope POST to the DSN's ingest
//! address, until `deadline` or a stop request; a sent report is removed, one that could not be
//! sent stays. First drops what lies beyond the limits. Blocks.
Outcome flush(const crash_report::Dsn& dsn, const std::filesystem::path& queue, const Limits& limits,
              const std::vector<std::string>& secrets, std::chrono::steady_clock::time_point deadline,
              std::stop_token stop = {});

}  // namespace tesvani::startup::crash_send
