/*
 * Serves file reads from two blocks held in caller-owned buffers and falls back to the descriptor
 * for the rest. The caller opens the file, then fills the blocks through read_block; later read_at
 * calls try the head, then the tail, then the file. A mapping of the whole file is made only on
 * request and is kept for later calls. The length taken at opening decides whether a block reaches
 * the end.
 */
#include "utils/block_file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace tesvani::utils {
namespace {

// Reads until `out` is full or the file ends; interrupted reads are retried.
Result<std::size_t> pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Positional reads ignore the file offset, so the seeks elsewhere in this class cannot
        // disturb them.
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Copies the part of [offset, offset + out.size()) that a held block covers; a block that
// reaches the end of the file also answers for the bytes past it (there are none).
std::optional<std::size_t> from_block(std::span<const std::uint8_t> block, std::uint64_t block_offset,
                                      bool reaches_end, std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset < block_offset) return std::nullopt;
    const std::uint64_t block_end = block_offset + block.size();
    // If a 100-byte block holds the whole file, a request for 20 bytes at 90 gets 10. If the file
    // goes on, the same request is declined, so the caller never takes a short answer for the end
    // of the file.
    if (offset + out.size() > block_end && !(reaches_end && offset <= block_end)) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), block_end - offset));
    if (n > 0) std::memcpy(out.data(), block.data() + (offset - block_offset), n);
    return n;
}

}  // namespace

Error os_error(int code) { return Error(fmt::format("{} (os error {})", std::strerror(code), code)); }

Result<BlockFile> BlockFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        // Saved first because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        return os_error(code);
    }
    return BlockFile(fd, static_cast<std::uint64_t>(end));
}

BlockFile::~BlockFile() {
    if (mapped_) ::munmap(mapped_, mapped_length_);
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with no descriptor and no mapping, so its destructor releases nothing. The
// block spans are merely copied, as their bytes belong to the caller's buffers.
BlockFile::BlockFile(BlockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      length_(other.length_),
      head_(other.head_),
      tail_offset_(other.tail_offset_),
      tail_(other.tail_),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_length_(other.mapped_length_) {}

Result<std::size_t> BlockFile::read_block(std::uint64_t offset, std::span<std::uint8_t> out) {
    auto n = pread_full(fd_, offset, out);
    if (!n) return n;
    if (offset == 0) {
        head_ = out.first(*n);
    } else {
        // Only one tail is held; another read at a non-zero offset replaces it.
        tail_offset_ = offset;
        tail_ = out.first(*n);
    }
    return n;
}

Result<std::uint64_t> BlockFile::offset_from_end(std::uint64_t count) const {
    const off_t at = ::lseek(fd_, -static_cast<off_t>(count), SEEK_END);
    if (at < 0) return os_error(errno);
    return static_cast<std::uint64_t>(at);
}

Result<std::size_t> BlockFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (out.empty()) return std::size_t{0};
    if (auto n = from_block(head_, 0, head_.size() >= length_, offset, out)) return *n;
    if (!tail_.empty()) {
        if (auto n = from_block(tail_, tail_offset_, tail_offset_ + tail_.size() >= length_, offset, out)) return *n;
    }
    return pread_full(fd_, offset, out);
}

Result<std::span<const std::uint8_t>> BlockFile::map() {
    // These bytes live in the buffer passed to read_block, so that buffer must outlive their use.
    if (head_.size() == length_ && length_ > 0) return head_;
    if (!mapped_) {
        // Mapping zero bytes would fail with this same error.
        if (length_ == 0) return os_error(EINVAL);
        void* at = ::mmap(nullptr, static_cast<std::size_t>(length_), PROT_READ, MAP_SHARED, fd_, 0);
        if (at == MAP_FAILED) return os_error(errno);
        mapped_ = at;
        mapped_length_ = static_cast<std::size_t>(length_);
    }
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapped_), mapped_length_);
}

}  // namespace tesvani::utils
