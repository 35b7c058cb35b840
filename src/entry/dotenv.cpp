/*
 * Finds the nearest ".env" that passes the ownership and permission checks, parses it and exports
 * its variables. The walk upwards hands back an open descriptor, and the text is read from that
 * same descriptor, so the file checked is the file used. The parser turns the whole text into
 * pairs before the first one reaches the environment. Reasons for rejecting a file gather in the
 * LoadReport, which the caller prints. The lookup by path alone makes the same walk but closes the
 * file and drops the reasons.
 */
#include "entry/dotenv.h"

#include "utils/env.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::entry::dotenv {
namespace {

namespace fs = std::filesystem;

// A dot may be part of a key, but substitute leaves it out of the bare form: `$HOST.local`
// resolves HOST and keeps `.local`.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // The carriage return is dropped at the end only, so files with CRLF line ends give clean
    // unquoted values.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// One forward pass with pos_ as the cursor; each step leaves it where the next one starts. The
// text and the lookup function are referenced, not copied, so both must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& lookup)
        : text_(text), lookup_(lookup) {}

    // Each turn reads one entry or skips one blank or comment line. The first malformed line drops
    // all pairs read so far. A key given twice yields two pairs in file order, while later
    // references see the newer value.
    utils::Result<std::vector<std::pair<std::string, std::string>>> run() {
        std::vector<std::pair<std::string, std::string>> out;
        while (pos_ < text_.size()) {
            ++line_;
            skip_blanks();
            if (at_end_of_line()) {
                skip_line();
                continue;
            }
            // The prefix needs its space: `export=1` defines a variable named export.
            if (text_.substr(pos_, 7) == "export ") {
                pos_ += 7;
                skip_blanks();
            }
            std::size_t start = pos_;
            while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
            std::string key(text_.substr(start, pos_ - start));
            skip_blanks();
            if (key.empty() || pos_ >= text_.size() || text_[pos_] != '=') {
                return utils::Error(fmt::format("line {}: expected KEY=VALUE", line_));
            }
            ++pos_;
            skip_blanks();
            auto value = read_value();
            if (!value) return std::move(value).error();
            // Recorded before the next line is read, so that `A=1` followed by `B=${A}2` gives B
            // the value 12.
            defined_[key] = *value;
            out.emplace_back(std::move(key), std::move(*value));
        }
        return out;
    }

private:
    void skip_blanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }
    bool at_end_of_line() const {
        return pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '#';
    }
    void skip_line() {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        if (pos_ < text_.size()) ++pos_;
    }

    // Values from this text win over the lookup, and an unknown name becomes empty text rather
    // than an error.
    std::string resolve(std::string_view name) {
        auto it = defined_.find(std::string(name));
        if (it != defined_.end()) return it->second;
        auto value = lookup_(name);
        return value ? *value : std::string();
    }

    // Appends ${NAME} or $NAME at `at` (pointing at '$'); returns the index after it.
    std::size_t substitute(std::string_view source, std::size_t at, std::string& out) {
        std::size_t i = at + 1;
        if (i < source.size() && source[i] == '{') {
            auto close = source.find('}', i);
            if (close == std::string_view::npos) {
                // Without a closing brace the rest is copied as it stands, `$` included.
                out += source.substr(at);
                return source.size();
            }
            // The resolved text is not scanned again, so a `$` inside it stays literal and a
            // self-reference cannot loop.
            out += resolve(source.substr(i + 1, close - i - 1));
            return close + 1;
        }
        std::size_t start = i;
        while (i < source.size() && is_name_char(source[i]) && source[i] != '.') ++i;
        // A `$` with no name after it is kept, as in `a$-b`.
        if (i == start) {
            out += '$';
            return at + 1;
        }
        out += resolve(source.substr(start, i - start));
        return i;
    }

    // Starts at the first character of the value and, on success, leaves the cursor at the start
    // of the next line. Only quoted values may span lines.
    utils::Result<std::string> read_value() {
        if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) {
            char quote = text_[pos_++];
            std::string value;
            while (pos_ < text_.size() && text_[pos_] != quote) {
                char c = text_[pos_];
                // Escapes work in double quotes only. Besides n, t and r, the escaped character
                // stands for itself, which is how `\"`, `\$` and `\\` are written.
                if (quote == '"' && c == '\\' && pos_ + 1 < text_.size()) {
                    char next = text_[pos_ + 1];
                    value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
                    pos_ += 2;
                } else if (quote == '"' && c == '$') {
                    // Substitution sees the text only up to the next double quote, so an unclosed
                    // `${` cannot swallow the closing quote.
                    std::size_t end = text_.find('"', pos_);
                    std::string_view rest = text_.substr(pos_, end == std::string_view::npos ? end : end - pos_);
                    std::size_t used = substitute(rest, 0, value);
                    pos_ += used;
                } else {
                    if (c == '\n') ++line_;
                    value += c;
                    ++pos_;
                }
            }
            if (pos_ >= text_.size()) return utils::Error(fmt::format("line {}: unterminated quote", line_));
            ++pos_;
            skip_blanks();
            if (!at_end_of_line()) return utils::Error(fmt::format("line {}: text after closing quote", line_));
            skip_line();
            return value;
        }
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] != '\n') {
            // A `#` opens a comment only at the start of the value or after a blank: `a#b` is kept
            // whole, `a #b` gives `a`.
            if (text_[end] == '#' && (end == pos_ || text_[end - 1] == ' ' || text_[end - 1] == '\t')) break;
            ++end;
        }
        // Trimmed before substitution, so blanks that come from a resolved variable survive.
        std::string_view raw = trim(text_.substr(pos_, end - pos_));
        pos_ = end;
        skip_line();
        std::string value;
        for (std::size_t i = 0; i < raw.size();) {
            if (raw[i] == '$') {
                i = substitute(raw, i, value);
            } else {
                value += raw[i++];
            }
        }
        return value;
    }

    std::string_view text_;
    const std::function<std::optional<std::string>(std::string_view)>& lookup_;
    std::size_t pos_ = 0;
    int line_ = 0;
    std::map<std::string, std::string> defined_;
};

}  // namespace

