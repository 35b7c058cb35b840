#pragma once

#include "support/scoped_env.h"

#include <ctime>
#include <optional>
#include <string_view>

namespace tesvani::test {

//! Runs one scope in the time zone `zone` (a TZ value such as "America/New_York"), then returns
//! to the one before; the C library reads the zone anew on each change.
class ScopedZone {
public:
    explicit ScopedZone(std::string_view zone) { env_.emplace("TZ", zone); ::tzset(); }
    ~ScopedZone() {
        env_.reset();
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

}  // namespace tesvani::test
