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

//! How long a forwarded exchange may take and how much it may bring back. A forward holds a
//! handler thread, so a target that never ends must not hold it for good.
struct Limits {
    std::chrono::milliseconds connect{10'000};
    //! A target that sends nothing for this long is given up.
    std::chrono::milliseconds idle{60'000};
    //! The whole exchange, however steadily the target sends.
    std::chrono::milliseconds total{120'000};
    //! The largest answer body kept; a larger one fails the forward.
    std::size_t max_answer = 64 * 1024 * 1024;
};

//! Forwards in flight at once, across both forwarders: well under the smallest handler pool (8),
//! so that held forwards never take the threads the API needs. One more answers 503.
constexpr std::size_t MAX_CONCURRENT = 2;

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
