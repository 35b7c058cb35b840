#include "utils/log.h"

#include "utils/log_setup.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <system_error>

namespace tesvani::utils::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view OWN_TARGET = "tesvani_lib";
constexpr std::string_view FILE_NAME = "tesvani.log";

// Records from these origins are dropped: the SQL driver, the system-information survey,
// the HTTP tracing layer and the inference-runtime binding are far too chatty.
constexpr std::array<std::string_view, 4> DROPPED_FRAGMENTS = {"sqlitecpp", "sysinfo", "http_trace",
                                                               "onnxruntime"};

class Logger {
public:
    Logger() : sinks_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        sinks_->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        logger_ = std::make_shared<spdlog::logger>("tesvani", sinks_);
        // The level is decided by enabled(); the logger itself passes everything.
        logger_->set_level(spdlog::level::trace);
        logger_->flush_on(spdlog::level::trace);
        logger_->set_pattern("[%Y-%m-%d][%H:%M:%S]%v", spdlog::pattern_time_type::local);
    }

    void add_sink(spdlog::sink_ptr sink) {
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d][%H:%M:%S]%v",
                                                                         spdlog::pattern_time_type::local));
        sinks_->add_sink(std::move(sink));
    }

    spdlog::logger& logger() { return *logger_; }

private:
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks_;
    std::shared_ptr<spdlog::logger> logger_;
};

Logger& LOGGER() {
    static Logger instance;
    return instance;
}

bool is_own(std::string_view target) {
    if (target.substr(0, OWN_TARGET.size()) != OWN_TARGET) return false;
    std::string_view rest = target.substr(OWN_TARGET.size());
    return rest.empty() || rest.substr(0, 2) == "::";
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
    }
    return "INFO";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
    }
    return spdlog::level::info;
}

std::string local_stamp(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%d_%H-%M-%S", &local);
    return text.data();
}

}  // namespace

bool enabled(Level level, std::string_view target) {
    for (auto fragment : DROPPED_FRAGMENTS) {
        if (target.find(fragment) != std::string_view::npos) return false;
    }
    if (is_own(target)) return level != Level::Debug;
    return true;
}

namespace {
// Constant-initialised: records written before main reach no observer.
std::atomic<Observer> OBSERVER{nullptr};
}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
    LOGGER().logger().log(to_spdlog(level), "[{}][{}] {}", level_text(level), target, message);
    if (Observer observer = OBSERVER.load(std::memory_order_acquire)) observer(level, target, message);
}

void set_observer(Observer observer) { OBSERVER.store(observer, std::memory_order_release); }

Result<std::optional<std::string>> rotate(const std::string& dir, std::time_t now) {
    fs::path file = fs::path(dir) / FILE_NAME;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size <= MAX_FILE_BYTES) return std::optional<std::string>{};
    std::string name = fmt::format("tesvani_{}.log", local_stamp(now));
    fs::path target = fs::path(dir) / name;
    if (fs::exists(target, ec)) {
        fs::rename(target, fs::path(target.string() + ".bak"), ec);
        if (ec) return Error(fmt::format("set aside {}: {}", target.string(), ec.message()));
    }
    fs::rename(file, target, ec);
    if (ec) return Error(fmt::format("set aside {}: {}", file.string(), ec.message()));
    return std::optional<std::string>{name};
}

Result<void> install_file(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(fmt::format("create log folder {}: {}", dir, ec.message()));
    auto rotated = rotate(dir, std::time(nullptr));
    if (!rotated) return std::move(rotated).error();
    fs::path file = fs::path(dir) / FILE_NAME;
    try {
        LOGGER().add_sink(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false));
    } catch (const spdlog::spdlog_ex& e) {
        return Error(fmt::format("open log file {}: {}", file.string(), e.what()));
    }
    return ok();
}

}  // namespace tesvani::utils::log
