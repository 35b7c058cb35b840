#pragma once

#include <sys/resource.h>

namespace tesvani::bench {

//! Processor time (user and system), in seconds, of this process and of the children it has
//! waited for.
struct ProcessorTime {
    double self = 0;
    double children = 0;
};

inline ProcessorTime processor_time() {
    const auto seconds = [](const rusage& use) {
        return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
               double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return {seconds(self), seconds(children)};
}

}  // namespace tesvani::bench
