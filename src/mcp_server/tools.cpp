/*
 * Answers the two tool calls by turning library rows into JSON text. A call first checks its
 * arguments with `from_json`, then opens a pool through the context, queries, and wraps the text
 * with `text_result`. Failures at either step travel as `utils::Result` up to `call`, which turns
 * them into an "isError" result for the assistant to read rather than a protocol error. Photos
 * leave here as links to the thumbnail route, built from `link_base` and `encode_path_value`.
 */
#include "mcp_server/tools.h"

#include "database/database.h"
#include "database/items/images.h"
#include "database/items/images_search.h"
#include "database/items/shared_albums.h"
#include "utils/env.h"
#include "utils/text.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <memory>

namespace tesvani::mcp_server::tools {
namespace {

using nlohmann::json;

// A larger limit is lowered to this, not refused; the number is repeated as text in
// `QueryTool::tool`.
constexpr std::uint32_t MAX_LIMIT = 5000;
// A second, tighter cap for semantic search: a limit of 5000 gives 100 there.
constexpr std::size_t MAX_SEMANTIC = 100;
constexpr float SEMANTIC_THRESHOLD = 0.05F;

// Names a JSON value for an error message, with its content for booleans, numbers and strings: 7
// gives "integer `7`", while an array is just "sequence".
std::string type_name(const json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return fmt::format("boolean `{}`", value.get<bool>());
    if (value.is_number_float()) return fmt::format("floating point `{}`", value.get<double>());
    if (value.is_number_integer()) return fmt::format("integer `{}`", value.dump());
    if (value.is_string()) return fmt::format("string {}", value.dump());
    if (value.is_array()) return "sequence";
    return "map";
}

// Keeps three outcomes apart: an absent or null key gives an empty optional, a whole number from 0
// to 4294967295 its value, and anything else an error. 5.0 is refused too, as the parser stores it
// as floating point.
utils::Result<std::optional<std::uint32_t>> read_u32(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::uint32_t>{};
    // Checked in 64 bits before the cast, which would turn 4294967296 into 0. The signed test
    // covers numbers stored as signed, such as those set by code instead of parsed.
    const bool fits = (it->is_number_unsigned() &&
                       it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) ||
                      (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
                       it->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max());
    if (!fits) {
        return utils::Error(fmt::format("{}: invalid value: {}, expected u32", key, type_name(*it)));
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
}

// Same contract as `read_u32`; an empty string is a value, not an absence.
utils::Result<std::optional<std::string>> read_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) {
        return utils::Error(fmt::format("{}: invalid type: {}, expected a string", key, type_name(*it)));
    }
    return std::optional<std::string>(it->get<std::string>());
}

json annotations(std::string_view title) {
    return json{{"title", title},
                {"readOnlyHint", true},
                {"destructiveHint", false},
                {"idempotentHint", false},
                {"openWorldHint", true}};
}

std::string error_text(std::string_view kind, const utils::Error& error) {
    return fmt::format("{}: {}", kind, error.describe());
}

}  // namespace

// The lambda opens the pool anew for each call; the null backend makes `query_tool` ask for the
// installed one at the time of the search.
ToolContext default_context() {
    return ToolContext{[] { return database::readonly(); }, nullptr};
}

// Stops at the first bad field, in the order limit, target, album, search, disable_thumbnails.
// Unknown keys are ignored.
utils::Result<QueryToolParameters> QueryToolParameters::from_json(const json* arguments) {
    if (arguments == nullptr || !arguments->is_object()) {
        return utils::Error(fmt::format("invalid type: {}, expected struct QueryToolParameters",
                                        arguments ? type_name(*arguments) : "null"));
    }
    QueryToolParameters out;
    auto limit = read_u32(*arguments, "limit");
    if (!limit) return std::move(limit).error();
    out.limit = *limit;
    auto target = read_u32(*arguments, "target");
    if (!target) return std::move(target).error();
    out.target = *target;
    auto album = read_text(*arguments, "album");
    if (!album) return std::move(album).error();
    out.album = std::move(*album);
    auto search = read_text(*arguments, "search");
    if (!search) return std::move(search).error();
    // The outer `Result` holds a type error, the inner optional the presence: only an absent or
    // null "search" is missing, while "" passes.
    if (!*search) return utils::Error("missing field `search`");
    out.search = std::move(**search);
    auto flag = arguments->find("disable_thumbnails");
    if (flag != arguments->end() && !flag->is_null()) {
        if (!flag->is_boolean()) {
            return utils::Error(fmt::format("disable_thumbnails: invalid type: {}, expected a boolean",
                                            type_name(*flag)));
        }
        out.disable_thumbnails = flag->get<bool>();
    }
    return out;
}

