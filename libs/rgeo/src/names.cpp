/*
 * Translates place names between Chinese and the data's other names through two hash maps filled
 * once by the constructor. One map leads from a Chinese name to a single name, the other from a
 * folded name to its Chinese names. Stored keys and queries both pass through fold_name, so its
 * folding must stay the same for both. The maps hold views into the tables, which must therefore
 * stay alive and unchanged.
 */
#include "rgeo/names.h"

#include <algorithm>
#include <cstdint>

namespace tesvani::rgeo {
namespace {

// Base letters of U+00C0..U+017F; "\0" where a letter has none (multiplication and division
// signs), folded to lower case.
constexpr char LATIN_1[] =
    "aaaaaaaceeeeiiiidnooooo\0ouuuuyts"
    "aaaaaaaceeeeiiiidnooooo\0ouuuuyty";
constexpr char LATIN_EXTENDED_A[] =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiiijjjjkkklllllllll"
    "lnnnnnnnnnoooooooorrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";

std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

// Decodes two-byte UTF-8 by hand: "í" is C3 AD, giving code 0xED, and LATIN_1[45] is 'i'. Each
// table letter becomes one base letter, so "ß" turns into a single "s". Bytes without a base,
// Chinese text included, are copied unchanged.
std::string fold_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            continue;
        }
        if ((c & 0xE0) == 0xC0 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            const std::uint32_t code = ((c & 0x1Fu) << 6) | (next & 0x3Fu);
            char base = 0;
            if (code >= 0xC0 && code < 0x100) base = LATIN_1[code - 0xC0];
            if (code >= 0x100 && code < 0x180) base = LATIN_EXTENDED_A[code - 0x100];
            if (base) {
                out += base;
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

Names::Names(const Data& data) {
    // Places in id order, so that a Chinese name shared by several places always reads the same.
    std::vector<std::pair<std::uint64_t, const record::Place*>> named;
    for (const auto& [id, place] : data.places) {
        if (place.name_zh && !place.name_zh->empty()) named.emplace_back(id, &place);
    }
    std::sort(named.begin(), named.end());
    for (const auto& [id, place] : named) {
        // The first insertion wins, so the place with the lowest id names a shared Chinese name.
        english_.try_emplace(*place->name_zh, place->name);
        auto& chinese = chinese_[fold_name(place->name)];
        if (std::find(chinese.begin(), chinese.end(), *place->name_zh) == chinese.end()) {
            chinese.push_back(*place->name_zh);
        }
    }
    for (const auto& [id, country] : data.countries) {
        if (country.name_zh.empty() || country.name_zh == country.name) continue;
        // Countries come after the places and overwrite, so a Chinese name borne by both reads as
        // the country.
        english_.insert_or_assign(country.name_zh, country.name);
        auto& chinese = chinese_[fold_name(country.name)];
        if (std::find(chinese.begin(), chinese.end(), country.name_zh) == chinese.end()) {
            chinese.push_back(country.name_zh);
        }
    }
}

std::string Names::english(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view member = text.substr(0, comma);
        const std::string_view name = trim(member);
        const auto found = english_.find(name);
        if (found == english_.end()) {
            out += member;
        } else {
            // The spaces around the name are copied back: in "Y, X" the second member is " X", so
            // with X mapped to Rome the result is "Y, Rome".
            out += member.substr(0, member.find(name));
            out += found->second;
            out += member.substr(member.find(name) + name.size());
        }
        if (comma == std::string_view::npos) break;
        out += ',';
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<std::string_view> Names::chinese_of(std::string_view name) const {
    const auto found = chinese_.find(fold_name(trim(name)));
    if (found == chinese_.end()) return {};
    return found->second;
}

const Names& built_in_names() {
    // The tables finish construction before this object does, so they are also destroyed after it.
    static const Names names(built_in());
    return names;
}

}  // namespace tesvani::rgeo
