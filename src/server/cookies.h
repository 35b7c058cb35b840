#pragma once

#include "server/request.h"

#include <string>
#include <string_view>

// Request cookies and the Set-Cookie values the routes send back.
namespace tesvani::server::cookies {

//! Whether any Cookie header of the request holds a cookie of this name.
bool has_cookie(const Request& request, std::string_view name);
//! "name=value; SameSite=Strict; Path=/": lasts for the browser session.
std::string session_cookie(std::string_view name, std::string_view value);
//! "name=; Max-Age=0; Expires=<a year ago>": tells the browser to drop the cookie.
std::string removal_cookie(std::string_view name);

}  // namespace tesvani::server::cookies
