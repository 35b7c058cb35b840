#include "server/route/upload_store.h"

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::server::route::upload {
namespace {

namespace fs = std::filesystem;

constexpr int MAX_CLASHES = 1000;

utils::Error errno_error(int err, std::string step) {
    return utils::Error(std::error_code(err, std::generic_category()).message()).context(std::move(step));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Removes the temporary file on every way out.
struct TempGuard {
    const fs::path& path;
    ~TempGuard() { ::unlink(path.c_str()); }
};

// Reads up to buffer.size() bytes at `offset`; -1 on error.
ssize_t read_at(int fd, std::span<char> buffer, off_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Whether `stored` is a regular file (never followed through a link) with the bytes of `content`.
utils::Result<bool> same_bytes(int content, const fs::path& stored) {
    Fd other(::open(stored.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (other.get() < 0) return false;  // a link or something unreadable is not the same file
    struct stat sa {}, sb {};
    if (::fstat(content, &sa) != 0) return errno_error(errno, "stat the uploaded file");
    if (::fstat(other.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    std::array<char, 65536> x{}, y{};
    for (off_t offset = 0;; offset += static_cast<off_t>(x.size())) {
        const ssize_t n = read_at(content, x, offset);
        if (n < 0) return errno_error(errno, "read the uploaded file");
        const ssize_t m = read_at(other.get(), std::span(y.data(), static_cast<std::size_t>(n)), offset);
        if (m != n) return false;
        if (n == 0) return true;
        if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
    }
}

// Gives the file at `from` the extra name `target` unless it is taken; false when taken.
// `follow` is for the /proc name of an unnamed file, which must be followed to the file.
utils::Result<bool> link_new(const fs::path& from, const fs::path& target, bool follow) {
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), follow ? AT_SYMLINK_FOLLOW : 0) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    if (!follow && (err == EPERM || err == EOPNOTSUPP || err == EMLINK)) {
        // No hard links here: a rename that refuses to replace does the same, and the guard's
        // unlink of the temporary name then finds nothing.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
        err = errno;
        if (err == EEXIST) return false;
    }
    return errno_error(err, fmt::format("store {}", target.filename().string()));
}

// Names the complete file `content` (reachable as `from`) in `folder` by the clash rule.
utils::Result<std::string> place(int content, const fs::path& from, bool follow, const fs::path& folder,
                                 std::string_view hash, const std::optional<std::string>& extension) {
    const std::string suffix = extension ? "." + *extension : std::string();
    for (int clash = 0; clash <= MAX_CLASHES; ++clash) {
        auto name = clash == 0 ? fmt::format("{}{}", hash, suffix) : fmt::format("{}_{}{}", hash, clash, suffix);
        const auto target = folder / name;
        auto linked = link_new(from, target, follow);
        if (!linked) return std::move(linked).error();
        if (*linked) {
            // The name must survive a crash once the client has been told it.
            Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir.get() >= 0) ::fsync(dir.get());
            return name;
        }
        auto same = same_bytes(content, target);
        if (!same) return std::move(same).error();
        if (*same) return name;
    }
    return utils::Error(fmt::format("too many different files with the hash {}", hash));
}

utils::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error(errno, "write the uploaded file");
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return errno_error(errno, "flush the uploaded file");
    return utils::ok();
}

}  // namespace

utils::Result<std::string> place_file(const fs::path& temp, const fs::path& folder, std::string_view hash,
                                      const std::optional<std::string>& extension) {
    TempGuard guard{temp};
    Fd content(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    if (content.get() < 0) return errno_error(errno, "open the uploaded file");
    return place(content.get(), temp, false, folder, hash, extension);
}

utils::Result<std::string> place_bytes(std::span<const std::uint8_t> bytes, const fs::path& folder,
                                       std::string_view hash, const std::optional<std::string>& extension) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return utils::Error(ec.message()).context(fmt::format("create {}", folder.string()));
    // An unnamed file first: a crash before it is complete and linked leaves nothing behind.
    Fd unnamed(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (unnamed.get() >= 0) {
        if (auto r = write_all(unnamed.get(), bytes); !r) return std::move(r).error();
        const fs::path self = fmt::format("/proc/self/fd/{}", unnamed.get());
        return place(unnamed.get(), self, true, folder, hash, extension);
    }
    // Not mkstemp: its file is private, and a stored upload is readable like any new file.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    fs::path temp;
    int raw = -1;
    while (raw < 0) {
        temp = folder / fmt::format(".upload-{:016x}", generator());
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (raw < 0 && errno != EEXIST) return errno_error(errno, "create a temporary file");
    }
    {
        Fd fd(raw);
        if (auto r = write_all(fd.get(), bytes); !r) {
            ::unlink(temp.c_str());
            return std::move(r).error();
        }
    }
    return place_file(temp, folder, hash, extension);
}

}  // namespace tesvani::server::route::upload
