#pragma once

#include "database/connection.h"
#include "database/value.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database {

//! Results of reads by statement text and bound values, each kept for the read-only connection
//! that made it for as long as nothing is committed to the database. Safe to use from several
//! threads.
template <typename T>
class ReadCache {
public:
    using Kept = std::shared_ptr<const T>;

    //! `capacity` bounds the results kept; the one unused longest goes when a new one needs room.
    explicit ReadCache(std::size_t capacity) : capacity_(capacity) {}

    //! The result kept for `sql` with `params` at exactly `version`; none when not kept.
    Kept find(const ContentVersion& version, std::string_view sql, const Params& params) {
        std::lock_guard lock(mutex_);
        for (auto& entry : entries_) {
            if (entry.version == version && entry.sql == sql && entry.params == params) {
                entry.used = ++uses_;
                return entry.value;
            }
        }
        return nullptr;
    }

    //! Keeps `value` for `sql` with `params` at `version`, in place of what the same connection
    //! kept for them before.
    void keep(const ContentVersion& version, std::string sql, Params params, Kept value) {
        if (capacity_ == 0) return;
        std::lock_guard lock(mutex_);
        auto slot = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
            return entry.version.connection == version.connection &&
                   entry.version.opened == version.opened && entry.sql == sql &&
                   entry.params == params;
        });
        if (slot == entries_.end() && entries_.size() >= capacity_) {
            slot = std::min_element(entries_.begin(), entries_.end(),
                                    [](const Entry& a, const Entry& b) { return a.used < b.used; });
        }
        Entry entry{version, std::move(sql), std::move(params), std::move(value), ++uses_};
        if (slot == entries_.end()) {
            entries_.push_back(std::move(entry));
        } else {
            *slot = std::move(entry);
        }
    }

    //! The results kept.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        ContentVersion version;
        std::string sql;
        Params params;
        Kept value;
        std::uint64_t used = 0;
    };

    std::size_t capacity_;
    // Guards entries_ and uses_.
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t uses_ = 0;
};

}  // namespace tesvani::database
