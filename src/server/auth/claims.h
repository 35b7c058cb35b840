#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::server::auth {

//! The private claims of a login token.
struct Claims {
    std::optional<std::vector<std::string>> roles;
    std::int64_t user_id = 0;
    std::optional<std::string> plf;
    std::optional<std::string> plf_id;

    bool operator==(const Claims&) const = default;
};

}  // namespace tesvani::server::auth
