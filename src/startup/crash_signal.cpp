/*
 * Writes one report file when the process dies from a fatal signal or an uncaught exception.
 * `install` fills static storage and hooks the signals and the terminate handler, while `set_user`
 * and `add_breadcrumb` update that storage under a mutex. `on_fatal` calls `write_report`, which
 * reads the storage without the lock, writes a ".part" file and renames it to ".crash".
 * `on_terminate` only stores the exception's text and leaves the writing to the SIGABRT that
 * follows.
 */
#include "startup/crash_signal.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>

namespace tesvani::startup::crash_signal {
namespace {

// `Fixed::previous` is indexed like this list, so a signal's old action is found at the same
// position.
constexpr int SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t PATH_BYTES = 1024;
constexpr std::size_t TEXT_BYTES = 256;
constexpr std::size_t ERROR_BYTES = 1024;
constexpr std::size_t CRUMBS = 100;
constexpr std::size_t CRUMB_BYTES = 240;
// A deeper stack loses its outermost callers, since the walk starts at the innermost frame.
constexpr int MAX_FRAMES = 64;

// What the handler writes, filled by ordinary code beforehand, in static storage: the handler
// may neither allocate nor lock. A text being rewritten while the process dies may come out
// torn; the sender treats every field as untrusted text.
struct Fixed {
    char queue_dir[PATH_BYTES];
    char release[TEXT_BYTES];
    char exe[PATH_BYTES];
    std::uintptr_t base;
    // Written under TEXT_MUTEX by ordinary threads; read without it by the handler.
    char user[TEXT_BYTES];
    char error[ERROR_BYTES];
    char crumbs[CRUMBS][CRUMB_BYTES];
    // Counts all crumbs added, not those held; modulo CRUMBS it gives the next slot of the ring.
    std::uint64_t crumb_count;
    struct sigaction previous[std::size(SIGNALS)];
    std::terminate_handler previous_terminate;
};

// Static storage starts zeroed, so a user or error never set reads as empty and its line is left
// out.
Fixed FIXED;
// Serialises the ordinary threads only. The signal handler must not take it, because the
// interrupted thread may be holding it.
std::mutex TEXT_MUTEX;
std::atomic<bool> INSTALLED{false};
// Set by the first report, so that a second crashing thread, or the abort after a fault, does not
// write another.
std::atomic<bool> WRITTEN{false};

// One line of text: line breaks become spaces, so that a field cannot start another.
void copy_line(char* to, std::size_t room, std::string_view from) {
    // One byte is kept for the terminator and longer text is cut: with room for 4, "ab", a line
    // break and "cd" become "ab ". `room` must be at least 1.
    std::size_t n = std::min(room - 1, from.size());
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i] == '\n' || from[i] == '\r' ? ' ' : from[i];
    to[n] = '\0';
}

// Writes the decimal digits of `v` to `to` (room for 20); returns how many.
std::size_t decimal(char* to, std::uint64_t v) {
    char digits[20];
    std::size_t at = sizeof digits;
    // Digits come out lowest first, so the scratch buffer is filled from its end. The loop runs
    // once even for 0, which gives "0"; the largest 64-bit value needs all 20 places.
    do {
        digits[--at] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    std::memcpy(to, digits + at, sizeof digits - at);
    return sizeof digits - at;
}

// A buffered writer of plain system calls.
class Out {
public:
    // The descriptor stays the caller's: it must be closed only after this object is destroyed,
    // since the destructor writes what is still buffered.
    explicit Out(int fd) : fd_(fd) {}
    ~Out() { flush(); }
    void text(const char* s) { bytes(s, std::strlen(s)); }
    void bytes(const char* s, std::size_t n) {
        while (n > 0) {
            if (used_ == sizeof buffer_) flush();
            // Text larger than the free space is split: with 4000 bytes used, 240 more go in as
            // 96, a flush, then 144.
            const std::size_t k = std::min(n, sizeof buffer_ - used_);
            std::memcpy(buffer_ + used_, s, k);
            used_ += k;
            s += k;
            n -= k;
        }
    }
    void number(std::uint64_t v) {
        char digits[20];
        bytes(digits, decimal(digits, v));
    }
    void hex(std::uint64_t v) {
        // Room for 16 digits and "0x"; zero gives "0x0".
        char digits[18];
        std::size_t at = sizeof digits;
        do {
            digits[--at] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v != 0);
        digits[--at] = 'x';
        digits[--at] = '0';
        bytes(digits + at, sizeof digits - at);
    }
    void line(const char* key, const char* value) {
        text(key);
        text(" ");
        text(value);
        text("\n");
    }
    void flush() {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
            // A write may be interrupted or take only part of the data, so the loop goes on from
            // `done`. Another error gives up on the buffered bytes instead of looping in a dying
            // process.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }

private:
    int fd_;
    char buffer_[4096];
    std::size_t used_ = 0;
};

// "<queue>/<seconds>-<pid><suffix>" into `to`; false when it does not fit.
bool report_path(char* to, std::size_t room, std::uint64_t seconds, std::uint64_t pid, const char* suffix) {
    // Two numbers of up to 20 digits, the dash and the terminator need 42 bytes.
    char digits[48];
    std::size_t n = decimal(digits, seconds);
    digits[n++] = '-';
    n += decimal(digits + n, pid);
    digits[n] = '\0';
    const std::size_t dir = std::strlen(FIXED.queue_dir);
    // Counts the slash and the terminator too: "/q", "1700000000-42" and ".crash" need 2 + 1 + 13
    // + 6 + 1 = 23 bytes.
    if (dir + 1 + n + std::strlen(suffix) + 1 > room) return false;
    std::memcpy(to, FIXED.queue_dir, dir);
    to[dir] = '/';
    std::memcpy(to + dir + 1, digits, n);
    std::strcpy(to + dir + 1 + n, suffix);
    return true;
}

void on_fatal(int signal, siginfo_t* info, void*) {
    const int saved = errno;
    write_report(signal);
    // The old action must be back before this handler returns, or the repeated fault would enter
    // it again without end. Only the signal at hand is restored.
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
        if (SIGNALS[i] == signal) ::sigaction(signal, &FIXED.previous[i], nullptr);
    }
    errno = saved;
    // A fault comes back when the instruction runs again, now to the handler found before
    // (a sanitizer's, or the default core dump); a sent signal has to be sent again.
    if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

void on_terminate() {
    // This runs as ordinary code, not in a signal handler, so it may allocate. An exception saying
    // "disk full" gives "uncaught exception: disk full"; one not derived from std::exception
    // leaves the plain text, which still marks the report as an exception.
    std::string text = "uncaught exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text += ": ";
            text += e.what();
        } catch (...) {
        }
    }
    {
        // Only tries the lock, as waiting could hang the dying process; the text is copied either
        // way.
        std::unique_lock lock(TEXT_MUTEX, std::try_to_lock);
        copy_line(FIXED.error, sizeof FIXED.error, text);
    }
    // The handler found before prints and aborts; the abort writes the report.
    if (FIXED.previous_terminate != nullptr) FIXED.previous_terminate();
    std::abort();
}

// The main program is visited first, and a non-zero return ends the walk there, so the base is the
// executable's and not a library's.
int first_object(dl_phdr_info* info, std::size_t, void*) {
    FIXED.base = static_cast<std::uintptr_t>(info->dlpi_addr);
    return 1;
}

}  // namespace

