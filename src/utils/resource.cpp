/*
 * Finds installed files by trying candidate names in an ordered list of folders and returning the
 * first path that exists. The folder list is built anew for each lookup, so a changed work
 * directory takes effect at the next call. General lookups report any failure as an empty
 * optional, while weights lookups return an error that tells a missing work directory from a
 * missing file.
 */
#include "utils/resource.h"

#include "utils/dir.h"
#include "utils/log.h"

namespace tesvani::utils::resource {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::utils::resource";

// For "weights" the order is <work>/weights, weights, <program folder>/weights, then the system
// folder's weights. An unknown program folder only shortens the list, but an unknown work
// directory gives up the whole lookup.
std::optional<std::vector<fs::path>> folders_under(std::string_view sub) {
    auto work = dir::current_dir();
    if (!work) return std::nullopt;
    // Joining an empty `sub` would add a trailing slash to the base, so the base is returned as it
    // is.
    auto under = [&](const fs::path& base) { return sub.empty() ? base : base / sub; };
    std::vector<fs::path> folders;
    folders.push_back(under(*work));
    // Found here, a path stays relative to the process's current directory.
    folders.push_back(sub.empty() ? fs::path("./") : fs::path(sub));
    if (auto exe = dir::executable_folder()) folders.push_back(under(*exe));
    folders.push_back(under(fs::path(SYSTEM_LIBRARY_FOLDER)));
    return folders;
}

std::optional<std::string> lookup(const std::optional<std::vector<fs::path>>& folders,
                                  std::span<const std::string_view> names) {
    if (!folders) return std::nullopt;
    return search(*folders, names);
}

Result<std::string> lookup_weights(std::span<const std::string_view> names) {
    auto folders = weights_folders();
    if (!folders) return Error("can not get work dir");
    if (auto found = search(*folders, names)) return std::move(*found);
    return Error("path not found");
}

std::optional<std::string> found_or_none(Result<std::string> r) {
    if (!r) return std::nullopt;
    return std::move(r).value();
}

}  // namespace

std::optional<std::vector<fs::path>> resource_folders() { return folders_under(""); }

std::optional<std::vector<fs::path>> weights_folders() { return folders_under("weights"); }

std::optional<std::string> search(std::span<const fs::path> folders,
                                  std::span<const std::string_view> names) {
    // Folder order outweighs name order: a "tokenizer.json" in the first folder wins over a
    // "tokenizer.bin" in the second.
    for (const auto& folder : folders) {
        for (auto name : names) {
            const auto candidate = folder / name;
            if (dir::path_exists(candidate)) return candidate.generic_string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> try_path(std::span<const std::string_view> names) {
    return lookup(resource_folders(), names);
}

std::optional<std::string> try_path(std::initializer_list<std::string_view> names) {
    // The span only borrows the list's array, which lives until the caller's full expression ends
    // and so outlasts this call.
    return try_path(std::span<const std::string_view>(names.begin(), names.size()));
}

Result<std::string> try_weights_path(std::span<const std::string_view> names) {
    return lookup_weights(names);
}

Result<std::string> try_weights_path(std::initializer_list<std::string_view> names) {
    return lookup_weights(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string arroy() { return (dir::data() / "arroy").generic_string(); }

void check() {
    if (!try_weights_path(IMAGE_EMBEDDING_NAMES)) {
        log::error(LOG_TARGET, "image embedding model not found");
    }
    if (!try_weights_path(TEXT_EMBEDDING_NAMES)) {
        log::error(LOG_TARGET, "text embedding model not found");
    }
    if (!try_weights_path(TOKENIZER_NAMES)) log::error(LOG_TARGET, "tokenizer file not found");
    log::info(LOG_TARGET, "check embedding model done!");
}

// Each role is searched for separately, so the four paths may come from different folders. The
// reason for a failure is dropped here.
Checkout checkout() {
    return Checkout{
        .image = found_or_none(try_weights_path(IMAGE_EMBEDDING_NAMES)),
        .text = found_or_none(try_weights_path(TEXT_EMBEDDING_NAMES)),
        .tokenizer = found_or_none(try_weights_path(TOKENIZER_NAMES)),
        .tagger = found_or_none(try_weights_path(TAGGER_NAMES)),
    };
}

}  // namespace tesvani::utils::resource
