#pragma once

#include <sched.h>

#include <cstddef>

namespace tesvani::test {

//! Narrows the calling thread's affinity mask to the first `count` processors it may use, as
//! `taskset` does, for one scope, and puts the old mask back after, also when a check failed.
//! Threads started inside the scope inherit the narrow mask.
class ScopedAffinity {
public:
    explicit ScopedAffinity(std::size_t count) {
        CPU_ZERO(&before_);
        saved_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
        if (!saved_) return;
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        std::size_t taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (!CPU_ISSET(cpu, &before_)) continue;
            CPU_SET(cpu, &narrow);
            ++taken;
        }
        applied_ = taken == count && ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    }
    ~ScopedAffinity() {
        if (saved_) (void)::sched_setaffinity(0, sizeof before_, &before_);
    }
    ScopedAffinity(const ScopedAffinity&) = delete;
    ScopedAffinity& operator=(const ScopedAffinity&) = delete;

    //! Whether the mask now holds exactly `count` processors (not when fewer were allowed).
    bool applied() const { return applied_; }

private:
    cpu_set_t before_;
    bool saved_ = false;
    bool applied_ = false;
};

}  // namespace tesvani::test
