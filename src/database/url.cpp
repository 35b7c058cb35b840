/*
 * Prepares database URLs in two steps. build_database_url takes the configured text or a default
 * path, forces the `mode` pair to match the wanted access and reassembles the URL; sqlite_target
 * turns such a URL into a "file:" name and notes whether it is read-only. Both escape the text
 * leniently before the strict parser sees it, so that spaces and non-ASCII characters in paths are
 * accepted.
 */
#include "database/url.h"

#include <boost/url/parse.hpp>

#include <utility>
#include <vector>

namespace tesvani::database {
namespace {

// Characters that a URL parser percent-encodes in a path instead of refusing them.
bool needs_escape(unsigned char c) {
    // Covers control characters, the space, DELETE and every byte of a multi-byte UTF-8 character.
    if (c <= 0x20 || c >= 0x7f) return true;
    switch (c) {
        case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '^':
        case '\\':
            return true;
        default:
            return false;
    }
}

// A '%' passes through unchanged, so text that is already escaped is not escaped twice. A space
// becomes %20 and the two bytes of é become %C3%A9. The loop reads unsigned bytes because a
// negative char would index outside HEX.
std::string escape_lenient(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (needs_escape(c)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a query key or value: "a%2Fb+c" gives "a/b c". A '%' without two hex digits after it is
// kept as it stands, so decoding cannot fail.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Undoes form_decode for the rebuilt query. A literal plus sign has to become %2B, since a bare
// one would be read back as a space.
std::string form_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '*' || c == '-' || c == '.' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    std::string text = path.generic_string();
    if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
    return text;
}

}  // namespace

utils::Result<std::string> build_database_url(std::optional<std::string_view> configured,
                                              const std::filesystem::path& data_dir,
                                              bool writable) {
    const std::string_view mode = writable ? "rwc" : "ro";
    std::string text = configured ? std::string(*configured)
                                  : "sqlite://" + path_text(data_dir / "database.db");

    // The view refers to `escaped`, which must outlive it.
    const std::string escaped = escape_lenient(text);
    auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed) return utils::Error(parsed.error().message());
    const auto& url = *parsed;

    std::vector<std::pair<std::string, std::string>> pairs;
    bool had_mode = false;
    if (url.has_query()) {
        std::string_view query = url.encoded_query();
        while (!query.empty()) {
            auto amp = query.find('&');
            // Without a further '&', amp is npos and substr takes the whole rest; the next line
            // then empties the query, which ends the loop.
            std::string_view part = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
            if (part.empty()) continue;
            auto eq = part.find('=');
            std::string key = form_decode(part.substr(0, eq));
            std::string value =
                eq == std::string_view::npos ? std::string{} : form_decode(part.substr(eq + 1));
            // The key is compared after decoding, so an escaped spelling of it is overridden too.
            if (key == "mode") {
                value = std::string(mode);
                had_mode = true;
            }
            pairs.emplace_back(std::move(key), std::move(value));
        }
    }
    if (!had_mode) pairs.emplace_back("mode", std::string(mode));

    std::string out(url.scheme());
    out += ':';
    if (url.has_authority()) {
        out += "//";
        out += std::string_view(url.encoded_authority());
    }
    out += std::string_view(url.encoded_path());
    // The '?' needs no condition, because at least the mode pair is present by now.
    out += '?';
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out += '&';
        out += form_encode(pairs[i].first);
        out += '=';
        out += form_encode(pairs[i].second);
    }
    if (url.has_fragment()) {
        out += '#';
        out += std::string_view(url.encoded_fragment());
    }
    return out;
}

utils::Result<SqliteTarget> sqlite_target(std::string_view text) {
    const std::string escaped = escape_lenient(text);
    auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed) return utils::Error(parsed.error().message());
    const auto& url = *parsed;
    if (url.scheme() != "sqlite") {
        return utils::Error("unsupported database URL scheme \"" + std::string(url.scheme()) +
                            "\"");
    }
    SqliteTarget target;
    // "sqlite://name.db" names a file relative to the working directory.
    target.uri = "file:";
    if (url.has_authority()) target.uri += std::string_view(url.encoded_host());
    target.uri += std::string_view(url.encoded_path());
    if (url.has_query()) {
        target.uri += '?';
        // The query is copied still encoded.
        target.uri += std::string_view(url.encoded_query());
        std::string_view query = url.encoded_query();
        while (!query.empty()) {
            auto amp = query.find('&');
            std::string_view part = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
            // Compares the raw text, which matches the form build_database_url writes, as
            // form_encode leaves these letters unchanged.
            if (part == "mode=ro") target.read_only = true;
        }
    }
    return target;
}

}  // namespace tesvani::database
