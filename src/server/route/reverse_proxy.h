#pragma once

#include "server/error.h"
#include "server/request.h"
#include "server/router.h"

#include <chrono>
#include <cstddef>
#include <string>

// The forwarders of the local server: any common method at /proxy, GET at /reverse_proxy, and a
// local file read at /proxy/file. All three are closed like /api while login is enforced.
namespace tesvani::server::route::reverse_proxy {

//! The largest request body the forwarder reads.
constexpr std::size_t MAX_BODY = 100 * 1024 * 1024;

//! How long a forwarded exchange may take.
struct Limits {
    std::chrono::milliseconds connect{10'000};
    //! A target that sends nothing for this long is given up.
    std::chrono::milliseconds idle{60'000};
};

//! How the request's own headers are passed on.
enum class HostHeaders { Rewrite, Drop };

//! Forwards the request with `method` to `url` (absolute http or https only) and answers the
//! target's status, headers (without transfer-encoding) and body. The local login token
//! (Bearer header, "authorization" cookie) is never passed on; redirects are not followed.
error::HandlerResult forward(const Request& request, const std::string& url, HostHeaders hosts,
                             const Limits& limits = {});

//! /proxy: forwards the request's method, headers and body.
error::HandlerResult proxy(Request& request);
//! /reverse_proxy: forwards a GET without body; "host" and "referer" are dropped.
error::HandlerResult reverse_proxy(Request& request);
//! /proxy/file: a local file's bytes, with the checks of the file read route.
error::HandlerResult file(Request& request);

//! The /proxy router ("/" and "/file").
Router entry();

}  // namespace tesvani::server::route::reverse_proxy
