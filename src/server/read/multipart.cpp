/*
 * Walks an in-memory multipart/form-data body one part at a time. Multipart::of takes the boundary
 * from the content type, and each call to next then moves a shared position from one delimiter to
 * the following one, returning the part between them. Part data is a view into the body, so the
 * body must outlive it, while names and the content type are copied. The closing delimiter sets a
 * flag that makes later calls return none.
 */
#include "server/read/multipart.h"

#include <fmt/core.h>

namespace tesvani::server::read {
namespace {

error::Error malformed(std::string_view what) {
    return error::status(400, fmt::format("Error parsing `multipart/form-data` request: {}", what));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of `key` among the "; key=value" parameters of a header value (quotes removed).
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
    std::size_t pos = header.find(';');
    while (pos != std::string_view::npos) {
        header.remove_prefix(pos + 1);
        std::string_view item = header;
        bool quoted = false;
        std::size_t end = 0;
        for (; end < item.size(); ++end) {
            // A semicolon inside quotes does not end the item, and a quote after a backslash does
            // not toggle the state, so filename="a;b" stays one item.
            if (item[end] == '"' && (end == 0 || item[end - 1] != '\\')) quoted = !quoted;
            if (item[end] == ';' && !quoted) break;
        }
        item = trim(item.substr(0, end));
        auto eq = item.find('=');
        if (eq != std::string_view::npos && iequals(trim(item.substr(0, eq)), key)) {
            auto value = trim(item.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                std::string out;
                for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                    // The backslash of an escape is dropped and the next character kept: "a\"b" in
                    // quotes reads as a"b. The bound stops the skip from landing on the closing
                    // quote.
                    if (value[i] == '\\' && i + 2 < value.size()) ++i;
                    out += value[i];
                }
                return out;
            }
            return std::string(value);
        }
        // end is an offset into header, which still starts where item did before trimming, so it
        // points at the semicolon that the next pass removes.
        pos = end < header.size() ? end : std::string_view::npos;
    }
    return std::nullopt;
}

}  // namespace

Multipart::Multipart(std::string_view body, std::string boundary)
    : body_(body), delimiter_("--" + std::move(boundary)) {}

utils::Result<Multipart, error::Error> Multipart::of(const Request& request) {
    auto type = request.header("content-type");
    std::string_view mime = type ? trim(type->substr(0, type->find(';'))) : std::string_view{};
    if (!iequals(mime, "multipart/form-data")) {
        return error::status(400, "Invalid `boundary` for `multipart/form-data` request");
    }
    // type can be dereferenced here because a missing header leaves mime empty and has already
    // been refused.
    auto boundary = parameter(*type, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200) {
        return error::status(400, "Invalid `boundary` for `multipart/form-data` request");
    }
    return Multipart(request.body_bytes(), std::move(*boundary));
}

// Between calls position_ rests on the first dash of a delimiter, which is what lets the next call
// step over it by its size. After an error the position may be in the middle of a part, so reading
// should not go on.
utils::Result<std::optional<Part>, error::Error> Multipart::next() {
    if (finished_) return std::optional<Part>{};
    if (!started_) {
        // The preamble before the first delimiter is skipped.
        auto first = body_.find(delimiter_);
        if (first == std::string_view::npos) return malformed("no boundary found");
        position_ = first;
        started_ = true;
    }
    // At a delimiter: "--boundary" then "--" (the end) or CRLF (a part follows).
    position_ += delimiter_.size();
    auto rest = body_.substr(position_);
    if (rest.substr(0, 2) == "--") {
        finished_ = true;
        return std::optional<Part>{};
    }
    auto line_end = rest.find("\r\n");
    // Only blanks and tabs may stand between the boundary and its CRLF.
    if (line_end == std::string_view::npos || !trim(rest.substr(0, line_end)).empty()) {
        return malformed("incomplete boundary line");
    }
    position_ += line_end + 2;

    Part part;
    bool has_disposition = false;
    while (true) {
        rest = body_.substr(position_);
        auto end = rest.find("\r\n");
        if (end == std::string_view::npos) return malformed("incomplete part headers");
        auto line = rest.substr(0, end);
        position_ += end + 2;
        // An empty line ends the headers, and position_ is already past its CRLF, at the first
        // byte of data.
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return malformed("invalid part header");
        auto name = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (iequals(name, "content-disposition")) {
            has_disposition = true;
            part.name = parameter(value, "name");
            part.file_name = parameter(value, "filename");
        } else if (iequals(name, "content-type")) {
            part.content_type = std::string(value);
        }
    }
    if (!has_disposition) return malformed("part without Content-Disposition");

    // The CRLF before a delimiter belongs to the delimiter and not to the data, so it is part of
    // the search text.
    std::string closing = "\r\n" + delimiter_;
    auto data_end = body_.find(closing, position_);
    if (data_end == std::string_view::npos) return malformed("incomplete part body");
    part.data = body_.substr(position_, data_end - position_);
    // Skips just the CRLF, leaving position_ on the delimiter for the next call: with data_end at
    // 100, it becomes 102.
    position_ = data_end + 2;
    return std::optional<Part>(std::move(part));
}

}  // namespace tesvani::server::read
