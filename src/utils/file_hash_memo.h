#pragma once

#include "utils/error.h"
#include "utils/hash.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tesvani::utils {

//! Remembers the quick file hash of files that have not changed, so that an unchanged file is not
//! read again. A file counts as unchanged while its path, device, inode, size, modification time
//! and change time (both to the nanosecond) all stay the same. Thread-safe.
class FileHashMemo {
public:
    //! The file system's notion of now; file times are compared against it.
    using Clock = std::chrono::system_clock::time_point (*)();

    //! A file whose change time is less than this before now is hashed but not remembered: a
    //! second write within the same clock tick would leave every remembered field as it was.
    static constexpr std::chrono::seconds SETTLE_TIME{2};

    //! Files are spread over this many independently locked parts, so that threads asking for
    //! different files rarely wait for each other.
    static constexpr std::size_t SHARDS = 16;

    //! A memo of at most `capacity` files, rounded up to a multiple of SHARDS; within each part
    //! the least recently asked file goes first.
    explicit FileHashMemo(std::size_t capacity, Clock now = &std::chrono::system_clock::now);
    FileHashMemo(const FileHashMemo&) = delete;
    FileHashMemo& operator=(const FileHashMemo&) = delete;

    //! `hash::quick_file_hash(path)`, read from the file only when the file is not remembered
    //! unchanged. Blocks on file reads; fails as quick_file_hash does.
    Result<hash::QuickFileHash> hash(const std::filesystem::path& path);

    //! How many files are remembered now.
    std::size_t size() const;

private:
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Entry {
        std::string path;
        Identity identity;
        hash::QuickFileHash hash;
    };
    struct Shard {
        // Guards entries (most recently asked first) and index, whose keys view the entries' paths.
        mutable std::mutex mutex;
        std::list<Entry> entries;
        std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
    };

    Shard& shard_of(std::string_view path);
    void remember(Shard& shard, std::string_view path, const Identity& identity,
                  const hash::QuickFileHash& hash);

    const std::size_t shard_capacity_;
    const Clock now_;
    std::array<Shard, SHARDS> shards_;
};

}  // namespace tesvani::utils
