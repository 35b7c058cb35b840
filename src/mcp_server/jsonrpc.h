#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The JSON-RPC 2.0 envelope of MCP messages: reading a body from any local process, checking the
// type of every field before use, and writing the answers. What a method does is the caller's.
namespace tesvani::mcp_server::jsonrpc {

//! The longest id echoed back, as written; a longer one makes the message invalid.
constexpr std::size_t MAX_ID_SIZE = 256;
//! The most messages answered from one batch.
constexpr std::size_t MAX_BATCH = 64;

struct Error {
    int code;
    std::string message;
};

//! One checked request: `method` is text, `params` is null, an object or an array.
struct Request {
    const std::string& method;
    const nlohmann::json& params;
};

//! A method's result, or the error to answer instead.
using Outcome = std::variant<nlohmann::json, Error>;
using Dispatch = std::function<Outcome(const Request&)>;

//! Answers one message or batch: the responses to send (none for notifications and client
//! responses). Never throws on any input.
std::vector<std::string> handle(std::string_view body, const Dispatch& dispatch);

}  // namespace tesvani::mcp_server::jsonrpc
