#pragma once

#include "mcp_server/tools.h"
#include "mcp_server/transport.h"
#include "utils/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The MCP tool server on 127.0.0.1:10246: server "echo" 1.0, protocol revision 2024-11-05,
// the tools "query" and "album".
namespace tesvani::mcp_server {

constexpr std::uint16_t PORT = 10246;

//! Answers one JSON-RPC message or batch: the responses to send on the stream (none for
//! notifications and client responses).
std::vector<std::string> handle_message(const std::string& body, const tools::ToolContext& context);

//! Serves the tools on `options`; fails with the bind error.
utils::Result<std::unique_ptr<Transport>> serve(TransportOptions options, tools::ToolContext context);

//! Serves on 127.0.0.1:10246 with the program's context. A failure to bind is written to
//! standard error (one line) and gives none; the program goes on without the server.
std::unique_ptr<Transport> run();

}  // namespace tesvani::mcp_server
