#pragma once

#include "utils/error.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// Our own small crash-report layer: the installation's settings, read and checked at start, the
// process-wide user record, and the queue of reports that a fatal error leaves in the data
// folder, sent to the DSN's service at the next start and when the reporter is released.
namespace tesvani::startup::crash_report {

//! A parsed DSN: "https://<32 hex>@<host>/<numeric project id>"; "http" only for a loopback host.
struct Dsn {
    std::string scheme = "https";
    std::string public_key;
    //! The host as written, a port included.
    std::string host;
    std::string project_id;
};

struct Settings {
    //! TESVANI_CRASH_REPORT_DSN; none disables reporting.
    std::optional<Dsn> dsn;
    //! TESVANI_CRASH_REPORT_RELEASE, else `release_name()`.
    std::string release;
    bool send_default_pii = true;
    double sample_rate = 1.0;
    double traces_sample_rate = 0.0;
    std::size_t max_breadcrumbs = 100;
    std::chrono::seconds shutdown_timeout{2};
    //! Where reports wait to be sent; empty: "crash-reports" in the data folder.
    std::filesystem::path queue_dir;
};

//! The user record attached to reports.
struct User {
    std::string username;
};

//! "tesvani@" and the program version, computed once.
const std::string& release_name();

//! Parses a DSN; fails naming what is wrong.
utils::Result<Dsn> parse_dsn(std::string_view text);
//! The DSN written out again.
std::string dsn_text(const Dsn& dsn);
//! Where the service takes reports: "<scheme>://<host>/api/<project id>/envelope/".
std::string ingest_url(const Dsn& dsn);
//! The authentication header's value, naming the DSN's public key.
std::string auth_header(const Dsn& dsn);

//! The settings from the environment; fails when a DSN is given but cannot be parsed.
utils::Result<Settings> settings_from_env();

//! Keeps the reporter bound for the life of `main`. With a DSN it catches fatal errors into the
//! queue and starts sending what earlier runs queued; releasing it sends what is still queued
//! (for at most `shutdown_timeout`) and ends reporting. Without a DSN nothing is written or sent.
class Guard {
public:
    explicit Guard(Settings settings);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    struct Sender;
    std::unique_ptr<Sender> sender_;
};

//! Replaces the process-wide user record. Any thread.
void set_user(User user);
//! The current user record, if any.
std::optional<User> user();
//! The bound settings, if a guard is alive.
std::optional<Settings> bound_settings();

//! An opaque identifier of this machine (a hash of its machine id), stable across runs.
utils::Result<std::string> device_id();

}  // namespace tesvani::startup::crash_report

namespace tesvani::startup {
//! Gives the crash reporter this device's identity as user name; changes nothing on failure.
utils::Result<void> config_sentry();
}  // namespace tesvani::startup
