/*
 * Turns an optional DSN from the environment into crash reporting that lasts as long as a `Guard`.
 * `settings_from_env` yields the settings the guard consumes; the guard installs the signal side,
 * feeds log records to it as breadcrumbs, and flushes the queue once on a background thread and
 * once more on destruction. The user record and the bound settings sit in one mutex-guarded
 * `Reporter`, which exists independently of any guard, so a user may be recorded before or after
 * one is made. `config_sentry` records a hash of the machine id as that user.
 */
#include "startup/crash_report.h"

#include "startup/crash_scrub.h"
#include "startup/crash_send.h"
#include "startup/crash_signal.h"
#include "utils/dir.h"
#include "utils/env.h"
#include "utils/loopback.h"
#include "utils/log.h"
#include "utils/log_setup.h"

#include <fmt/core.h>
#include <t1ha/t1ha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

namespace tesvani::startup::crash_report {
namespace {

// The getters return copies made under the lock, so no caller keeps a reference to state that
// another thread may replace.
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

constexpr std::string_view LOG_TARGET = "tesvani_lib::startup::crash_report";

// Every record written becomes a breadcrumb; the log never holds a secret, but it names the
// user's files and folders, which a report leaves at home.
void breadcrumb(utils::log::Level level, std::string_view target, std::string_view message) {
    // Indexed by the numeric value of `level`: the order must follow the enumerators of
    // `utils::log::Level`, and a new level needs an entry here.
    static constexpr const char* LEVELS[] = {"error", "warning", "info", "debug"};
    crash_signal::add_breadcrumb(fmt::format("{} {} {} {}", std::time(nullptr), LEVELS[static_cast<int>(level)],
                                             target, crash_scrub::without_paths(message)));
}

// Empty text is refused explicitly because `std::all_of` accepts an empty range. The cast matters
// too: the ctype functions are undefined for negative `char` values.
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
    Dsn dsn;
    // Plain http only to a local stand-in for the service; the host is checked below.
    for (std::string_view scheme : {"https", "http"}) {
        if (text.starts_with(std::string(scheme) + "://")) {
            dsn.scheme = std::string(scheme);
            break;
        }
    }
    // When neither scheme matched, `dsn.scheme` still holds its default "https", so this test
    // fails and rejects the text.
    if (!text.starts_with(dsn.scheme + "://")) return utils::Error("crash-report DSN must start with https://");
    std::string_view rest = text.substr(dsn.scheme.size() + 3);
    auto at = rest.find('@');
    if (at == std::string_view::npos) return utils::Error("crash-report DSN has no public key");
    dsn.public_key = std::string(rest.substr(0, at));
    bool key_ok = dsn.public_key.size() == 32 &&
                  std::all_of(dsn.public_key.begin(), dsn.public_key.end(),
                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!key_ok) return utils::Error("crash-report DSN public key must be 32 lower-case hexadecimal digits");
    rest = rest.substr(at + 1);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return utils::Error("crash-report DSN has no host");
    dsn.host = std::string(rest.substr(0, slash));
    // Everything after the first slash lands here, so a longer path such as "host/a/42" gives
    // "a/42" and fails the digit test.
    dsn.project_id = std::string(rest.substr(slash + 1));
    if (!all_of(dsn.project_id, std::isdigit)) return utils::Error("crash-report DSN project id must be numeric");
    if (dsn.scheme == "http" && !utils::loopback::is_loopback_host(dsn.host)) {
        return utils::Error("crash-report DSN must start with https:// (http:// only for a loopback host)");
    }
    return dsn;
}

std::string dsn_text(const Dsn& dsn) {
    return fmt::format("{}://{}@{}/{}", dsn.scheme, dsn.public_key, dsn.host, dsn.project_id);
}

std::string ingest_url(const Dsn& dsn) {
    return fmt::format("{}://{}/api/{}/envelope/", dsn.scheme, dsn.host, dsn.project_id);
}

std::string auth_header(const Dsn& dsn) {
    return fmt::format("Sentry sentry_version=7, sentry_client=tesvani/{}, sentry_key={}", TESVANI_VERSION,
                       dsn.public_key);
}

utils::Result<Settings> settings_from_env() {
    Settings settings;
    settings.release = utils::env::get_or("TESVANI_CRASH_REPORT_RELEASE", release_name());
    auto text = utils::env::get("TESVANI_CRASH_REPORT_DSN");
    // A variable set to an empty string counts as unset: the settings come back without a DSN
    // instead of with a parse error.
    if (text && !text->empty()) {
        auto dsn = parse_dsn(*text);
        if (!dsn) return std::move(dsn).error();
        settings.dsn = std::move(*dsn);
    }
    return settings;
}

// The start's sending runs beside the program; the release's waits for it, then sends what is
// left within the shutdown allowance.
struct Guard::Sender {
    Dsn dsn;
    std::filesystem::path queue;
    std::chrono::seconds shutdown_timeout;
    std::vector<std::string> secrets;
    // Declared last so that it is destroyed first: the thread is stopped and joined before the
    // fields it reads go away.
    std::jthread start;
};

Guard::Guard(Settings settings) {
    if (settings.dsn) {
        auto sender = std::make_unique<Sender>();
        sender->dsn = *settings.dsn;
        sender->queue = settings.queue_dir.empty() ? utils::dir::data() / "crash-reports" : settings.queue_dir;
        sender->shutdown_timeout = settings.shutdown_timeout;
        sender->secrets = crash_send::known_secrets(utils::dir::data());
        std::error_code ec;
        std::filesystem::create_directories(sender->queue, ec);
        // A failure here is logged and does not end the program's start.
        if (ec || !crash_signal::install(sender->queue.string(), settings.release)) {
            utils::log::warn(LOG_TARGET, "crash reports cannot be queued in {}", sender->queue.string());
        }
        if (auto current = REPORTER().user()) crash_signal::set_user(current->username);
        utils::log::set_observer(breadcrumb);
        // The thread holds a plain pointer to the `Sender`. Moving the `unique_ptr` into `sender_`
        // does not move the object, so the pointer stays good until the destructor joins the
        // thread.
        sender->start = std::jthread([s = sender.get()](std::stop_token stop) {
            // At start the queue holds only what earlier runs left; no limit but the stop.
            (void)crash_send::flush(s->dsn, s->queue, {}, s->secrets,
                                    std::chrono::steady_clock::now() + std::chrono::minutes(5), stop);
        });
        sender_ = std::move(sender);
    }
    // Comes last because it moves `settings` away, which the block above still reads.
    REPORTER().bind(std::move(settings));
}

Guard::~Guard() {
    if (sender_) {
        // Fixed before the join, so waiting for the start thread uses up the same allowance: with
        // 2 s and a join of 0.5 s, the final flush has 1.5 s left.
        const auto deadline = std::chrono::steady_clock::now() + sender_->shutdown_timeout;
        sender_->start.request_stop();
        // Joined before the final flush, so that this guard's two flushes never work on the queue
        // at the same time.
        sender_->start.join();
        // Detached before the signal side is uninstalled, since `breadcrumb` writes into it.
        utils::log::set_observer(nullptr);
        crash_signal::uninstall();
        (void)crash_send::flush(sender_->dsn, sender_->queue, {}, sender_->secrets, deadline);
    }
    REPORTER().bind(std::nullopt);
}

void set_user(User user) {
    // Must come before the move below, which leaves `user` in an unspecified state.
    crash_signal::set_user(user.username);
    REPORTER().set_user(std::move(user));
}
std::optional<User> user() { return REPORTER().user(); }
std::optional<Settings> bound_settings() { return REPORTER().settings(); }

utils::Result<std::string> device_id() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        // `>>` stops at whitespace, so the file's trailing newline is not part of the hash. The
        // first file that yields a word wins.
        if (in >> id && !id.empty()) {
            // Hashed so that the machine id itself never leaves the machine.
            auto high = t1ha::t1ha0(id.data(), id.size(), 0x7465737661ull);
            // Seeded with the first hash, so both halves depend on the whole id; at 16 digits each
            // they form a 32-digit identifier. Changing either seed would give every machine a new
            // identity.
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