bool install(std::string_view queue_dir, std::string_view release) {
    // The 64 spare bytes cover the slash, the file name, the longest suffix and the terminator, at
    // most 49 together, so `report_path` fits later.
    if (INSTALLED.load() || queue_dir.size() + 64 >= PATH_BYTES) return false;
    copy_line(FIXED.queue_dir, sizeof FIXED.queue_dir, queue_dir);
    copy_line(FIXED.release, sizeof FIXED.release, release);
    const ssize_t n = ::readlink("/proc/self/exe", FIXED.exe, sizeof FIXED.exe - 1);
    // `readlink` writes no terminator and returns -1 on failure, which leaves an empty path.
    FIXED.exe[n > 0 ? n : 0] = '\0';
    ::dl_iterate_phdr(first_object, nullptr);
    // The first backtrace loads the unwinder, which a dying process must not have to do.
    void* warm[4];
    (void)::backtrace(warm, 4);
    WRITTEN.store(false);
    struct sigaction action {};
    action.sa_sigaction = on_fatal;
    // SA_ONSTACK lets the handler run after a stack overflow, on threads that have set up an
    // alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) ::sigaction(SIGNALS[i], &action, &FIXED.previous[i]);
    FIXED.previous_terminate = std::set_terminate(on_terminate);
    // Set last, when texts and old handlers are stored. A signal arriving earlier is passed on
    // without a report.
    INSTALLED.store(true);
    return true;
}

