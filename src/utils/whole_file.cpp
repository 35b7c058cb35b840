#include "utils/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tesvani::utils {
namespace {

Error system_error(int code) { return Error(std::error_code(code, std::generic_category()).message()); }

}  // namespace

Result<std::string> read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    // Read straight into the result, sized one byte past the file so that the read which finds
    // the end needs no growth; a file that grows meanwhile is read on in further steps.
    constexpr std::size_t STEP = 1 << 16;
    struct stat info {};
    const std::size_t expected =
        ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    std::string out(expected + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) out.resize(out.size() + STEP);
        const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return system_error(code);
        }
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(filled);
    return out;
}

}  // namespace tesvani::utils
