#pragma once

#include "database/connection.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database::items::images {
struct SemanticBackend;
}

// The tools of the MCP server: "query" (photos as links to the thumbnail route) and "album"
// (album names). Each call opens its own read-only pool and drops it at its end.
namespace tesvani::mcp_server::tools {

//! What the tools need from the rest of the program; tests give their own.
struct ToolContext {
    //! Opens a read-only pool for one call.
    std::function<utils::Result<database::Connection>()> open_pool;
    //! The semantic search's model and vector store; null uses the installed one.
    const database::items::images::SemanticBackend* backend = nullptr;
};

//! The context of the running program: `database::readonly` and the installed backend.
ToolContext default_context();

//! The arguments of one query call.
struct QueryToolParameters {
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> target;
    std::optional<std::string> album;
    std::string search;
    std::optional<bool> disable_thumbnails;

    //! Reads the arguments object; the message names the offending field.
    static utils::Result<QueryToolParameters> from_json(const nlohmann::json* arguments);
};

//! A tool result with one text item; "isError" only on failure.
nlohmann::json text_result(const std::string& text, bool is_error);

//! A list of texts as pretty-printed JSON (two-space indent; "[]" when empty).
std::string pretty_list(const std::vector<std::string>& items);

//! Where the links point: "http://" and TESVANI_SERVER_ADDRESS, or an absolute TESVANI_BASE_URL
//! with its scheme, host, port and path prefix (no trailing "/", no query). Read on every call.
std::string link_base();
//! `path` as one query value of a URI: every byte but the unreserved ones and "/" percent-encoded
//! (control characters, blanks, "#", "?", "&", "+", "%" and bytes of any encoding), so that a
//! browser or renderer following the link keeps it whole and the server reads back the same bytes.
std::string encode_path_value(std::string_view path);

struct QueryTool {
    //! The tool definition as listed to clients.
    static nlohmann::json tool();
    //! Runs one call; `arguments` null when the call had none.
    static nlohmann::json call(const nlohmann::json* arguments, const ToolContext& context);
};

struct AlbumToolParameters {
    static utils::Result<AlbumToolParameters> from_json(const nlohmann::json* arguments);
};

struct AlbumTool {
    static nlohmann::json tool();
    static nlohmann::json call(const nlohmann::json* arguments, const ToolContext& context);
};

//! The answer of a query: the links as pretty JSON text, and what the assistant must be told
//! beside them (the search fell back to matching words because the text model is missing).
struct QueryAnswer {
    std::string links;
    std::optional<std::string> notice;
};

//! The query search itself.
utils::Result<QueryAnswer> query_tool(const QueryToolParameters& parameters, const ToolContext& context);
//! The album names as pretty JSON text.
utils::Result<std::string> album_tool(const ToolContext& context);

}  // namespace tesvani::mcp_server::tools
