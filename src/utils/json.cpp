/*
 * Parses JSON while catching repeated object keys, which the parsed value itself no longer shows.
 * Both parse functions share parse_collecting, which first bounds the nesting with check_depth and
 * then watches the parser's events. parse_strict turns a repeat at any depth into an error, while
 * parse_noting_repeats hands the top-level ones to its caller.
 */
#include "utils/json.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace tesvani::utils::json {
namespace {

// Parses and collects the repeated keys: those of the top-level object in `top`, the first
// repeated key at any depth in `any`.
Result<nlohmann::json> parse_collecting(std::string_view text, std::set<std::string>& top,
                                        std::string& any) {
    if (auto depth = check_depth(text); !depth) return std::move(depth).error();
    // One set per object now open, innermost last, so {"a": {"a": 1}} is no repeat.
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            open_objects.emplace_back();
        } else if (event == Event::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == Event::key && !open_objects.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!open_objects.back().insert(key).second) {
                if (any.empty()) any = key;
                // An object inside an array can be the only open one too, but its keys have depth
                // 2: [{"a": 1, "a": 2}] sets any and leaves top alone.
                if (depth == 1 && open_objects.size() == 1) top.insert(key);
            }
        }
        // Returning false would make the parser drop the value.
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), callback);
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

// A plain scan, not a grammar check: stray or mismatched closers are left to the parser. With
// limit 2, "[[[" fails at byte 2.
Result<void> check_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped byte, so \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return Error(fmt::format("nesting deeper than {} levels at byte {}", limit, i));
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return ok();
}

Result<nlohmann::json> parse_strict(std::string_view text) {
    std::set<std::string> top;
    std::string any;
    auto value = parse_collecting(text, top, any);
    // A parse failure goes first and is returned as it is, even if a repeat was seen.
    if (value && !any.empty()) return Error("duplicate field `" + any + "`");
    return value;
}

Result<nlohmann::json> parse_noting_repeats(std::string_view text,
                                            std::set<std::string>& repeated_top_level_keys) {
    std::string any;
    return parse_collecting(text, repeated_top_level_keys, any);
}

}  // namespace tesvani::utils::json
