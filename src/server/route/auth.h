#pragma once

#include "server/error.h"
#include "server/request.h"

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
//! Removes the token cookie (when the request carried it); replies {"message":"退出成功"}.
error::HandlerResult logout(Request& request);

}  // namespace tesvani::server::route::auth
