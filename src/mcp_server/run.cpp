/*
 * Connects the tools to the transport: a body received by `Transport` goes through
 * `handle_message` to `jsonrpc::handle`, which calls `dispatch` with checked requests, and the
 * resulting texts go back to the transport. `serve` builds that chain for given options and
 * context, while `run` adds the program's own context and records how the start went. The record
 * is one process-wide cell behind a mutex, so `status` can be read from other threads.
 */
#include "mcp_server/run.h"

#include "mcp_server/jsonrpc.h"
#include "utils/local_peer.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

#include <sys/socket.h>

namespace tesvani::mcp_server {
namespace {

using nlohmann::json;

constexpr std::string_view LOG_TARGET = "tesvani_lib::mcp_server";
constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";

// The outcome of the listener's start; guards `status_`.
class StatusCell {
public:
    Status get() const {
        std::scoped_lock lock(mutex_);
        return status_;
    }
    void put(Status status) {
        std::scoped_lock lock(mutex_);
        status_ = std::move(status);
    }

private:
    mutable std::mutex mutex_;
    Status status_;
};

// Built on the first call, so `status` gives a default `Status` even before any `run`.
StatusCell& STATUS() {
    static StatusCell cell;
    return cell;
}

// A tool that fails still returns a normal result marked "isError"; an `Error` is only for
// requests that name no known method or tool.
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
        // `find` is only asked of an object; for null or an array `end()` stands in and the check
        // below answers -32602.
        auto tool_name = params.is_object() ? params.find("name") : params.end();
        if (!params.is_object() || tool_name == params.end() || !tool_name->is_string()) {
            return jsonrpc::Error{-32602, "Invalid params: expected a tool name"};
        }
        const auto& tool = tool_name->get_ref<const std::string&>();
        const json* arguments = nullptr;
        // An absent and a null "arguments" both reach the tool as a null pointer.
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

Status status() { return STATUS().get(); }

void reset_status() { STATUS().put(Status{}); }

std::unique_ptr<Transport> run(std::uint16_t port) {
    TransportOptions options;
    options.port = port;
    auto started = serve(std::move(options), tools::default_context());
    if (!started) {
        // `port` is the requested one here, as nothing was bound; on success it comes from the
        // transport, which differs when 0 was asked for.
        Status failed{port, false, started.error().describe(), std::nullopt};
        // A listener on [::] holds the IPv4 port as well.
        failed.holder_uid = utils::local_peer::listener_uid(AF_INET, port);
        if (!failed.holder_uid) failed.holder_uid = utils::local_peer::listener_uid(AF_INET6, port);
        STATUS().put(failed);
        fmt::print(stderr, "{}\n", *failed.error);
        return nullptr;
    }
    STATUS().put(Status{(*started)->port(), true, std::nullopt, std::nullopt});
    utils::log::info(LOG_TARGET, "MCP server listening on 127.0.0.1:{}", (*started)->port());
    return std::move(*started);
}

}  // namespace tesvani::mcp_server
