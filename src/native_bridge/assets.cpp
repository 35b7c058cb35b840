#include "native_bridge/assets.h"

#include <cctype>

namespace tesvani::native_bridge::assets {
namespace {

const Entry* find(std::string_view path) {
    for (const auto& entry : table()) {
        if (entry.path == path) return &entry;
    }
    return nullptr;
}

std::string decode_percent(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Content sniffing first (as browsers do), then the requested extension.
std::string mime_of(std::string_view path, std::string_view bytes) {
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
    if (bytes.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
    if (bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
    if (bytes.substr(0, 4) == "wOF2") return "font/woff2";
    if (bytes.substr(0, 4) == "wOFF") return "font/woff";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".wasm")) return "application/wasm";
    if (ends_with(path, ".ico")) return "image/x-icon";
    return "text/html";
}

}  // namespace

std::optional<Resolved> resolve(std::string_view request_path) {
    std::string path = decode_percent(request_path);
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    std::string tried[] = {path, path + ".html", path + "/index.html", "/index.html"};
    for (const auto& candidate : tried) {
        if (const Entry* entry = find(candidate)) {
            return Resolved{entry->bytes, mime_of(candidate, entry->bytes)};
        }
    }
    return std::nullopt;
}

}  // namespace tesvani::native_bridge::assets
