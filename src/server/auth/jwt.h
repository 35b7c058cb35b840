#pragma once

#include "server/auth/claims.h"
#include "utils/error.h"

#include <chrono>
#include <string>
#include <string_view>

// Signed login tokens (HS256, compact form).
namespace tesvani::server::auth::jwt {

class Jwt {
public:
    //! A token carrying `claims`, with `iat` now, `exp` now + `lifetime` and a random `jti` (no
    //! two tokens alike), signed with `secret`.
    static utils::Result<std::string> encode(std::string_view secret, const Claims& claims,
                                             std::chrono::seconds lifetime);
    //! The claims of a token signed with `secret` under HS256 whose `exp` is still ahead.
    static utils::Result<Claims> decode(std::string_view secret, std::string_view token);
};

//! The signing secret of this process (the installation's setting), read once. Never log it.
std::string signing_secret();

}  // namespace tesvani::server::auth::jwt
