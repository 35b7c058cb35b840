#pragma once

#include <string>
#include <string_view>

// Telling local addresses from others, for the few clients that may use plain http to a local
// stand-in of a service.
namespace tesvani::utils::loopback {

//! Whether `host` ("localhost", an address of 127.0.0.0/8 or "[::1]", a ":port" allowed after
//! it) names this machine's loopback interface.
bool is_loopback_host(std::string_view host);

//! The schemes a client may use for `url`: "http,https" when it is an http URL to a loopback
//! host, else "https" (libcurl's list form).
std::string allowed_protocols(std::string_view url);

}  // namespace tesvani::utils::loopback
