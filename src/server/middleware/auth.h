#pragma once

#include "server/error.h"
#include "server/request.h"
#include "server/router.h"

#include <optional>
#include <string>
#include <string_view>

// The token check in front of the /api routes (and of /ws).
namespace tesvani::server::middleware::auth {

//! Whether a path is public: its normalised form starts with one of the public prefixes.
bool is_public_path(std::string_view path);
//! The path with %XX decoded, "." and ".." resolved and empty segments dropped.
std::string normalise_path(std::string_view path);

//! The token of a request from the first source that has one: the "Bearer" header, the query
//! key `authorization`, then the `authorization` cookie.
std::optional<std::string> find_token(const Request& request);

//! Checks the request while login is enforced: none lets it pass (claims attached), otherwise
//! the 403 reply.
std::optional<Reply> check(Request& request);

//! The route layer form of `check`.
error::HandlerResult authorize(Request& request, const Handler& next);

}  // namespace tesvani::server::middleware::auth
