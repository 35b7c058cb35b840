#include "utils/file_hash_memo.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

namespace tesvani::utils {
namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileHashMemo::FileHashMemo(std::size_t capacity, Clock now)
    : shard_capacity_(std::max<std::size_t>((capacity + SHARDS - 1) / SHARDS, 1)), now_(now) {}

FileHashMemo::Shard& FileHashMemo::shard_of(std::string_view path) {
    return shards_[std::hash<std::string_view>{}(path) % SHARDS];
}

Result<hash::QuickFileHash> FileHashMemo::hash(const std::filesystem::path& path) {
    const std::string& text = path.native();
    struct stat info {};
    // A file that cannot be looked at fails inside the hash with its own message.
    if (::stat(text.c_str(), &info) != 0) return hash::quick_file_hash(path);
    const Identity identity{static_cast<std::uint64_t>(info.st_dev),
                            static_cast<std::uint64_t>(info.st_ino),
                            static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim),
                            nanoseconds(info.st_ctim)};
    auto& shard = shard_of(text);
    {
        // Allocated before locking: the copy under the lock then only moves bytes.
        hash::QuickFileHash known;
        known.reserve(16);
        std::lock_guard lock(shard.mutex);
        if (auto found = shard.index.find(text); found != shard.index.end()) {
            if (found->second->identity == identity) {
                shard.entries.splice(shard.entries.begin(), shard.entries, found->second);
                known = found->second->hash;
                return Result<hash::QuickFileHash>(std::move(known));
            }
        }
    }

    auto hashed = hash::quick_file_hash(path);
    if (!hashed) return hashed;
    // The times were taken before the read: a file that changes after them gets a later change
    // time (once settled, later than any tick it could share), so this identity never matches it.
    const auto last_change = std::max(identity.modified_ns, identity.changed_ns);
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
    const auto settle = std::chrono::duration_cast<std::chrono::nanoseconds>(SETTLE_TIME).count();
    if (last_change <= now - settle) remember(shard, text, identity, *hashed);
    return hashed;
}

void FileHashMemo::remember(Shard& shard, std::string_view path, const Identity& identity,
                            const hash::QuickFileHash& hash) {
    Entry entry{std::string(path), identity, hash};
    std::lock_guard lock(shard.mutex);
    if (auto found = shard.index.find(path); found != shard.index.end()) {
        found->second->identity = identity;
        found->second->hash = hash;
        shard.entries.splice(shard.entries.begin(), shard.entries, found->second);
        return;
    }
    if (shard.entries.size() >= shard_capacity_) {
        shard.index.erase(shard.entries.back().path);
        shard.entries.pop_back();
    }
    shard.entries.push_front(std::move(entry));
    shard.index.emplace(shard.entries.front().path, shard.entries.begin());
}

std::size_t FileHashMemo::size() const {
    std::size_t total = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        total += shard.entries.size();
    }
    return total;
}

}  // namespace tesvani::utils
