/*
 * Expands a path template with one image's values into a list of cleaned paths. The fallback texts
 * come from a request: body text is parsed, checked for repeated keys and handed to the reader for
 * parsed objects. Expansion first settles the fallbacks, then makes one pass per combination of
 * album, person and tag, replacing placeholders as plain text. Cleaning comes after replacement
 * and works on the text alone, so slashes and dots brought in by a value are resolved like those
 * of the template.
 */
#include "native/task/path_template.h"

#include "utils/json.h"
#include "utils/text.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tesvani::native::task::path_template {
namespace stdfs = std::filesystem;
namespace {

// The order must match the `fields` array in `read_default_placeholder`, which pairs the two by
// index.
constexpr const char* DEFAULT_KEYS[] = {"unknown", "album", "location", "person", "camera", "tag"};

// The last real component of a path: "." parts are skipped; none for the root or a "..".
std::optional<std::string> last_component(const stdfs::path& path) {
    std::optional<std::string> last;
    bool any = false;
    for (const auto& part : path) {
        const auto& text = part.native();
        // A trailing slash yields an empty part, so "a/b/" gives "b". A "." counts only as the
        // first part: "." alone gives ".", while "a/." gives "a".
        if (text.empty() || (text == "." && any)) continue;
        any = true;
        last = text;
    }
    if (!last || *last == "/" || *last == "..") return std::nullopt;
    return last;
}

// `from` must not be empty, or the search would not run out of matches.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Stepping past the inserted text keeps a value that contains its own placeholder, such as
        // an album named "{album}", from being replaced forever.
        pos += to.size();
    }
}

bool is_plain_letters(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\t' || c == '\n' ||
               c == '\f' || c == '\r' || c == ' ';
    });
}

// The result holds at least one item, so the nested loops in `paths` run even for an image without
// album, person or tag.
std::vector<std::string> or_default(const std::optional<std::vector<std::string>>& list,
                                    const std::string& fallback) {
    if (!list || list->empty()) return {fallback};
    return *list;
}

}  // namespace

