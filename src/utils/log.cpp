#include "utils/log.h"

#include "utils/log_setup.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace tesvani::utils::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view OWN_TARGET = "tesvani_lib";
constexpr std::string_view FILE_NAME = "tesvani.log";

// Records from these origins are dropped: the SQL driver, the system-information survey,
// the HTTP tracing layer and the inference-runtime binding are far too chatty.
constexpr std::array<std::string_view, 4> DROPPED_FRAGMENTS = {"sqlitecpp", "sysinfo", "http_trace",
                                                               "onnxruntime"};

// The log is the user's alone from its first line: the file is made 0600 before the sink
// opens it (the sink would make it by the umask). One that exists keeps its mode.
void create_private_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

// The file output. Past its size the file is set aside and a new one begun, so that a long run
// (a soak of failing requests wrote 110 MB in ten minutes) keeps the logs within bounds.
class RotatingFile final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFile(std::string dir, std::uintmax_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {
        create_private_file(file_name());
        file_.open(file_name());
        size_ = file_.size();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        file_.write(formatted);
        size_ += formatted.size();
        if (size_ > max_bytes_) roll();
    }
    void flush_() override { file_.flush(); }

private:
    spdlog::filename_t file_name() const { return (fs::path(dir_) / FILE_NAME).string(); }

    void roll() {
        file_.close();
        const auto rotated = set_aside(dir_, std::time(nullptr));
        (void)remove_old_files(dir_);
        create_private_file(file_name());
        file_.open(file_name());
        // Not set aside (the rename failed): counted anew rather than tried again on every line.
        size_ = rotated && rotated->has_value() ? file_.size() : 0;
    }

    std::string dir_;
    std::uintmax_t max_bytes_;
    spdlog::details::file_helper file_;
    std::uintmax_t size_ = 0;
};

class Logger {
public:
    Logger() : sinks_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        stdout_ = out;
        sinks_->add_sink(std::move(out));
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

    void remove_files() { sinks_->set_sinks({stdout_}); }

private:
    spdlog::sink_ptr stdout_;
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
    // The observer first: a crash at once after a line shows must still find it there.
    if (Observer observer = OBSERVER.load(std::memory_order_acquire)) observer(level, target, message);
    LOGGER().logger().log(to_spdlog(level), "[{}][{}] {}", level_text(level), target, message);
}

void set_observer(Observer observer) { OBSERVER.store(observer, std::memory_order_release); }

Result<std::optional<std::string>> rotate(const std::string& dir, std::time_t now) {
    std::error_code ec;
    auto size = fs::file_size(fs::path(dir) / FILE_NAME, ec);
    if (ec || size <= MAX_FILE_BYTES) return std::optional<std::string>{};
    return set_aside(dir, now);
}

Result<std::optional<std::string>> set_aside(const std::string& dir, std::time_t now) {
    fs::path file = fs::path(dir) / FILE_NAME;
    std::error_code ec;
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

std::size_t remove_old_files(const std::string& dir) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("tesvani_") || !(name.ends_with(".log") || name.ends_with(".log.bak"))) continue;
        std::error_code time_ec;
        const auto time = fs::last_write_time(entry.path(), time_ec);
        if (!time_ec) files.emplace_back(time, entry.path());
    }
    if (files.size() <= KEPT_FILES) return 0;
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::size_t removed = 0;
    for (std::size_t i = KEPT_FILES; i < files.size(); ++i) {
        std::error_code ignored;
        removed += fs::remove(files[i].second, ignored) ? 1 : 0;
    }
    return removed;
}

Result<void> install_file(const std::string& dir, std::uintmax_t max_bytes) {
    std::error_code ec;
    // The folder is made 0700, as every later start leaves it.
    if (const fs::path folder(dir); folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
        return Error(fmt::format("create log folder {}: {}", dir, ec ? ec.message() : std::strerror(errno)));
    }
    auto rotated = rotate(dir, std::time(nullptr));
    if (!rotated) return std::move(rotated).error();
    (void)remove_old_files(dir);
    fs::path file = fs::path(dir) / FILE_NAME;
    try {
        LOGGER().add_sink(std::make_shared<RotatingFile>(dir, max_bytes));
    } catch (const spdlog::spdlog_ex& e) {
        return Error(fmt::format("open log file {}: {}", file.string(), e.what()));
    }
    return ok();
}

void remove_file_outputs() { LOGGER().remove_files(); }

}  // namespace tesvani::utils::log
