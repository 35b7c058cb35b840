/*
 * Keeps one process-wide descriptor on a lock file; the lock lasts while that descriptor stays
 * open. The free functions forward to a single InstanceLock, whose take must succeed before
 * note_address has any effect, and release closes the descriptor. The file's text only tells
 * others who holds the lock, so text left by an ended process blocks nobody.
 */
#include "utils/instance_lock.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tesvani::utils::instance_lock {
namespace {

// Stops once 4096 bytes are gathered. A read error counts as the end, so the text may be empty.
std::string text_of(int fd) {
    std::string out;
    char buffer[256];
    off_t at = 0;
    while (out.size() < 4096) {
        const auto n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

// Written over the old text first, then cut to length: a reader never finds the file empty.
void write_text(int fd, const std::string& text) {
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
    (void)!::ftruncate(fd, static_cast<off_t>(text.size()));
}

class InstanceLock {
public:
    Result<std::optional<Holder>> take(const std::filesystem::path& folder) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const auto path = folder / FILE_NAME;
        // Close-on-exec: a program this one starts must not keep the library locked after it.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // flock needs no write access, so a file that can only be read still gets locked;
        // write_text then fails quietly.
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Error(fmt::format("lock the library {}: {}", path.string(), std::strerror(errno)));
        // The lock belongs to this open file, so a second take of the same folder without release
        // reports this very process as holder.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first, because close may change errno.
            const int cause = errno;
            if (cause != EWOULDBLOCK) {
                ::close(fd);
                return Error(fmt::format("lock the library {}: {}", path.string(), std::strerror(cause)));
            }
            const auto text = text_of(fd);
            ::close(fd);
            Holder holder;
            // The first line is the pid, the rest the address: "123\n" gives pid 123 and an empty
            // address.
            const auto line = text.find('\n');
            holder.pid = text.substr(0, line);
            if (line != std::string::npos) {
                holder.address = text.substr(line + 1);
                while (!holder.address.empty() && holder.address.back() == '\n') holder.address.pop_back();
            }
            return std::optional<Holder>(std::move(holder));
        }
        std::lock_guard hold(mutex_);
        // Closing the descriptor of a folder taken earlier gives that lock up.
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        pid_ = std::to_string(::getpid());
        write_text(fd_, pid_ + "\n");
        return std::optional<Holder>();
    }

    void note_address(std::string_view address) {
        std::lock_guard hold(mutex_);
        if (fd_ >= 0) write_text(fd_, fmt::format("{}\n{}\n", pid_, address));
    }

    void release() {
        std::lock_guard hold(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Guards fd_ and pid_.
    std::mutex mutex_;
    // Negative while no lock is held.
    int fd_ = -1;
    std::string pid_;
};

InstanceLock& INSTANCE_LOCK() {
    static InstanceLock cell;
    return cell;
}

}  // namespace

Result<std::optional<Holder>> take(const std::filesystem::path& folder) { return INSTANCE_LOCK().take(folder); }

void note_address(std::string_view address) { INSTANCE_LOCK().note_address(address); }

void release() { INSTANCE_LOCK().release(); }

}  // namespace tesvani::utils::instance_lock
