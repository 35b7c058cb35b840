#include "server/cross_site.h"

#include "server/request.h"

namespace tesvani::server::cross_site {
namespace {

constexpr std::string_view OTHER_SITE = "Cross-site request refused";
constexpr std::string_view OTHER_ORIGIN = "Origin not allowed";
constexpr std::string_view OTHER_REFERER = "Cross-site request refused (Referer)";

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto authority_end = url.find_first_of("/?#", colon + 3);
    auto authority = url.substr(colon + 3, authority_end == std::string_view::npos
                                               ? std::string_view::npos
                                               : authority_end - colon - 3);
    if (authority.empty()) return std::nullopt;
    return std::string(url.substr(0, colon + 3)) + std::string(authority);
}

std::optional<std::string_view> refusal(const Marks& marks,
                                        const std::function<bool(std::string_view)>& is_own_origin) {
    if (marks.origin) {
        // The desktop window's own requests come marked cross-site, with its Origin.
        if (!is_own_origin(*marks.origin)) return OTHER_ORIGIN;
        return std::nullopt;
    }
    if (marks.fetch_site) {
        // "none" is the user's own navigation (typed or bookmarked); another port on the same
        // host is another origin, so "same-site" is refused like "cross-site".
        if (iequals(*marks.fetch_site, "cross-site") || iequals(*marks.fetch_site, "same-site")) {
            return OTHER_SITE;
        }
        return std::nullopt;
    }
    if (marks.referer) {
        auto origin = origin_of(*marks.referer);
        if (!origin || !is_own_origin(*origin)) return OTHER_REFERER;
    }
    return std::nullopt;
}

}  // namespace tesvani::server::cross_site
