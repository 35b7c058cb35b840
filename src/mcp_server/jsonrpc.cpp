#include "mcp_server/jsonrpc.h"

#include "utils/json.h"

#include <exception>
#include <optional>

namespace tesvani::mcp_server::jsonrpc {
namespace {

using nlohmann::json;

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int INTERNAL_ERROR = -32603;

json error_response(const json& id, int code, std::string_view message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", code}, {"message", message}}}};
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// JSON-RPC's own rule: an id is a string, a number or null. A long one is refused too, as it is
// copied into the answer.
bool valid_id(const json& id) {
    if (!id.is_string() && !id.is_number() && !id.is_null()) return false;
    return dump(id).size() <= MAX_ID_SIZE;
}

std::optional<json> answer(const json& message, const Dispatch& dispatch) {
    if (!message.is_object()) return error_response(nullptr, INVALID_REQUEST, "Invalid Request");
    auto version = message.find("jsonrpc");
    auto method = message.find("method");
    auto id = message.find("id");
    auto params = message.find("params");
    const bool has_id = id != message.end();
    if (has_id && !valid_id(*id)) return error_response(nullptr, INVALID_REQUEST, "Invalid Request: bad id");
    const json reply_id = has_id ? *id : json(nullptr);
    if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
        return error_response(reply_id, INVALID_REQUEST, "Invalid Request");
    }
    if (method == message.end()) return std::nullopt;  // a response from the client
    if (!method->is_string()) return error_response(reply_id, INVALID_REQUEST, "Invalid Request");
    static const json no_params;
    const json& checked_params = params == message.end() ? no_params : *params;
    if (!checked_params.is_null() && !checked_params.is_object() && !checked_params.is_array()) {
        return error_response(reply_id, INVALID_REQUEST, "Invalid Request: params must be an object or an array");
    }
    if (!has_id) return std::nullopt;  // a notification
    Outcome outcome = Error{INTERNAL_ERROR, "Internal error"};
    try {
        outcome = dispatch(Request{method->get_ref<const std::string&>(), checked_params});
    } catch (const std::exception&) {
        // A method's fault answers this message only; the listener goes on.
    }
    if (auto* error = std::get_if<Error>(&outcome)) return error_response(reply_id, error->code, error->message);
    return json{{"jsonrpc", "2.0"}, {"id", reply_id}, {"result", std::move(std::get<json>(outcome))}};
}

}  // namespace

std::vector<std::string> handle(std::string_view body, const Dispatch& dispatch) {
    // The depth is checked on the text first: the walks that copy and write a parsed value
    // recurse, and a deep enough one ends the process.
    if (!utils::json::check_depth(body)) return {dump(error_response(nullptr, PARSE_ERROR, "Parse error: nested too deep"))};
    auto parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return {dump(error_response(nullptr, PARSE_ERROR, "Parse error"))};
    try {
        if (!parsed.is_array()) {
            if (auto response = answer(parsed, dispatch)) return {dump(*response)};
            return {};
        }
        if (parsed.empty() || parsed.size() > MAX_BATCH) {
            return {dump(error_response(nullptr, INVALID_REQUEST, "Invalid Request"))};
        }
        json batch = json::array();
        for (const auto& message : parsed) {
            if (auto response = answer(message, dispatch)) batch.push_back(std::move(*response));
        }
        if (batch.empty()) return {};
        return {dump(batch)};
    } catch (const std::exception&) {
        return {dump(error_response(nullptr, INTERNAL_ERROR, "Internal error"))};
    }
}

}  // namespace tesvani::mcp_server::jsonrpc
