/*
 * Decides from the text alone, without resolving names, whether a URL may use plain http, by
 * cutting out its host part and matching that against the loopback forms.
 */
#include "utils/loopback.h"

#include <algorithm>

namespace tesvani::utils::loopback {

bool is_loopback_host(std::string_view host) {
    if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
    host = host.substr(0, host.find(':'));
    if (host == "localhost") return true;
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    // The bound is <= so that a trailing dot yields one more, empty part and "127.0.0.1." is
    // refused; after a normal last part `at` is size + 1 and the loop ends.
    for (std::size_t at = 0; at <= host.size(); ++parts) {
        const auto end = std::min(host.find('.', at), host.size());
        const auto part = host.substr(at, end - at);
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        int value = 0;
        for (char c : part) value = value * 10 + (c - '0');
        if (value > 255) return false;
        at = end + 1;
    }
    // Shortened forms such as "127.1" end with two parts and are refused.
    return parts == 4;
}

std::string allowed_protocols(std::string_view url) {
    constexpr std::string_view plain = "http://";
    if (!url.starts_with(plain)) return "https";
    std::string_view rest = url.substr(plain.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // A user part would let "127.0.0.1@elsewhere" pass for local.
    if (rest.find('@') != std::string_view::npos) return "https";
    return is_loopback_host(rest) ? "http,https" : "https";
}

}  // namespace tesvani::utils::loopback
