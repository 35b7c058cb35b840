#pragma once

#include "mcp_server/tools.h"
#include "mcp_server/transport.h"
#include "utils/error.h"

#include <cstdint>
#include <memory>
#include <optional>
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

//! How the listener's start went, for the diagnostics and the interface.
struct Status {
    std::uint16_t port = PORT;
    //! Set by a start that bound.
    bool listening = false;
    //! Why the start failed; none before `run` and once it listens.
    std::optional<std::string> error;
    //! The owner of the listener that holds the port, when the start found one.
    std::optional<std::uint32_t> holder_uid;
};

//! The outcome of the last `run` (a default `Status` before any).
Status status();

//! Forgets the outcome, as before any `run` (for tests).
void reset_status();

//! Serves on 127.0.0.1:`port` with the program's context and records the outcome in `status`.
//! A failure to bind is written to standard error (one line) and gives none; the program goes
//! on without the server.
std::unique_ptr<Transport> run(std::uint16_t port = PORT);

}  // namespace tesvani::mcp_server
