/*
 * Supplies the login name, password, hashing key and signing secrets, and writes private files.
 * The name, password and hashing key come from the environment or a default at each call. The
 * token secret is loaded once into a locked cell: from the environment, else from the file in the
 * data folder, else from fresh random bytes that last as long as the process. The window key is
 * made once and is not stored.
 */
#include "server/auth/settings.h"

#include "server/auth/private_file.h"

#include "utils/dir.h"
#include "utils/env.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::server::auth::settings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::auth::settings";

// Returns exactly `count` bytes or an error. getrandom may deliver fewer than asked or be
// interrupted by a signal, so the loop goes on from `filled` until the buffer is full.
utils::Result<std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        auto n = ::getrandom(out.data() + filled, count - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return utils::Error(fmt::format("getrandom: {}", std::strerror(errno)));
        filled += static_cast<std::size_t>(n);
    }
    return out;
}

std::optional<std::string> read_secret(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    // One byte more than a valid secret, so that a file that is too long shows itself: 40 bytes on
    // disk fill all 33 here and fail the size check, while a file of 32 stops at end of file with
    // filled = 32.
    std::string out(TOKEN_SECRET_BYTES + 1, '\0');
    std::size_t filled = 0;
    while (filled < out.size()) {
        auto n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (filled != TOKEN_SECRET_BYTES) return std::nullopt;
    out.resize(filled);
    return out;
}

}  // namespace

// Written to a private temporary file and renamed over the old one, so that no reader ever sees
// a part of it and it is never readable by others.
utils::Result<void> write_private(const fs::path& file, std::string_view secret) {
    // The temporary file sits beside the target, because rename replaces a file in one step only
    // within one file system. A leftover from an interrupted run is unlinked first, else O_EXCL
    // would refuse to create the file.
    auto temporary = file;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return utils::Error(fmt::format("create {}: {}", temporary.string(), std::strerror(errno)));
    // The mode given to open is narrowed by the umask; fchmod sets exactly 0600 whatever the umask
    // is.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::string_view rest = secret;
    while (ok && !rest.empty()) {
        auto n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    // Taken before close, which may overwrite errno. When the rename is what fails, its errno
    // replaces this one, again before unlink can change it.
    int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
        if (ok) saved = errno;
        ::unlink(temporary.c_str());
        return utils::Error(fmt::format("write {}: {}", file.string(), std::strerror(saved)));
    }
    return utils::ok();
}

namespace {

// The token secret of this process; guards `secret_`.
class SecretCell {
public:
    // The lock is held through load(), so threads that ask first at the same moment get one secret
    // rather than several random ones. The result is a copy and stays valid after reset().
    std::string get() {
        std::scoped_lock lock(mutex_);
        if (!secret_) secret_ = load();
        return *secret_;
    }
    void reset() {
        std::scoped_lock lock(mutex_);
        secret_.reset();
    }

private:
    static std::string load() {
        if (auto configured = utils::env::get(TOKEN_SECRET_VARIABLE)) return *configured;
        auto own = installation_secret(utils::dir::data());
        if (own) return std::move(*own);
        utils::log::warn(LOG_TARGET,
                         "the token secret cannot be stored ({}); tokens are valid until the "
                         "program ends",
                         own.error().describe());
        // Kept in the cell only: after a restart or a reset the next secret differs, and tokens
        // signed with this one no longer verify.
        auto fresh = random_bytes(TOKEN_SECRET_BYTES);
        if (fresh) return std::move(*fresh);
        // Without random bytes no secret of ours can be made: tokens then match nothing.
        utils::log::error(LOG_TARGET, "no token secret: {}", fresh.error().describe());
        return std::string();
    }

    std::mutex mutex_;
    std::optional<std::string> secret_;
};

SecretCell& token_secret_cell() {
    static SecretCell CELL;
    return CELL;
}

}  // namespace

std::string username() { return utils::env::get_or(USERNAME_VARIABLE, DEFAULT_USERNAME); }

std::string password() { return utils::env::get_or(PASSWORD_VARIABLE, DEFAULT_PASSWORD); }

bool login_enforced() {
    return utils::env::get(USERNAME_VARIABLE).has_value() &&
           utils::env::get(PASSWORD_VARIABLE).has_value();
}

std::string hashing_key() { return utils::env::get_or(HASHING_KEY_VARIABLE, DEFAULT_HASHING_KEY); }

// Hands out a new secret only once it is on disk; if the write fails the caller gets the error,
// and load() then falls back to a secret of the process.
utils::Result<std::string> installation_secret(const fs::path& folder) {
    const auto file = folder / TOKEN_SECRET_FILE;
    if (auto stored = read_secret(file)) {
        // A copy or restore may have widened its mode; it stays the user's alone.
        ::chmod(file.c_str(), 0600);
        return std::move(*stored);
    }
    auto fresh = random_bytes(TOKEN_SECRET_BYTES);
    if (!fresh) return std::move(fresh).error();
    // The error is not looked at here: if the folder is still missing, write_private fails to
    // create its file and reports that.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (auto written = write_private(file, *fresh); !written) return std::move(written).error();
    return std::move(*fresh);
}

std::string token_secret() { return token_secret_cell().get(); }

void reset_token_secret() { token_secret_cell().reset(); }

const std::string& window_key() {
    // Hexadecimal, so that it travels in a query unescaped. With no random bytes at all the key
    // stays empty, and an empty key never passes the gate.
    static const std::string KEY = [] {
        auto bytes = random_bytes(32);
        std::string out;
        if (!bytes) return out;
        // 32 bytes become 64 characters. Through unsigned char a byte such as 0xff is formatted as
        // 255, "ff", not as a negative number.
        for (unsigned char c : *bytes) out += fmt::format("{:02x}", c);
        return out;
    }();
    return KEY;
}

}  // namespace tesvani::server::auth::settings