// Reads no field but still wants an object: `{}` passes, absent arguments do not.
utils::Result<AlbumToolParameters> AlbumToolParameters::from_json(const json* arguments) {
    if (arguments == nullptr || !arguments->is_object()) {
        return utils::Error(fmt::format("invalid type: {}, expected struct AlbumToolParameters",
                                        arguments ? type_name(*arguments) : "null"));
    }
    return AlbumToolParameters{};
}

json text_result(const std::string& text, bool is_error) {
    json out{{"content", json::array({json{{"type", "text"}, {"text", text}}})}};
    if (is_error) out["isError"] = true;
    return out;
}

std::string pretty_list(const std::vector<std::string>& items) {
    json list = items;
    // `replace` puts U+FFFD for bytes that are not UTF-8; the default handler would throw, and one
    // odd album name would fail the whole list. Non-ASCII text is kept as it is.
    return list.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string link_base() {
    // The fallback for an unset base URL, one that curl cannot parse and one without a host.
    std::string base = "http://" + utils::env::get_or("TESVANI_SERVER_ADDRESS", "");
    const auto configured = utils::env::get_or("TESVANI_BASE_URL", "");
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    // The flag lets through schemes this curl build cannot transfer, since the URL is only taken
    // apart here, not fetched.
    if (!url || configured.empty() ||
        curl_url_set(url.get(), CURLUPART_URL, configured.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return base;
    }
    // Gives "" for a part the URL lacks. curl allocates the text, so it is copied and then
    // released with `curl_free`, which accepts null.
    auto part = [&](CURLUPart which) {
        char* parsed = nullptr;
        std::string out;
        if (curl_url_get(url.get(), which, &parsed, 0) == CURLUE_OK && parsed != nullptr) out = parsed;
        curl_free(parsed);
        return out;
    };
    const auto host = part(CURLUPART_HOST);
    if (host.empty()) return base;
    // A server behind another port or a path prefix is only reached through both.
    base = part(CURLUPART_SCHEME) + "://" + host;
    // With no flags curl reports only a port written in the URL, so a default one adds nothing.
    if (auto port = part(CURLUPART_PORT); !port.empty()) base += ":" + port;
    // A bare host has the path "/", which ends up empty; "/lib/" becomes "/lib", so the route can
    // be appended with its own slash.
    auto path = part(CURLUPART_PATH);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return base + path;
}

// Works on bytes, so a UTF-8 letter gives one escape per byte: "é" (C3 A9) becomes "%C3%A9".
std::string encode_path_value(std::string_view path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // Unsigned, or a byte from 0x80 up could be negative and `c >> 4` would index before `HEX`.
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
    }
    return out;
}

// Picks one of three sources: target 1 is semantic search, otherwise an album name that is not
// blank lists that album, otherwise `search` filters the photos. Any other target counts as 0.
utils::Result<QueryAnswer> query_tool(const QueryToolParameters& parameters, const ToolContext& context) {
    // 1 when absent, 5000 for 9000; an explicit 0 stays 0.
    const std::uint32_t limit = std::min(parameters.limit.value_or(1), MAX_LIMIT);
    auto pool = context.open_pool();
    if (!pool) return std::move(pool).error();
    database::query::pagination::Pagination page;
    page.page = 0;
    page.limit = limit;
    page.order_by = "path";

    // Starts as an empty success, then each branch replaces it, so that one check after them
    // handles the failures of both listings.
    utils::Result<std::vector<database::entity::images::Model>> rows = std::vector<database::entity::images::Model>{};
    // Tells the assistant that the photos match words only, not meaning (the text model is missing).
    std::optional<std::string> notice;
    const std::string album(utils::text::trim(parameters.album.value_or("")));
    if (parameters.target == 1U) {
        const auto& backend = context.backend ? *context.backend : database::items::images::default_semantic_backend();
        auto found = database::items::images::search(database::items::images::Query{}, SEMANTIC_THRESHOLD,
                                                     parameters.search, *pool,
                                                     std::min<std::size_t>(limit, MAX_SEMANTIC), backend);
        if (!found) return std::move(found).error();
        notice = std::move(found->words_only);
        rows = std::move(found->rows);
    } else if (!album.empty()) {
        auto session = pool->acquire();
        if (!session) return std::move(session).error();
        rows = database::items::shared_albums::images_of_albums_named(*session, album, page);
    } else {
        database::items::images::Query filter;
        filter.search = parameters.search;
        rows = database::items::images::Image::find_ext(filter, page, *pool);
    }
    if (!rows) return std::move(rows).error();

    const std::string prefix = fmt::format("{}/api/utils/file/thumbnail?size=144{}&path=", link_base(),
                                           parameters.disable_thumbnails.value_or(false) ? "&raw=true" : "");
    std::vector<std::string> links;
    links.reserve(rows->size());
    for (const auto& row : *rows) links.push_back(prefix + encode_path_value(row.path));
    return QueryAnswer{pretty_list(links), std::move(notice)};
}

utils::Result<std::string> album_tool(const ToolContext& context) {
    auto pool = context.open_pool();
    if (!pool) return std::move(pool).error();
    auto session = pool->acquire();
    if (!session) return std::move(session).error();
    auto names = database::items::shared_albums::album_names(*session);
    if (!names) return std::move(names).error();
    std::vector<std::string> kept;
    for (auto& name : *names) {
        // Names of blanks only are dropped; the others keep their spacing, as `trim` is only used
        // for the test.
        if (!utils::text::trim(name).empty()) kept.push_back(std::move(name));
    }
    return pretty_list(kept);
}

// "required" and the property types tell clients what `QueryToolParameters::from_json` accepts, so
// a field changed there has to change here too.
json QueryTool::tool() {
    auto property = [](std::string_view type, std::string_view description) {
        return json{{"type", type}, {"description", description}};
    };
    return json{
        {"name", "query"},
        {"description",
         "Search for photos/images in the Tesvani photo library.(Suggest displaying the results to the user using IMG "
         "Markdown. example: ![filename](http://127.0.0.1:10246/photos/123456)"},
        {"inputSchema",
         json{{"type", "object"},
              {"properties",
               json{{"limit", property("number", "Limit the number of photos to retrieve; if left blank, the default "
                                                 "is 1, with a maximum of 5000.")},
                    {"target",
                     property("number",
                              "Search target: [0,1]; 0 (default): (filename, file type, image description, image "
                              "keywords, geolocation, camera, OCR), 1: Search within the image. (semantic "
                              "search).Recommend including this parameter with each request, as instructed.")},
                    {"album", property("string", "Search within the specified album. You should query for "
                                                 "available albums before passing this parameter.")},
                    {"search", property("string", "Search keywords.")},
                    {"disable_thumbnails", property("boolean", "Disable thumbnails. default: false")}}},
              {"required", json::array({"search"})}}},
        {"annotations", annotations("Photos/Images Query Tool")}};
}

json QueryTool::call(const json* arguments, const ToolContext& context) {
    auto parameters = QueryToolParameters::from_json(arguments);
    if (!parameters) return text_result(error_text("Invalid parameters", parameters.error()), true);
    auto answer = query_tool(*parameters, context);
    if (!answer) return text_result(error_text("Tool execution error", answer.error()), true);
    json out = text_result(answer->links, false);
    // A second text item keeps the list itself machine-readable.
    if (answer->notice) out["content"].push_back(json{{"type", "text"}, {"text", *answer->notice}});
    return out;
}

json AlbumTool::tool() {
    return json{{"name", "album"},
                {"description", "Show all albums within the Tesvani photo library."},
                {"inputSchema", json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}}},
                {"annotations", annotations("Albums Show Tool")}};
}

json AlbumTool::call(const json* arguments, const ToolContext& context) {
    auto parameters = AlbumToolParameters::from_json(arguments);
    if (!parameters) return text_result(error_text("Invalid parameters", parameters.error()), true);
    auto text = album_tool(context);
    if (!text) return text_result(error_text("Tool execution error", text.error()), true);
    return text_result(*text, false);
}

}  // namespace tesvani::mcp_server::tools
