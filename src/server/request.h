#pragma once

#include "server/body_file.h"
#include "utils/error.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Plain records of one HTTP exchange. Route files see only these, never the HTTP library.
namespace tesvani::server {

struct DatabaseConnectionExt;
namespace auth {
struct Claims;
}

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

//! The upper-case name of a method ("GET"); "OTHER" for Method::Other.
std::string_view method_name(Method method);
//! The method of a name as received (exact case); Method::Other when unknown.
Method method_from_name(std::string_view name);

//! One header line; the name keeps the case it was received or set with.
struct Header {
    std::string name;
    std::string value;
};

//! One request, as the session read it. Handlers may read everything and write `params`.
struct Request {
    Method method = Method::Get;
    //! The method as received ("GET", or anything for Method::Other).
    std::string method_text = "GET";
    //! The request target as received: path and query, undecoded.
    std::string target = "/";
    //! The path part of the target, undecoded.
    std::string path = "/";
    //! The query part of the target without "?"; none when the target has no "?".
    std::optional<std::string> query;
    std::vector<Header> headers;
    //! The HTTP version as major * 10 + minor (11 for HTTP/1.1).
    unsigned version = 11;
    std::string body;
    //! The body of a route that keeps it on disk (`body` is then empty).
    std::optional<BodyFile> body_file;
    //! The peer as "ip:port", or "uid N" on loopback when its socket's owner is known; or empty.
    std::string peer;
    //! Set by the session when the request asks for a websocket upgrade.
    bool websocket_upgrade = false;
    //! Captured path segments, percent-decoded, by template name (":id" gives "id").
    std::map<std::string, std::string, std::less<>> params;
    //! The database extension; set by the server for every request, null in bare tests.
    const DatabaseConnectionExt* db = nullptr;
    //! Claims of a verified token; set by the token check.
    std::shared_ptr<const auth::Claims> claims;
    //! Set by the session while a blocking route runs: whether the caller has closed or reset its
    //! connection, so that no one will read the reply. Unset otherwise. Asks the socket; cheap.
    std::function<bool()> caller_gone;

    //! The value of the first header of this name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    //! Every value of headers of this name, in order.
    std::vector<std::string_view> header_values(std::string_view name) const;
    //! The body's bytes, wherever they are kept; valid while the request lives.
    std::string_view body_bytes() const;
};

//! One reply. The session adds Content-Length and the connection headers.
struct Reply {
    int status = 200;
    //! Content-Type; none sends no such header.
    std::string content_type;
    std::string body;
    //! Further headers (Set-Cookie, Allow, CORS).
    std::vector<Header> headers;
    //! Set by the websocket route: the session hands the connection to the hub.
    bool websocket_accept = false;
    //! The message of an error reply made from an error; written once, with the request's line.
    std::string error_message;

    //! A reply with a JSON body (content type "application/json").
    static Reply json(std::string body, int status = 200);
    //! A reply with a plain-text body (content type "text/plain; charset=utf-8").
    static Reply text(std::string body, int status = 200);
    //! The value of the first header of this name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

//! ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

}  // namespace tesvani::server
