#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The gate in front of every route of the local servers: a request that a browser marks as sent
// by a page of another origin is refused before anything runs. Requests without such marks
// (scripts, curl, assistants) go on.
namespace tesvani::server::cross_site {

//! The headers a browser marks a request's source with; none for a header that is absent.
struct Marks {
    std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
    std::optional<std::string_view> origin;
    std::optional<std::string_view> referer;
};

//! Why a request with these marks is refused, or none to let it go on: a Sec-Fetch-Site of
//! "cross-site" or "same-site" unless its Origin is one of ours, an Origin that is not one of ours,
//! or, with neither header, a Referer whose origin is not one of ours. `is_own_origin` gets
//! "scheme://host[:port]" texts.
std::optional<std::string_view> refusal(const Marks& marks,
                                        const std::function<bool(std::string_view)>& is_own_origin);

//! "scheme://authority" of an absolute URL (path, query and fragment dropped); none when the
//! text has no scheme or no authority.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace tesvani::server::cross_site
