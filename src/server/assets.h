#pragma once

#include "server/error.h"
#include "server/request.h"
#include "server/router.h"

#include <string_view>

// The embedded web interface as the local server answers it, so that a browser pointed at the
// server's own address gets a working page. Only reads of the asset table: nothing here touches
// the library.
namespace tesvani::server::assets {

//! 404 "Not Found".
Reply not_found();

//! True for the paths the page's own router shows ("/", "/index.html", "/empty", "/login",
//! "/home" and below): each is answered with the main page.
bool is_page_route(std::string_view path);

//! GET or HEAD of an embedded file by its exact path, or of a page route (the main page);
//! anything else, other methods included, is `not_found`.
error::HandlerResult page(Request& request);

//! Registers `page` for GET at every page route and at the path of every embedded file, so
//! that other methods there are refused on the request's head (405) and other paths stay 404.
void add_page_routes(Router& router, const RouteOptions& options);

}  // namespace tesvani::server::assets
