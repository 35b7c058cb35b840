#include "support/reference_tags.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <memory>

namespace tesvani::test {
namespace {

bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

nlohmann::json reference_tags(const std::filesystem::path& path) {
    const std::string command = "exiftool -a -G1 -j -n " + quoted(path.string()) + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return nlohmann::json::object();
    std::string text;
    std::array<char, 8192> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
        text.append(buffer.data(), n);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array() || parsed.empty() || !parsed[0].is_object())
        return nlohmann::json::object();
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : parsed[0].items()) {
        if (key == "SourceFile" || key.rfind("System:", 0) == 0 ||
            key == "ExifTool:ExifToolVersion") {
            continue;
        }
        // Where a block sits in the file may change with any edit; its content is what counts.
        if (ends_with(key, "Offset") || ends_with(key, "Offsets") || ends_with(key, "Start"))
            continue;
        out[key] = value;
    }
    return out;
}

std::vector<std::string> tag_changes(const nlohmann::json& before, const nlohmann::json& after,
                                     const std::set<std::string>& edited) {
    std::vector<std::string> changes;
    auto text = [](const nlohmann::json& tags, const std::string& key) {
        return tags.contains(key) ? tags.at(key).dump() : std::string("<none>");
    };
    std::set<std::string> keys;
    for (const auto& [key, value] : before.items()) keys.insert(key);
    for (const auto& [key, value] : after.items()) keys.insert(key);
    for (const std::string& key : keys) {
        if (edited.contains(key)) continue;
        const std::string was = text(before, key);
        const std::string now = text(after, key);
        if (was != now) changes.push_back(key + ": " + was + " -> " + now);
    }
    return changes;
}

std::filesystem::path camera_fixture(const std::string& name) {
    return std::filesystem::path(TESVANI_TEST_FIXTURES) / "camera-files" / name;
}

}  // namespace tesvani::test
