/*
 * Holds a request body in a file without a name and gives read access to it through a memory
 * mapping. The order is create, write through the descriptor, map, then read the bytes. The object
 * owns both descriptor and mapping; moving hands them over, and reset releases them.
 */
#include "server/body_file.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::server {

utils::Result<BodyFile> BodyFile::create(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // File systems without unnamed files: a named one, unlinked at once.
        auto pattern = (folder / ".body-XXXXXX").string();
        // mkostemp replaces the X's in `pattern` itself, so the unlink below uses the name really
        // created. The open descriptor keeps the file alive without it.
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(pattern.c_str());
    }
    if (fd < 0) {
        return utils::Error(fmt::format("create a temporary body file in {}: {}", folder.string(),
                                        std::strerror(errno)));
    }
    return BodyFile(fd);
}

// The source is left with -1 and a null mapping, so its destructor releases nothing.
BodyFile::BodyFile(BodyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

BodyFile& BodyFile::operator=(BodyFile&& other) noexcept {
    if (this != &other) {
        // Releases what this object held before; without the self check above, a self-move would
        // close its own file.
        reset();
        fd_ = std::exchange(other.fd_, -1);
        mapped_ = std::exchange(other.mapped_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

BodyFile::~BodyFile() { reset(); }

void BodyFile::reset() {
    if (mapped_ != nullptr) ::munmap(mapped_, size_);
    if (fd_ >= 0) ::close(fd_);
    mapped_ = nullptr;
    fd_ = -1;
    size_ = 0;
}

utils::Result<void> BodyFile::map() {
    if (mapped_ != nullptr) return utils::ok();
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return utils::Error(std::strerror(errno));
    // mmap rejects a length of 0, so an empty body stays unmapped and bytes() returns an empty
    // view.
    if (status.st_size == 0) return utils::ok();
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) return utils::Error(fmt::format("map the body file: {}", std::strerror(errno)));
    mapped_ = mapped;
    // The size is fixed here and a second map() returns early, so bytes written to the end of the
    // file later do not show in bytes().
    size_ = static_cast<std::uint64_t>(status.st_size);
    return utils::ok();
}

std::string_view BodyFile::bytes() const {
    if (mapped_ == nullptr) return {};
    return {static_cast<const char*>(mapped_), static_cast<std::size_t>(size_)};
}

}  // namespace tesvani::server