void uninstall() {
    // The exchange makes a second call do nothing, so stale handlers are not put back over newer
    // ones.
    if (!INSTALLED.exchange(false)) return;
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) ::sigaction(SIGNALS[i], &FIXED.previous[i], nullptr);
    std::set_terminate(FIXED.previous_terminate);
}

void set_user(std::string_view name) {
    std::lock_guard lock(TEXT_MUTEX);
    copy_line(FIXED.user, sizeof FIXED.user, name);
}

void add_breadcrumb(std::string_view text) {
    std::lock_guard lock(TEXT_MUTEX);
    copy_line(FIXED.crumbs[FIXED.crumb_count % CRUMBS], CRUMB_BYTES, text);
    ++FIXED.crumb_count;
}

void write_report(int signal) noexcept {
    // INSTALLED is tested first, so a call before `install` does not use up the one report.
    if (!INSTALLED.load() || WRITTEN.exchange(true)) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
    const auto pid = static_cast<std::uint64_t>(::getpid());
    char partial[PATH_BYTES];
    char done[PATH_BYTES];
    if (!report_path(partial, sizeof partial, seconds, pid, ".part") ||
        !report_path(done, sizeof done, seconds, pid, ".crash")) {
        return;
    }
    // The file holds user data, so only its owner may read it. Writing under the partial name and
    // renaming at the end keeps the sender from taking an unfinished file for a report.
    const int fd = ::open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    {
        // The inner block ends the writer's life, and so flushes it, before the file is synced,
        // closed and renamed.
        Out out(fd);
        out.text(REPORT_MAGIC.data());
        out.text("\nsignal ");
        out.number(static_cast<std::uint64_t>(signal));
        out.text("\ntime ");
        out.number(seconds);
        out.text("\n");
        out.line("release", FIXED.release);
        if (FIXED.user[0] != '\0') out.line("user", FIXED.user);
        if (FIXED.error[0] != '\0') out.line("error", FIXED.error);
        out.line("exe", FIXED.exe);
        out.text("base ");
        out.hex(FIXED.base);
        out.text("\n");
        void* frames[MAX_FRAMES];
        const int depth = ::backtrace(frames, MAX_FRAMES);
        for (int i = 0; i < depth; ++i) {
            out.text("frame ");
            out.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
            out.text("\n");
        }
        const std::uint64_t count = FIXED.crumb_count;
        // After 250 crumbs the ring holds numbers 150 to 249; starting at 150, slot 50, writes
        // them oldest first.
        const std::uint64_t first = count > CRUMBS ? count - CRUMBS : 0;
        for (std::uint64_t i = first; i < count; ++i) {
            const char* crumb = FIXED.crumbs[i % CRUMBS];
            out.text("crumb ");
            // The bound holds even if a torn crumb has lost its terminator.
            out.bytes(crumb, ::strnlen(crumb, CRUMB_BYTES));
            out.text("\n");
        }
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(partial, done);
}

}  // namespace tesvani::startup::crash_signal
