#include "server/read/json.h"

#include "utils/json.h"

#include <fmt/core.h>

namespace tesvani::server::read {

bool has_json_content_type(const Request& request) {
    auto type = request.header("content-type");
    if (!type) return false;
    std::string_view mime = type->substr(0, type->find(';'));
    while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
    if (iequals(mime, "application/json")) return true;
    return mime.size() > 5 && iequals(mime.substr(mime.size() - 5), "+json") &&
           iequals(mime.substr(0, 12), "application/");
}

utils::Result<nlohmann::json, error::Error> json_value(const Request& request) {
    if (!has_json_content_type(request)) {
        return error::status(415, "Expected request with `Content-Type: application/json`");
    }
    // A member given twice would be read one way here and maybe another way by a proxy in
    // front; deep nesting would exhaust the stack of the walks after the parse.
    auto parsed = utils::json::parse_strict(request.body);
    if (!parsed) {
        return error::status(400, fmt::format("Failed to parse the request body as JSON: {}",
                                              parsed.error().describe()));
    }
    return std::move(*parsed);
}

error::Error shape_error(std::string_view what) {
    return error::status(422,
                         fmt::format("Failed to deserialize the JSON body into the target type: {}", what));
}

}  // namespace tesvani::server::read
