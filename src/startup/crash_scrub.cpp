#include "startup/crash_scrub.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace tesvani::startup::crash_scrub {
namespace {

constexpr std::array<std::string_view, 44> PHOTO_EXTENSIONS = {
    "jpg", "jpeg", "jpe", "jfif", "png", "gif", "webp", "avif", "heic", "heif", "tif",
    "tiff", "bmp", "jxl", "jp2", "qoi", "ico", "exr", "hdr", "psd", "svg", "dng",
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "orf", "rw2", "raf",
    "srw", "pef", "x3f", "raw", "rwl", "3fr", "erf", "kdc", "mrw", "mos", "iiq"};
constexpr std::array<std::string_view, 11> VIDEO_EXTENSIONS = {"mp4", "mov", "m4v", "mkv", "avi", "webm",
                                                               "3gp", "mts", "m2ts", "wmv", "flv"};
// The program's own routes: a request line names them, and what follows their "?" is scrubbed.
constexpr std::array<std::string_view, 12> ROUTES = {"/api/",   "/endpoint/", "/ws",        "/_ping",
                                                     "/assets/", "/mcp",      "/album",     "/login",
                                                     "/proxy",  "/reverse_proxy", "/share.html", "/index.html"};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool is_known_extension(std::string_view ext) {
    const auto low = lower(ext);
    return is_one_of(PHOTO_EXTENSIONS, low) || is_one_of(VIDEO_EXTENSIONS, low);
}

bool is_encoded_slash(std::string_view text, std::size_t at) {
    return text.substr(at, 3) == "%2F" || text.substr(at, 3) == "%2f";
}

// Where a path starts at `at`: its first byte is "/", "~/" or "%2F" and the byte before ends a word.
bool starts_path(std::string_view text, std::size_t at) {
    const bool slash = text[at] == '/' || (text[at] == '~' && text.substr(at + 1, 1) == "/");
    const bool encoded = is_encoded_slash(text, at);
    if (!slash && !encoded) return false;
    if (at == 0) return true;
    const char before = text[at - 1];
    if (encoded && before == '/') return true;
    return std::string_view(" \t=([{,:;\"'`<").find(before) != std::string_view::npos;
}

// Where the stretch of text that may belong to the path at `from` ends.
std::size_t stretch_end(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (std::string_view("\n\r\"'`<>|&;").find(c) != std::string_view::npos) return i;
        const auto next = text.substr(i, 3);
        if (next.starts_with(": ") || next.starts_with(", ") || next == " - ") return i;
    }
    return text.size();
}

std::string decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// The kind of a file or folder by its last component.
std::string kind_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "<folder>";
    const auto ext = name.substr(dot + 1);
    if (ext.size() > 5 || !std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
        return "<folder>";
    }
    const auto low = lower(ext);
    if (is_one_of(PHOTO_EXTENSIONS, low)) return "<photo>." + low;
    if (is_one_of(VIDEO_EXTENSIONS, low)) return "<video>." + low;
    return "<file>." + low;
}

// The end of the path that starts the stretch [from, end): its last component ends at the last
// known picture or video extension followed by a space or the end, else at its first space.
std::size_t path_end(std::string_view text, std::size_t from, std::size_t end) {
    const auto stretch = text.substr(from, end - from);
    const auto last_slash = stretch.rfind('/');
    const auto tail_from = last_slash == std::string_view::npos ? 0 : last_slash + 1;
    std::optional<std::size_t> known;
    for (auto dot = stretch.find('.', tail_from); dot != std::string_view::npos; dot = stretch.find('.', dot + 1)) {
        auto stop = stretch.find_first_of(" \t", dot);
        if (stop == std::string_view::npos) stop = stretch.size();
        if (stop > dot + 1 && is_known_extension(stretch.substr(dot + 1, stop - dot - 1))) known = stop;
    }
    if (known) return from + *known;
    const auto space = stretch.find_first_of(" \t", tail_from);
    return space == std::string_view::npos ? end : from + space;
}

}  // namespace

std::string without_paths(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!starts_path(text, i)) {
            out.push_back(text[i++]);
            continue;
        }
        const auto rest = text.substr(i);
        const auto is_route = [&](std::string_view r) {
            return rest.starts_with(r) && (r.ends_with('/') || rest.size() == r.size() ||
                                           std::string_view("/? \t").find(rest[r.size()]) != std::string_view::npos);
        };
        if (std::any_of(ROUTES.begin(), ROUTES.end(), is_route)) {
            // A route up to its query or the end of the word; its segments may still hold an
            // encoded path, which the loop then finds.
            const auto stop = rest.find_first_of("? \t\"'");
            const auto keep = stop == std::string_view::npos ? rest.size() : stop;
            std::size_t j = 0;
            while (j < keep && !(j > 0 && is_encoded_slash(rest, j) && rest[j - 1] == '/')) ++j;
            out.append(rest.substr(0, std::max<std::size_t>(j, 1)));
            i += std::max<std::size_t>(j, 1);
            continue;
        }
        const auto end = stretch_end(text, i);
        const bool encoded = is_encoded_slash(text, i);
        // An encoded path holds no raw space: all of it up to the stretch's end or a space.
        std::size_t stop = end;
        if (encoded) {
            const auto space = text.substr(i, end - i).find_first_of(" \t");
            if (space != std::string_view::npos) stop = i + space;
        } else {
            stop = path_end(text, i, end);
        }
        const auto path = encoded ? decoded(text.substr(i, stop - i)) : std::string(text.substr(i, stop - i));
        auto name = std::string_view(path);
        while (!name.empty() && name.back() == '/') name.remove_suffix(1);
        const auto slash = name.rfind('/');
        out += kind_of(slash == std::string_view::npos ? name : name.substr(slash + 1));
        i = stop;
    }
    return out;
}

}  // namespace tesvani::startup::crash_scrub
