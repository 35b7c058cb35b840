#pragma once

#include "server/request.h"
#include "utils/error.h"

#include <chrono>
#include <string>
#include <string_view>

// The error of every route and its conversion into a reply; the request log line.
namespace tesvani::server::error {

//! The error of every route: one general error. A message that begins with a status number
//! and "|" ("404|File not found") chooses the reply status.
class Error {
public:
    Error(utils::Error inner) : inner_(std::move(inner)) {}  // NOLINT: implicit by design

    const utils::Error& inner() const { return inner_; }
    utils::Error&& into_inner() && { return std::move(inner_); }

private:
    utils::Error inner_;
};

//! A route error with the status prefix: status(404, "File not found") is "404|File not found".
Error status(int code, std::string_view message);

//! The result of a route handler.
using HandlerResult = utils::Result<Reply, Error>;

//! The report text: the message, then "Caused by:" and the causes (indented or numbered).
std::string report(const utils::Error& error);

//! The status and message an error report stands for.
struct StatusMessage {
    int status;
    std::string message;
};
//! Splits "NNN|text": NNN of 100..999 is the status, other numbers up to 65535 give 500 but still
//! split; anything else gives 500 and the whole report.
StatusMessage split_status(std::string report);

//! The reply of an error: its status and {"message", "from": "server"}; logs the message once.
Reply to_reply(Error error);

//! The uri text of the request log: path plus "?query" when not empty, with the values of secret
//! keys (`authorization`, `password`, `code`, `token`, `access_token`; decoded, any case, any
//! "[...]" suffix) masked, and outside /api (public routes, the share page) the shared album's key
//! (`key`, `album`, and each segment that "." and ".." resolve to the one after "/endpoint/album/").
std::string log_uri(std::string_view path, const std::optional<std::string>& query);

//! An elapsed time in its largest whole unit: "1.5ms", "2.25s", "800ns".
std::string format_latency(std::chrono::nanoseconds elapsed);

//! The standard reason phrase of a status, or "<unknown status code>".
std::string_view reason_phrase(int status);

//! The request log: writes the error line for a status of 400 or more, with the message of an
//! error reply when there is one; for "/upgradeable" only that message ("response error: ...").
void log_request(std::string_view method, std::string_view uri, int status, std::chrono::nanoseconds elapsed,
                 std::string_view error_message = {});

}  // namespace tesvani::server::error