std::string DefaultPlaceholder::unkown() const {
    if (unknown) {
        auto trimmed = utils::text::trim(*unknown);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "unknown";
}

std::string DefaultPlaceholder::unkown_value(std::string_view value, std::string_view fallback) {
    const auto v = utils::text::trim(value);
    if (v.empty()) return "";
    const auto d = utils::text::trim(fallback);
    // The untrimmed value is tested, which is why whitespace counts as plain. "unknown" with
    // "album" gives "unknown_album", "none1" with "album" gives "none1album", and a blank fallback
    // leaves "unknown" without a trailing underscore.
    if (is_plain_letters(value)) return d.empty() ? std::string(v) : fmt::format("{}_{}", v, d);
    return fmt::format("{}{}", v, d);
}

std::optional<DefaultPlaceholder> read_default_placeholder(const nlohmann::json& request) {
    DefaultPlaceholder out;
    // A request that is no object gives an empty set of fallbacks, not a failure.
    if (!request.is_object()) return out;
    std::optional<std::string>* fields[] = {&out.unknown, &out.album,  &out.location,
                                            &out.person,  &out.camera, &out.tag};
    for (std::size_t i = 0; i < std::size(DEFAULT_KEYS); ++i) {
        auto it = request.find(DEFAULT_KEYS[i]);
        if (it == request.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *fields[i] = it->get<std::string>();
    }
    return out;
}

std::optional<DefaultPlaceholder> read_default_placeholder(std::string_view request_body) {
    std::set<std::string> repeated;
    auto parsed = utils::json::parse_noting_repeats(request_body, repeated);
    if (!parsed) return std::nullopt;
    // A parsed object keeps one value per key, so repeats have to be noted during parsing. Repeats
    // of other keys do not matter here.
    for (const char* key : DEFAULT_KEYS) {
        if (repeated.contains(key)) return std::nullopt;
    }
    return read_default_placeholder(*parsed);
}

std::pair<std::optional<std::string>, std::optional<std::string>> file_stem_ext(
    const stdfs::path& path) {
    auto name = last_component(path);
    if (!name) return {std::nullopt, std::nullopt};
    const auto text = utils::text::lossy_utf8(*name);
    const auto dot = text.rfind('.');
    if (dot == std::string::npos) return {text, std::nullopt};
    // The last dot decides: "a.tar.gz" gives "a.tar" and "gz", and "name." gives "name" with no
    // extension. For ".bashrc" the missing stem makes `paths` fill {file_stem} with the unknown
    // text.
    if (dot == 0) return {std::nullopt, text.substr(1)};
    std::optional<std::string> ext;
    if (dot + 1 < text.size()) ext = text.substr(dot + 1);
    return {text.substr(0, dot), ext};
}

std::string clean_path(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (part == "..") {
            // A ".." does not cancel an earlier "..", so "../../x" stays as it is. In "/../a/b/.."
            // the first ".." is dropped and the second removes "b", which leaves "/a".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);  // leading ".." stays; after the root it is dropped
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

std::vector<std::string> Template::paths(const stdfs::path& image_path,
                                         const std::optional<DefaultPlaceholder>& defaults) const {
    const auto name = last_component(image_path);
    // A blank template keeps the image's own name, and no placeholder is looked at.
    if (utils::text::trim(format).empty()) {
        return {name ? utils::text::lossy_utf8(*name) : (defaults ? defaults->unkown() : "unknown")};
    }

    const auto unknown_text = defaults ? defaults->unkown() : std::string("unknown");
    // Without `unknown` the default is empty, even if the field itself is set. With "none" as
    // `unknown`, an absent field gives "none" and a field "album" gives "none_album".
    auto default_of = [&](const std::optional<std::string>& field) -> std::string {
        if (!defaults || !defaults->unknown) return "";
        if (!field) return std::string(utils::text::trim(*defaults->unknown));
        return DefaultPlaceholder::unkown_value(*defaults->unknown, *field);
    };
    const auto album_default = default_of(defaults ? defaults->album : std::nullopt);
    const auto person_default = default_of(defaults ? defaults->person : std::nullopt);
    const auto tag_default = default_of(defaults ? defaults->tag : std::nullopt);
    const auto location_default = default_of(defaults ? defaults->location : std::nullopt);
    const auto camera_default = default_of(defaults ? defaults->camera : std::nullopt);

    std::optional<std::string> file_name;
    // A name that is not valid UTF-8 makes {filename} the unknown text, while {file_stem} and
    // {ext} still get a lossy conversion of it.
    if (name && utils::text::is_valid_utf8(*name)) file_name = *name;
    const auto [stem, ext] = file_stem_ext(image_path);

    auto two = [](unsigned v) { return fmt::format("{:02}", v); };
    std::string year, month, day, hour, minute, second, millisecond;
    // Without a date these texts stay empty, so "{year}/{month}/x.jpg" turns into "//x.jpg" and is
    // cleaned to "/x.jpg".
    if (date_time) {
        year = fmt::format("{:04}", date_time->year);
        month = two(date_time->month);
        day = two(date_time->day);
        hour = two(date_time->hour);
        minute = two(date_time->minute);
        second = two(date_time->second);
        // Division cuts off, it does not round: 45,999,999 ns gives "045".
        millisecond = fmt::format("{:03}", date_time->nanosecond / 1'000'000);
    }

    std::vector<std::string> out;
    for (const auto& a : or_default(album, album_default)) {
        for (const auto& p : or_default(person, person_default)) {
            for (const auto& t : or_default(tag, tag_default)) {
                // Each combination starts again from the untouched template. Two albums, three
                // persons and no tag make six passes.
                std::string text = format;
                // Textual and in this order: a value holding a later placeholder is replaced too.
                const std::pair<std::string_view, std::string_view> replacements[] = {
                    {"{album}", a},
                    {"{person}", p},
                    {"{tag}", t},
                    {"{year}", year},
                    {"{month}", month},
                    {"{day}", day},
                    {"{hour}", hour},
                    {"{minute}", minute},
                    {"{second}", second},
                    {"{millisecond}", millisecond},
                    {"{location}", location ? *location : location_default},
                    {"{camera}", camera ? *camera : camera_default},
                    {"{filename}", file_name ? *file_name : unknown_text},
                    {"{file_stem}", stem ? *stem : unknown_text},
                    {"{ext}", ext ? *ext : std::string_view()},
                    {"{type}", ""},
                };
                for (const auto& [placeholder, value] : replacements) replace_all(text, placeholder, value);
                auto cleaned = std::string(utils::text::trim(clean_path(text)));
                // Combinations that differ only in a value the template does not use give the same
                // path: with albums A and B but no {album}, one path remains. The linear search
                // keeps the order of generation.
                if (std::find(out.begin(), out.end(), cleaned) == out.end()) out.push_back(std::move(cleaned));
            }
        }
    }
    return out;
}

}  // namespace tesvani::native::task::path_template
