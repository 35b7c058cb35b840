#pragma once

#include "server/route/public/throttle.h"

#include "server/error.h"
#include "server/request.h"

#include <cstdint>
#include <optional>
#include <string>

// POST /login and GET /logout.
namespace tesvani::server::route::auth {

//! The body of POST /login: an object, or an array of the three values in this order.
struct LoginInfo {
    std::string username;
    std::string password;
    std::optional<bool> client;
};

//! Checks the credentials; replies {"message":"登陆成功","token"} and sets the token cookie.
//! Blocks for two Argon2 computations.
error::HandlerResult login(Request& request);
//! The largest body /login takes: two short texts and a flag.
constexpr std::uint64_t LOGIN_BODY_LIMIT = 16 * 1024;
//! The wrong logins per caller address: five within 15 minutes block the caller for a minute,
//! then twice as long after each further block (429 with the reason).
public_::PasswordThrottle& login_throttle();
//! Removes the token cookie (when the request carried it); replies {"message":"退出成功"}.
error::HandlerResult logout(Request& request);

}  // namespace tesvani::server::route::auth
