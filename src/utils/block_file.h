#pragma once

#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <span>

// One read-only open file whose head and tail blocks are read once and then served from memory.
namespace tesvani::utils {

//! The operating system's error text for an errno value, "<text> (os error <n>)".
Error os_error(int code);

//! An open file with its length, the bytes read at its start and end, and reads at any offset
//! that take those bytes from memory. Used by one thread at a time; not copyable.
class BlockFile {
public:
    //! Opens the path for reading and finds its length by seeking to the end.
    static Result<BlockFile> open(const std::filesystem::path& path);
    ~BlockFile();
    BlockFile(BlockFile&& other) noexcept;
    BlockFile& operator=(BlockFile&&) = delete;
    BlockFile(const BlockFile&) = delete;
    BlockFile& operator=(const BlockFile&) = delete;

    //! The length found when the file was opened.
    std::uint64_t length() const { return length_; }

    //! Reads up to `out.size()` bytes at `offset` from the file itself (short only at its end)
    //! and keeps them as the head block when `offset` is 0, else as the tail block. `out` must
    //! stay valid and unchanged while this object serves reads.
    Result<std::size_t> read_block(std::uint64_t offset, std::span<std::uint8_t> out);
    //! The offset `count` bytes before the file's current end, found by seeking there; fails
    //! with the seek's error (a file shorter than `count` bytes, for one).
    Result<std::uint64_t> offset_from_end(std::uint64_t count) const;

    //! The head block as read (empty before the first `read_block` at offset 0).
    std::span<const std::uint8_t> head() const { return head_; }
    //! Reads up to `out.size()` bytes at `offset`, from the held blocks where they cover the
    //! range, else from the file; fewer only at the end of the file.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    //! The whole file mapped read-only (or the head block when it holds the whole file); the
    //! bytes stay valid until this object is destroyed. Fails for an empty file.
    Result<std::span<const std::uint8_t>> map();

private:
    BlockFile(int fd, std::uint64_t length) : fd_(fd), length_(length) {}

    int fd_ = -1;
    std::uint64_t length_ = 0;
    std::span<const std::uint8_t> head_;
    std::uint64_t tail_offset_ = 0;
    std::span<const std::uint8_t> tail_;
    void* mapped_ = nullptr;
    std::size_t mapped_length_ = 0;
};

}  // namespace tesvani::utils
