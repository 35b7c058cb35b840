/*
 * Turns request JSON into an ExportOption. The text overload parses the body and turns away
 * repeated setting names, then hands the value to the other overload, which checks it member by
 * member. An empty result means unreadable input, while an ExportOption with empty fields means
 * nothing was asked for.
 */
#include "utils/export_option.h"

#include "utils/json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <set>

namespace tesvani::utils::export_ {
namespace {

// Row order matters as well as the words: read_mode takes a number as a position in this table, so
// 1 gives Contain although that enumerator's value is 0.
constexpr std::array<std::pair<std::string_view, ExportMode>, 6> MODES = {{
    {"none", ExportMode::None},
    {"contain", ExportMode::Contain},
    {"cover", ExportMode::Cover},
    {"fill", ExportMode::Fill},
    {"width", ExportMode::Width},
    {"height", ExportMode::Height},
}};

// Accepts 0 up to and including max, so the callers' narrowing casts lose nothing.
std::optional<std::uint64_t> unsigned_value(const nlohmann::json& value, std::uint64_t max) {
    if (!value.is_number_unsigned()) return std::nullopt;  // negative and fractional fail here
    const auto n = value.get<std::uint64_t>();
    if (n > max) return std::nullopt;
    return n;
}

// Takes {"width": 800, "height": 600} or [800, 600]. A value of neither shape leaves both edges
// empty and is refused at the end; zero edges are accepted.
std::optional<ExportSize> read_size(const nlohmann::json& value) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    std::optional<std::uint64_t> width, height;
    if (value.is_object()) {
        auto w = value.find("width");
        auto h = value.find("height");
        if (w == value.end() || h == value.end()) return std::nullopt;
        width = unsigned_value(*w, max);
        height = unsigned_value(*h, max);
    } else if (value.is_array() && value.size() == 2) {
        width = unsigned_value(value[0], max);
        height = unsigned_value(value[1], max);
    }
    if (!width || !height) return std::nullopt;
    return ExportSize{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

std::optional<ExportMode> read_mode(const nlohmann::json& value) {
    if (value.is_string()) {
        for (const auto& [word, mode] : MODES) {
            if (value.get_ref<const std::string&>() == word) return mode;
        }
        return std::nullopt;
    }
    if (auto index = unsigned_value(value, MODES.size() - 1)) return MODES[*index].second;
    return std::nullopt;
}

}  // namespace

std::optional<ExportOption> read_export_option(const nlohmann::json& request) {
    ExportOption option;
    // A value that is not an object gives an option with every field empty, not a failure.
    if (!request.is_object()) return option;
    // A null member counts as absent. The pointer refers into request and is not a copy.
    auto member = [&](const char* key) -> const nlohmann::json* {
        auto it = request.find(key);
        return it == request.end() || it->is_null() ? nullptr : &*it;
    };
    if (auto* v = member("format")) {
        if (!v->is_string()) return std::nullopt;
        option.format = v->get<std::string>();
    }
    if (auto* v = member("quality")) {
        auto q = unsigned_value(*v, 255);
        if (!q) return std::nullopt;
        option.quality = static_cast<std::uint8_t>(*q);
    }
    if (auto* v = member("size")) {
        option.size = read_size(*v);
        if (!option.size) return std::nullopt;
    }
    if (auto* v = member("mode")) {
        option.mode = read_mode(*v);
        if (!option.mode) return std::nullopt;
    }
    if (auto* v = member("ignore_small")) {
        if (!v->is_boolean()) return std::nullopt;
        option.ignore_small = v->get<bool>();
    }
    return option;
}

std::optional<ExportOption> read_export_option(std::string_view request_body) {
    std::set<std::string> repeated;
    auto parsed = json::parse_noting_repeats(request_body, repeated);
    if (!parsed) return std::nullopt;
    // The parsed object keeps one value per key, so a repeat must be refused here. Only top-level
    // names are noted: a width given twice inside size passes.
    for (const char* key : {"format", "quality", "size", "mode", "ignore_small"}) {
        if (repeated.contains(key)) return std::nullopt;
    }
    return read_export_option(*parsed);
}

}  // namespace tesvani::utils::export_
