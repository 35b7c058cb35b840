#include "mcp_server/run.h"

#include "mcp_server/jsonrpc.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace tesvani::mcp_server {
namespace {

using nlohmann::json;

constexpr std::string_view LOG_TARGET = "tesvani_lib::mcp_server";
constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";

jsonrpc::Outcome dispatch(const jsonrpc::Request& request, const tools::ToolContext& context) {
    const auto& name = request.method;
    const json& params = request.params;
    if (name == "initialize") {
        return json{{"protocolVersion", PROTOCOL_VERSION},
                    {"capabilities", json{{"tools", json::object()}}},
                    {"serverInfo", json{{"name", "echo"}, {"version", "1.0"}}}};
    }
    if (name == "ping") return json::object();
    if (name == "tools/list") {
        return json{{"tools", json::array({tools::QueryTool::tool(), tools::AlbumTool::tool()})}};
    }
    if (name == "tools/call") {
        auto tool_name = params.is_object() ? params.find("name") : params.end();
        if (!params.is_object() || tool_name == params.end() || !tool_name->is_string()) {
            return jsonrpc::Error{-32602, "Invalid params: expected a tool name"};
        }
        const auto& tool = tool_name->get_ref<const std::string&>();
        const json* arguments = nullptr;
        if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) arguments = &*it;
        if (tool == "query") return tools::QueryTool::call(arguments, context);
        if (tool == "album") return tools::AlbumTool::call(arguments, context);
        return jsonrpc::Error{-32602, fmt::format("Tool not found: {}", tool)};
    }
    return jsonrpc::Error{-32601, "Method not found"};
}

}  // namespace

std::vector<std::string> handle_message(const std::string& body, const tools::ToolContext& context) {
    return jsonrpc::handle(body, [&](const jsonrpc::Request& request) { return dispatch(request, context); });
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
