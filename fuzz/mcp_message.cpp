// Raw bytes as the body of one MCP message (or batch) posted by any local process. The methods
// answer with a copy of their params, so what a message carries is copied and written back too.
#include "mcp_server/jsonrpc.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tesvani::mcp_server::jsonrpc::Outcome;
    using tesvani::mcp_server::jsonrpc::Request;
    auto dispatch = [](const Request& request) -> Outcome {
        if (request.method == "fail") return tesvani::mcp_server::jsonrpc::Error{-32601, request.method};
        return nlohmann::json{{"method", request.method}, {"params", request.params}};
    };
    (void)tesvani::mcp_server::jsonrpc::handle(std::string_view(reinterpret_cast<const char*>(data), size), dispatch);
    return 0;
}
