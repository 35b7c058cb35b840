/*
 * Shows whether an edit left a photo's other metadata alone. reference_tags() runs exiftool
 * through the shell and filters its JSON, and tag_changes() compares two such results.
 * maker_note() does not use the tool: it walks the JPEG segments and EXIF directories itself and
 * returns offset and bytes, so a block that merely moved compares as different.
 */
#include "support/reference_tags.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <memory>

namespace tesvani::test {
namespace {

// The size check comes first because the subtraction would wrap round for a text shorter than the
// tail.
bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Nothing can be escaped inside single quotes in a shell, so each quote closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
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

std::string read_whole(const std::filesystem::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
    std::string out;
    if (!in) return out;
    std::array<char, 8192> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get())) out.append(buffer.data(), n);
    return out;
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
    // With false, broken or empty output gives a discarded value instead of an exception; that is
    // no array, so a missing tool ends in the empty object below.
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
    // Keys of both sides are joined, so added and removed tags are reported too, in sorted order.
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

std::optional<MakerNote> maker_note(const std::filesystem::path& path) {
    const std::string file = read_whole(path);
    // Past the end reads as zero: a broken block gives no maker note rather than a crash.
    auto byte = [&file](std::size_t at) {
        return at < file.size() ? static_cast<std::size_t>(static_cast<unsigned char>(file[at])) : 0;
    };
    // Skips the two-byte start marker. The loop condition keeps marker, length and the six-byte
    // Exif header inside the file.
    std::size_t at = 2;
    while (at + 10 <= file.size() && byte(at) == 0xFF) {
        // The length is big-endian and counts its own two bytes but not the marker: a segment at 2
        // with length 16 is followed by one at 20.
        const std::size_t length = (byte(at + 2) << 8) | byte(at + 3);
        if (byte(at + 1) == 0xDA) break;
        if (byte(at + 1) == 0xE1 && file.compare(at + 4, 6, std::string("Exif\0\0", 6)) == 0) {
            // The TIFF header starts here, and the offsets stored in the block count from it.
            const std::size_t base = at + 10;
            const bool little = file[base] == 'I';
            auto u16 = [&](std::size_t p) {
                return little ? byte(base + p) | (byte(base + p + 1) << 8) : (byte(base + p) << 8) | byte(base + p + 1);
            };
            auto u32 = [&](std::size_t p) { return little ? u16(p) | (u16(p + 2) << 16) : (u16(p) << 16) | u16(p + 2); };
            auto find = [&](std::size_t ifd, std::size_t tag) -> std::optional<std::size_t> {
                // Entries take 12 bytes after a two-byte count. For a directory at 8, entry 1
                // starts at 22 and ends at 34, which must lie inside the file. The result is
                // relative to `base`.
                for (std::size_t i = 0, n = u16(ifd); i < n && base + ifd + 14 + 12 * i <= file.size(); ++i) {
                    if (u16(ifd + 2 + 12 * i) == tag) return ifd + 2 + 12 * i;
                }
                return std::nullopt;
            };
            // Offset 4 holds the position of the first directory; its entry 0x8769 points to the
            // EXIF directory, where 0x927C is the maker note. An entry keeps its count at +4 and
            // its value at +8.
            const auto exif = find(u32(4), 0x8769);
            if (!exif) return std::nullopt;
            const auto note = find(u32(*exif + 8), 0x927C);
            if (!note) return std::nullopt;
            const std::size_t offset = base + u32(*note + 8);
            // substr() throws for a start beyond the end, hence the check; a length that reaches
            // too far is merely cut.
            if (offset > file.size()) return std::nullopt;
            return MakerNote{offset, file.substr(offset, u32(*note + 4))};
        }
        at += 2 + length;
    }
    return std::nullopt;
}

std::filesystem::path camera_fixture(const std::string& name) {
    return std::filesystem::path(TESVANI_TEST_FIXTURES) / "camera-files" / name;
}

}  // namespace tesvani::test
