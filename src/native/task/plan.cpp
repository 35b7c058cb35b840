/*
 * Turns generated paths into file tasks in two stages. The first makes each path fit for file
 * names and places it under a folder. The second works on the whole plan at once: it numbers the
 * index placeholders of all items, then walks them in order and settles clashes with the disk and
 * with targets already given out. Plan order therefore decides which item keeps a contested name,
 * and splitting a plan over several calls would restart the numbering.
 */
#include "native/task/plan.h"

#include "native/task/path_template.h"
#include "utils/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

namespace tesvani::native::task {
namespace stdfs = std::filesystem;
namespace {

constexpr std::string_view INDEX = "{index}";

// Slashes are not listed because `path_fix` has already split at them. The unsigned type keeps
// UTF-8 bytes from 0x80 up out of the control range.
bool is_reserved(unsigned char c) {
    return c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' || c == ':';
}

std::string fix_component(std::string_view part) {
    if (part.size() == 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':') {
        return std::string(part);  // a drive such as "C:"
    }
    // Replacing comes before trimming: "a:b?. " becomes "a_b_. " and then "a_b_".
    std::string out(part);
    for (auto& c : out) {
        if (is_reserved(static_cast<unsigned char>(c))) c = '_';
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty()) out = "_";
    return out;
}

void remove_all(std::string& text, std::string_view what) {
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) text.erase(pos, what.size());
}

// Compares with every earlier target, so the work grows with the square of the plan's size.
bool is_planned(const std::vector<stdfs::path>& planned, const stdfs::path& candidate) {
    return std::any_of(planned.begin(), planned.end(),
                       [&](const stdfs::path& p) { return fs::is_same_path(p, candidate); });
}

}  // namespace

std::string path_fix(std::string_view path) {
    const auto text = utils::text::lossy_utf8(path);
    std::string out;
    std::string_view rest = text;
    while (true) {
        // Both kinds of slash separate and come out as "/". An empty part turns into "_", so
        // "a//b" gives "a/_/b".
        const auto separator = rest.find_first_of("/\\");
        out += fix_component(rest.substr(0, separator));
        if (separator == std::string_view::npos) break;
        out += '/';
        rest.remove_prefix(separator + 1);
    }
    return out;
}

std::vector<PlannedPath> target_paths(const std::string& image_path, const std::string& file_hash,
                                      const std::vector<std::string>& generated,
                                      const std::optional<std::string>& base) {
    std::string folder;
    if (base) {
        folder = *base;
    } else if (stdfs::path(image_path).has_parent_path()) {
        folder = stdfs::path(image_path).parent_path().generic_string();
    }
    std::vector<PlannedPath> out;
    for (const auto& path : generated) {
        // Outer slashes go first, since `path_fix` would turn the empty parts beside them into "_"
        // folders. For "/p/a.jpg" without a base, "/2024/x.jpg" ends as "/p/2024/x.jpg".
        std::string_view relative = path;
        while (relative.starts_with('/')) relative.remove_prefix(1);
        while (relative.ends_with('/')) relative.remove_suffix(1);
        const auto fixed = path_fix(relative);
        const auto joined = folder.empty() ? fixed : folder + "/" + fixed;
        auto target = path_template::clean_path(joined);
        if (target.empty()) continue;
        out.push_back({image_path, std::move(target), file_hash});
    }
    return out;
}

std::vector<fs::FileEditTask> edit_after(const std::vector<PlannedPath>& plan, fs::Type type,
                                         bool overwrite) {
    std::map<std::string, std::uint32_t> counters;
    std::vector<std::string> numbered;
    numbered.reserve(plan.size());
    for (const auto& item : plan) {
        const stdfs::path target(item.to);
        const auto parent = target.parent_path();
        auto folder = utils::text::lossy_utf8(parent.native());
        // The placeholder is only removed from folders, not numbered. This comes before the
        // counter lookup, so "a{index}" and "a" share one counter.
        remove_all(folder, INDEX);
        while (folder.ends_with('/')) folder.pop_back();
        auto name = utils::text::lossy_utf8(target.filename().native());
        if (name.find(INDEX) != std::string::npos) {
            // Only names with the placeholder use up a number: "{index}.jpg", "x.jpg",
            // "{index}.jpg" in one folder become "1.jpg", "x.jpg", "2.jpg". Repeated placeholders
            // within one name get the same number.
            auto [it, inserted] = counters.try_emplace(folder, 1);
            std::size_t pos = 0;
            const auto number = std::to_string(it->second);
            while ((pos = name.find(INDEX, pos)) != std::string::npos) {
                name.replace(pos, INDEX.size(), number);
                pos += number.size();
            }
            ++it->second;
        }
        if (!folder.empty()) {
            numbered.push_back(folder + "/" + name);
        } else if (parent.native() == "/") {
            numbered.push_back("/" + name);  // a file at the root stays at the root
        } else {
            numbered.push_back(name);
        }
    }

    std::vector<fs::FileEditTask> tasks;
    tasks.reserve(plan.size());
    std::vector<stdfs::path> planned;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        stdfs::path target(numbered[i]);
        if (overwrite) {
            tasks.push_back({type, plan[i].from, target.generic_string(), true});
            continue;
        }
        // A file already at its wanted name is left alone.
        if (type == fs::Type::Rename && target.lexically_normal() == stdfs::path(plan[i].from).lexically_normal() &&
            !is_planned(planned, target)) {
            // The file itself exists at this path, so the check below would otherwise give it a
            // new name. Recording the path makes later items avoid it.
            planned.push_back(target);
            continue;
        }
        // The disk is read as it is while planning. With a.jpg to b.jpg followed by c.jpg to
        // a.jpg, a.jpg still counts as taken and c.jpg gets a numbered name.
        if (fs::exists(target) || is_planned(planned, target)) {
            auto [stem, ext] = path_template::file_stem_ext(target);
            auto [base, n] = fs::parse_file_stem(stem.value_or(""));
            // Counting goes on from the number parsed out of the stem: for base "img" and number 3
            // the first try is "img_4.jpg", then "img_5.jpg", until a name is free both on disk
            // and in the plan.
            for (std::uint64_t k = std::uint64_t{n} + 1;; ++k) {
                auto candidate = target;
                candidate.replace_filename(fmt::format("{}_{}.{}", base, k, ext.value_or("")));
                if (!fs::exists(candidate) && !is_planned(planned, candidate)) {
                    target = std::move(candidate);
                    break;
                }
            }
        }
        planned.push_back(target);
        tasks.push_back({type, plan[i].from, target.generic_string(), false});
    }
    return tasks;
}

}  // namespace tesvani::native::task
