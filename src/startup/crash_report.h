#pragma once

#include "utils/error.h"

#include <chrono>
#include <optional>
#include <string>

// Our own small crash-report layer: the installation's settings, read and checked at start, and
// the process-wide user record. It keeps what a report would carry; it has no transport yet.
namespace tesvani::startup::crash_report {

//! A parsed DSN: "https://<32 hex>@<host>/<numeric project id>".
struct Dsn {
    std::string public_key;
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
};

//! The user record attached to reports.
struct User {
    std::string username;
};

//! "tesvani@" and the program version, computed once.
const std::string& release_name();

//! Parses a DSN; fails naming what is wrong.
utils::Result<Dsn> parse_dsn(std::string_view text);

//! The settings from the environment; fails when a DSN is given but cannot be parsed.
utils::Result<Settings> settings_from_env();

//! Keeps the reporter bound for the life of `main`; releasing it ends reporting.
class Guard {
public:
    explicit Guard(Settings settings);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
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
