/*
 * Parses, prints and orders semantic versions. Parsing peels the text from the right, first the
 * build part, then the pre-release, and reads what is left as three numbers; the first violation
 * ends it with an error naming the part. Identifiers are kept as text, so printing gives back what
 * was parsed and numeric ones have no size limit. Ordering works through the same fields from
 * major to build, and equality is defined by it.
 */
#include "utils/semver.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

namespace tesvani::utils::semver {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Only digits reach the conversion, so a failure there means the value exceeds 64 bits:
// 18446744073709551615 is accepted, one more is not. A single "0" passes the leading zero check.
Result<std::uint64_t> number(std::string_view text, std::string_view what) {
    if (!is_digits(text)) return Error(fmt::format("{} is not a number: \"{}\"", what, text));
    if (text.size() > 1 && text[0] == '0') return Error(fmt::format("{} has a leading zero: \"{}\"", what, text));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return Error(fmt::format("{} is too large: \"{}\"", what, text));
    }
    return value;
}

// Splits at dots and checks each piece. Empty pieces are refused, so "1.2.3-", "1.2.3-a..b" and
// "1.2.3+" all fail. `numeric_rule` is set for pre-releases only: "01" is an error there but valid
// in a build.
Result<std::vector<std::string>> identifiers(std::string_view text, bool numeric_rule, std::string_view what) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_identifier(part)) return Error(fmt::format("invalid {} identifier: \"{}\"", what, part));
        if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') {
            return Error(fmt::format("{} identifier has a leading zero: \"{}\"", what, part));
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Numbers of any length: longer (no leading zeros in pre-releases) is larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // At equal length, text order of digits is number order. Length has to decide first, since
        // as plain text "10" would sort before "9".
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below an alphanumeric one, so 1.0.0-1 comes before 1.0.0-alpha.
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    // When the shared identifiers are all equal, the longer list is larger: "alpha" ranks before
    // "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
    Version version;
    auto core = text;
    // The build part must go first because it may contain hyphens: in "1.2.3+a-b" the dash does
    // not start a pre-release. The pre-release then begins at the first dash left, and later
    // dashes belong to it, as in "1.2.3-x-y".
    auto plus = core.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(core.substr(plus + 1), false, "build");
        if (!build) return std::move(build).error();
        version.build = std::move(*build);
        core = core.substr(0, plus);
    }
    auto dash = core.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(core.substr(dash + 1), true, "pre-release");
        if (!pre) return std::move(pre).error();
        version.pre_release = std::move(*pre);
        core = core.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    const char* names[] = {"major version", "minor version", "patch version"};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        // A missing dot means the next part is absent, so the message names that one: "1.2" fails
        // at i = 1 with "patch version". The test i < 2 also keeps names[i + 1] in range.
        if (i < 2 && dot == std::string_view::npos) {
            return Error(fmt::format("unexpected end of input while parsing {}", names[i + 1]));
        }
        if (i == 2 && dot != std::string_view::npos) return Error("unexpected character '.' after patch version");
        auto value = number(core.substr(0, dot), names[i]);
        if (!value) return std::move(value).error();
        *parts[i] = *value;
        if (dot != std::string_view::npos) core = core.substr(dot + 1);
    }
    return version;
}

std::string Version::to_string() const {
    auto join = [](const std::vector<std::string>& list) {
        std::string out;
        for (const auto& part : list) {
            if (!out.empty()) out += '.';
            out += part;
        }
        return out;
    };
    auto out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) out += "-" + join(pre_release);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Settled before the lists are compared, because compare_lists ranks an empty list lowest, the
    // reverse of what a release needs. For builds that ranking stands: 1.0.0 comes before 1.0.0+1.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
    return compare_lists(a.build, b.build);
}

// Builds count here too, so 1.0.0+1 and 1.0.0+2 are not equal.
bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

}  // namespace tesvani::utils::semver
