#pragma once

#include "utils/error.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Semantic versions as Semantic Versioning 2.0.0 writes and orders them.
namespace tesvani::utils::semver {

//! One parsed version: MAJOR.MINOR.PATCH, optional pre-release and build identifiers.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    //! Reads the strict form: no "v" prefix, no leading zeros in numbers, every part present.
    static Result<Version> parse(std::string_view text);
    //! The canonical text ("1.2.3-rc.1+build.5").
    std::string to_string() const;
};

//! Precedence: the numbers, then the pre-release (a release ranks above its pre-releases), then
//! the build identifiers compared the same way as the last tie-breaker, so the order is total.
std::strong_ordering operator<=>(const Version& a, const Version& b);
bool operator==(const Version& a, const Version& b);

}  // namespace tesvani::utils::semver
