#include "startup/crash_report.h"

#include "utils/env.h"

#include <fmt/core.h>
#include <t1ha/t1ha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>

namespace tesvani::startup::crash_report {
namespace {

class Reporter {
public:
    void bind(std::optional<Settings> settings) {
        std::lock_guard lock(mutex_);
        settings_ = std::move(settings);
    }
    void set_user(User user) {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
    }
    std::optional<User> user() {
        std::lock_guard lock(mutex_);
        return user_;
    }
    std::optional<Settings> settings() {
        std::lock_guard lock(mutex_);
        return settings_;
    }

private:
    // guards settings_ and user_
    std::mutex mutex_;
    std::optional<Settings> settings_;
    std::optional<User> user_;
};

Reporter& REPORTER() {
    static Reporter reporter;
    return reporter;
}

bool all_of(std::string_view text, int (*test)(int)) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

const std::string& release_name() {
    static const std::string name = std::string("tesvani@") + TESVANI_VERSION;
    return name;
}

utils::Result<Dsn> parse_dsn(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.substr(0, scheme.size()) != scheme) return utils::Error("crash-report DSN must start with https://");
    std::string_view rest = text.substr(scheme.size());
    auto at = rest.find('@');
    if (at == std::string_view::npos) return utils::Error("crash-report DSN has no public key");
    Dsn dsn;
    dsn.public_key = std::string(rest.substr(0, at));
    bool key_ok = dsn.public_key.size() == 32 &&
                  std::all_of(dsn.public_key.begin(), dsn.public_key.end(),
                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!key_ok) return utils::Error("crash-report DSN public key must be 32 lower-case hexadecimal digits");
    rest = rest.substr(at + 1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return utils::Error("crash-report DSN has no host");
    dsn.host = std::string(rest.substr(0, slash));
    dsn.project_id = std::string(rest.substr(slash + 1));
    if (!all_of(dsn.project_id, std::isdigit)) return utils::Error("crash-report DSN project id must be numeric");
    return dsn;
}

utils::Result<Settings> settings_from_env() {
    Settings settings;
    settings.release = utils::env::get_or("TESVANI_CRASH_REPORT_RELEASE", release_name());
    auto text = utils::env::get("TESVANI_CRASH_REPORT_DSN");
    if (text && !text->empty()) {
        auto dsn = parse_dsn(*text);
        if (!dsn) return std::move(dsn).error();
        settings.dsn = std::move(*dsn);
    }
    return settings;
}

Guard::Guard(Settings settings) { REPORTER().bind(std::move(settings)); }
Guard::~Guard() { REPORTER().bind(std::nullopt); }

void set_user(User user) { REPORTER().set_user(std::move(user)); }
std::optional<User> user() { return REPORTER().user(); }
std::optional<Settings> bound_settings() { return REPORTER().settings(); }

utils::Result<std::string> device_id() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in >> id && !id.empty()) {
            // Hashed so that the machine id itself never leaves the machine.
            auto high = t1ha::t1ha0(id.data(), id.size(), 0x7465737661ull);
            auto low = t1ha::t1ha0(id.data(), id.size(), high);
            return fmt::format("{:016x}{:016x}", high, low);
        }
    }
    return utils::Error("no machine id");
}

}  // namespace tesvani::startup::crash_report

namespace tesvani::startup {

utils::Result<void> config_sentry() {
    auto id = crash_report::device_id();
    if (!id) return std::move(id).error();
    crash_report::set_user({*id});
    return utils::ok();
}

}  // namespace tesvani::startup