namespace {

// Why a ".env" is not the user's alone: someone else wrote it or could swap it.
std::optional<std::string> distrust(const struct stat& file, const struct stat& folder) {
    const uid_t self = ::geteuid();
    if (file.st_uid != self && file.st_uid != 0) return fmt::format("owned by uid {}", file.st_uid);
    if ((file.st_mode & S_IWOTH) != 0) return std::string("writable by others");
    // A group may hold other users than this one.
    if ((file.st_mode & S_IWGRP) != 0) return std::string("writable by its group");
    // With the sticky bit, as on /tmp, users who merely have write access cannot rename or remove
    // another user's file, so a shared folder is accepted there.
    if ((folder.st_mode & S_ISVTX) == 0) {
        if ((folder.st_mode & S_IWOTH) != 0) return std::string("in a folder writable by others");
        if ((folder.st_mode & S_IWGRP) != 0) return std::string("in a folder writable by its group");
        if (folder.st_uid != self && folder.st_uid != 0) {
            return fmt::format("in a folder of uid {}", folder.st_uid);
        }
    }
    return std::nullopt;
}

// The nearest trusted ".env", opened; files passed over on the way go to `report`.
struct Found {
    fs::path path;
    // Open, and owned by whoever receives the Found: both callers close it.
    int fd;
};

std::optional<Found> open_nearest(const fs::path& start, LoadReport& report) {
    std::error_code ec;
    // The walk needs an absolute path, since the parents of a relative one run out before the
    // root.
    fs::path dir = fs::absolute(start, ec);
    if (ec) return std::nullopt;
    while (true) {
        fs::path candidate = dir / ".env";
        // A link is followed only when it is the user's own (or root's): in a shared folder such
        // as /tmp anyone may plant one. In a folder others cannot write into, it stays as checked.
        struct stat link {};
        std::optional<std::string> link_why;
        // Stays the folder searched for a plain file and becomes the real file's folder for a
        // link, so that both places are checked.
        fs::path target_dir = dir;
        if (::lstat(candidate.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            if (link.st_uid != ::geteuid() && link.st_uid != 0) {
                link_why = fmt::format("a link of uid {}", link.st_uid);
            } else {
                std::error_code resolve_error;
                target_dir = fs::canonical(candidate, resolve_error).parent_path();
            }
        }
        if (link_why) {
            report.passed_over.push_back(fmt::format("{}: {}", candidate.string(), *link_why));
            if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
            dir = dir.parent_path();
            continue;
        }
        // Checked on the open file itself, so that it cannot be swapped after the check.
        int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        // The open does not block, so a FIFO named ".env" cannot hang the start; the regular-file
        // test then skips it without a report.
        if (fd >= 0) {
            struct stat file {};
            struct stat folder {};
            struct stat target_folder {};
            if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && ::stat(dir.c_str(), &folder) == 0 &&
                ::stat(target_dir.c_str(), &target_folder) == 0) {
                auto why = distrust(file, folder);
                if (!why) why = distrust(file, target_folder);
                if (!why) return Found{candidate, fd};
                report.passed_over.push_back(fmt::format("{}: {}", candidate.string(), *why));
            }
            ::close(fd);
        } else if (errno != ENOENT && errno != ENOTDIR) {
            // No file here is the normal case and goes unreported; other failures, such as a
            // denied permission, are noted and the walk goes on.
            report.passed_over.push_back(fmt::format("{}: {}", candidate.string(), std::strerror(errno)));
        }
        // The root is its own parent, which ends the walk.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

}  // namespace

std::optional<fs::path> find(const fs::path& start) {
    LoadReport ignored;
    auto found = open_nearest(start, ignored);
    if (!found) return std::nullopt;
    ::close(found->fd);
    return found->path;
}

utils::Result<std::vector<std::pair<std::string, std::string>>> parse(
    std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& lookup) {
    return Parser(text, lookup).run();
}

LoadReport load(const fs::path& start) {
    LoadReport report;
    auto found = open_nearest(start, report);
    if (!found) return report;
    std::string text;
    char buffer[8192];
    ssize_t n;
    // Zero bytes mark the end of the file; a read interrupted by a signal is repeated.
    while ((n = ::read(found->fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            report.passed_over.push_back(fmt::format("{}: {}", found->path.string(), std::strerror(errno)));
            ::close(found->fd);
            return report;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(found->fd);
    auto pairs = parse(text, [](std::string_view name) { return utils::env::get(name); });
    if (!pairs) {
        report.passed_over.push_back(fmt::format("{}: {}", found->path.string(), pairs.error().describe()));
        return report;
    }
    for (const auto& [key, value] : *pairs) utils::env::set_if_absent(key, value);
    // Set last, so a report names a loaded file only after its pairs were applied.
    report.loaded = found->path;
    return report;
}

}  // namespace tesvani::entry::dotenv
