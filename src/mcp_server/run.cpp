#include "mcp_server/run.h"

#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace tesvani::mcp_server {
namespace {

using nlohmann::json;

constexpr std::string_view LOG_TARGET = "tesvani_lib::mcp_server";
constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";

json error_response(const json& id, int code, std::string_view message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", json{{"code", code}, {"message", message}}}};
}

json result_response(const json& id, json result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The response to one message; none for a notification or a client's response.
std::optional<json> answer(const json& message, const tools::ToolContext& context) {
    if (!message.is_object() || message.value("jsonrpc", "") != "2.0") {
        return error_response(nullptr, -32600, "Invalid Request");
    }
    auto method = message.find("method");
    auto id = message.find("id");
    if (method == message.end()) return std::nullopt;  // a response from the client
    if (!method->is_string()) return error_response(id != message.end() ? *id : json(nullptr), -32600, "Invalid Request");
    if (id == message.end()) return std::nullopt;  // a notification
    const auto name = method->get<std::string>();
    const json* params = nullptr;
    if (auto it = message.find("params"); it != message.end()) params = &*it;

    if (name == "initialize") {
        return result_response(*id, json{{"protocolVersion", PROTOCOL_VERSION},
                                         {"capabilities", json{{"tools", json::object()}}},
                                         {"serverInfo", json{{"name", "echo"}, {"version", "1.0"}}}});
    }
    if (name == "ping") return result_response(*id, json::object());
    if (name == "tools/list") {
        return result_response(*id, json{{"tools", json::array({tools::QueryTool::tool(), tools::AlbumTool::tool()})}});
    }
    if (name == "tools/call") {
        if (params == nullptr || !params->is_object() || !params->contains("name") || !(*params)["name"].is_string()) {
            return error_response(*id, -32602, "Invalid params: expected a tool name");
        }
        const auto tool = (*params)["name"].get<std::string>();
        const json* arguments = nullptr;
        if (auto it = params->find("arguments"); it != params->end() && !it->is_null()) arguments = &*it;
        if (tool == "query") return result_response(*id, tools::QueryTool::call(arguments, context));
        if (tool == "album") return result_response(*id, tools::AlbumTool::call(arguments, context));
        return error_response(*id, -32602, fmt::format("Tool not found: {}", tool));
    }
    return error_response(*id, -32601, "Method not found");
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::vector<std::string> handle_message(const std::string& body, const tools::ToolContext& context) {
    auto parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return {dump(error_response(nullptr, -32700, "Parse error"))};
    std::vector<std::string> out;
    if (parsed.is_array()) {
        if (parsed.empty()) return {dump(error_response(nullptr, -32600, "Invalid Request"))};
        json batch = json::array();
        for (const auto& message : parsed) {
            if (auto response = answer(message, context)) batch.push_back(std::move(*response));
        }
        if (!batch.empty()) out.push_back(dump(batch));
        return out;
    }
    if (auto response = answer(parsed, context)) out.push_back(dump(*response));
    return out;
}

utils::Result<std::unique_ptr<Transport>> serve(TransportOptions options, tools::ToolContext context) {
    return Transport::start(std::move(options), [context = std::move(context)](const std::string& body) {
        return handle_message(body, context);
    });
}

std::unique_ptr<Transport> run() {
    auto started = serve(TransportOptions{}, tools::default_context());
    if (!started) {
        fmt::print(stderr, "{}\n", started.error().describe());
        return nullptr;
    }
    utils::log::info(LOG_TARGET, "MCP server listening on 127.0.0.1:{}", (*started)->port());
    return std::move(*started);
}

}  // namespace tesvani::mcp_server
