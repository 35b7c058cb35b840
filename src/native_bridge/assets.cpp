/*
 * Answers request paths from a table of Brotli-compressed files. A lookup decodes the path, tries
 * a few candidate names in turn, decompresses the first hit and works out its type from the bytes
 * and the requested name. The compressed table is only read, and nothing decompressed is kept,
 * except for the full copy, which is built once on demand.
 */
#include "native_bridge/assets.h"

#include <brotli/decode.h>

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
    auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10); };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decoding is a single pass, so "%2541" gives "%41" and not "A". An incomplete or
        // malformed escape, as in "100%", is kept as written.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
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

}  // namespace

std::string content_type(std::string_view path, std::string_view bytes) {
    if (ends_with(path, ".svg")) return "image/svg+xml";
    // Leading bytes go before the extension, so PNG data under an ".ico" name is still sent as
    // PNG.
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
    if (bytes.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
    // The length check has to come before `substr(8, 4)`, which throws when the start lies past
    // the end.
    if (bytes.substr(0, 4) == "RIFF" && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
    if (bytes.substr(0, 4) == "wOF2") return "font/woff2";
    if (bytes.substr(0, 4) == "wOFF") return "font/woff";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".wasm")) return "application/wasm";
    if (ends_with(path, ".ico")) return "image/x-icon";
    return "text/html";
}

utils::Result<std::string> decompress(const Entry& entry) {
    std::string out(entry.size, '\0');
    std::size_t size = out.size();
    auto status = BrotliDecoderDecompress(entry.stored.size(), reinterpret_cast<const std::uint8_t*>(entry.stored.data()),
                                          &size, reinterpret_cast<std::uint8_t*>(out.data()));
    // The buffer has exactly the recorded size: a longer stream makes the decoder fail, and a
    // shorter one is caught by comparing sizes.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size) {
        return utils::Error("decompress " + std::string(entry.path));
    }
    return out;
}

std::vector<std::string> script_hashes() {
    std::vector<std::string> hashes;
    for (const auto& entry : table()) {
        // The single quotes belong to the text, as a Content-Security-Policy hash source requires
        // them.
        if (ends_with(entry.path, ".js")) hashes.push_back("'sha256-" + std::string(entry.sha256) + "'");
    }
    return hashes;
}

std::optional<Resolved> resolve(std::string_view request_path) {
    std::string path = decode_percent(request_path);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const std::string key = "/" + path;
    // For "/about" this tries "/about", "/about.html", "/about/index.html" and at last the main
    // page.
    const std::string tried[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : tried) {
        const Entry* entry = find(candidate);
        if (entry == nullptr) continue;
        auto bytes = decompress(*entry);
        // A damaged stream ends the lookup; later candidates are not tried.
        if (!bytes) return std::nullopt;
        std::string mime = content_type(path, *bytes);
        return Resolved{std::move(*bytes), std::move(mime)};
    }
    return std::nullopt;
}

const std::vector<PlainFile>& plain_table() {
    // The static initializer runs once even if several threads make the first call; the others
    // wait for it. Entries that fail to decompress are left out.
    static const std::vector<PlainFile> files = [] {
        std::vector<PlainFile> out;
        for (const auto& entry : table()) {
            auto bytes = decompress(entry);
            if (bytes) out.push_back({std::string(entry.path), std::string(entry.mime), std::move(*bytes)});
        }
        return out;
    }();
    return files;
}

}  // namespace tesvani::native_bridge::assets
