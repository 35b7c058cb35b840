// Raw bytes as one HTTP request: the parser with the server's limits, then the router and every
// reader a route may apply to what the parser accepted.
#include "server/cookies.h"
#include "server/middleware/auth.h"
#include "server/read/json.h"
#include "server/read/multipart.h"
#include "server/read/query.h"
#include "server/request.h"
#include "server/router.h"

#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace tesvani::server;
namespace http = boost::beast::http;

Handler ok() {
    return [](Request&) -> error::HandlerResult { return Reply::text("ok"); };
}

// The shapes of the server's route table: literals, captures, nested resources.
const Router& routes() {
    // Built on the first call and shared by all later inputs. The inner routers are filled first,
    // then moved into the outer ones.
    static const Router router = [] {
        Router images;
        images.resource({ok(), ok(), ok(), ok(), ok(), ok(), ok(), ok(), ok()});
        // With both prefixes the full path is /api/images/items/dir/7, where "7" is the `id` that
        // path_i32 reads.
        images.get("/items/dir/:id", ok());
        images.post("/items/faces", ok());
        Router api;
        api.get("/", ok());
        api.nest("/images", std::move(images));
        api.post("/upload/file", ok());
        Router root;
        root.get("/_ping", ok());
        root.post("/login", ok());
        root.nest("/api", std::move(api));
        return root;
    }();
    return router;
}

// Runs every reader whether or not a route matched, since each must cope with any request the
// parser accepts. The captures have to be stored in the request before path_i32 looks for them.
void read_everything(Request& request) {
    std::map<std::string, std::string, std::less<>> params;
    auto match = routes().match(request.method, request.path, params);
    request.params = std::move(params);
    (void)read::path_i32(request, "id");
    if (request.query) (void)read::Query::parse(*request.query);
    (void)read::json_value(request);
    if (auto form = read::Multipart::of(request)) {
        // Stops at an error or after the last part; the cap bounds the work one input can cause.
        for (int i = 0; i < 64; ++i) {
            auto part = form->next();
            if (!part || !*part) break;
        }
    }
    (void)cookies::has_cookie(request, "authorization");
    (void)middleware::auth::find_token(request);
    (void)middleware::auth::is_public_path(request.path);
    (void)match;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(32 * 1024);
    parser.body_limit(1 << 20);
    // Without this, put() would stop once the header is complete and leave the body for another
    // call.
    parser.eager(true);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Fed in two pieces, as reads split it: the parser must keep its state between them.
    std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    boost::system::error_code ec;
    std::string buffer;
    // Ten bytes starting with "G" (71) split at 71 % 11 = 5. Either piece may be empty.
    for (auto piece : {input.substr(0, split), input.substr(split)}) {
        buffer += piece;
        while (!buffer.empty() && !parser.is_done()) {
            auto used = parser.put(boost::asio::buffer(buffer), ec);
            buffer.erase(0, used);
            // Not a failure: the unread bytes stay in `buffer`, and the next piece is appended to
            // them.
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) return 0;
        }
    }
    if (!parser.is_done()) return 0;

    const auto& in = parser.get();
    Request request;
    request.method_text = std::string(in.method_string());
    request.method = method_from_name(request.method_text);
    request.target = std::string(in.target());
    // "/a?b=1" gives the path "/a" and the query "b=1". "/a?" gives an empty query, while "/a"
    // leaves it absent.
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : in) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.body = in.body();
    read_everything(request);
    return 0;
}
