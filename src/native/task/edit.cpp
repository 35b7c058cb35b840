/*
 * Plans where the images of an album, a folder or a list of paths would go when renamed, copied or
 * removed. Each planner settles the steps common to the request, reads its images from the source,
 * and lets plan_image expand the template for one image at a time into a shared plan. The complete
 * plan then goes to edit_after, which yields the tasks. Failing to read the images ends the
 * planning, while failing to read person or album names only leaves those out.
 */
#include "native/task/edit.h"

#include "native/task/plan.h"
#include "utils/text.h"

#include <algorithm>

namespace tesvani::native::task {
namespace {

// The match is exact, so "Rename" or " copy" gives none, and the callers then return an empty plan
// instead of an error.
std::optional<fs::Type> kind_of(const std::string& ops) {
    if (ops == "rename") return fs::Type::Rename;
    if (ops == "remove") return fs::Type::Remove;
    if (ops == "copy") return fs::Type::Copy;
    return std::nullopt;
}

// Blank text counts as absent: a target folder of only spaces is treated as no target folder.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = utils::text::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<std::string> trimmed_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        auto t = utils::text::trim(name);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

// The keywords " sea ;; sun" give the tags sea and sun, and ";" alone gives none rather than an
// empty list.
std::optional<std::vector<std::string>> tags_of(const std::optional<std::string>& keywords) {
    if (!keywords) return std::nullopt;
    std::vector<std::string> tags;
    std::string_view rest = *keywords;
    while (true) {
        const auto semicolon = rest.find(';');
        // For the last piece semicolon is npos, and substr then takes all that remains.
        auto piece = utils::text::trim(rest.substr(0, semicolon));
        if (!piece.empty()) tags.emplace_back(piece);
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    if (tags.empty()) return std::nullopt;
    return tags;
}

struct Shared {
    fs::Type kind;
    std::optional<std::string> base;
    std::string format;
};

Shared shared_steps(fs::Type kind, const std::optional<std::string>& to, const std::string& format) {
    Shared s{kind, trimmed_or_none(to), std::string(utils::text::trim(format))};
    // Without a base folder each target stays in its image's folder: no new folder levels.
    if (!s.base) std::replace(s.format.begin(), s.format.end(), '/', '_');
    return s;
}

// Expands the template for one image and appends its triples.
void plan_image(const EditImage& image, std::optional<std::vector<std::string>> albums,
                const Shared& shared, const std::optional<path_template::DefaultPlaceholder>& defaults,
                EditSource& source, std::vector<PlannedPath>& plan) {
    path_template::Template t;
    t.format = shared.format;
    t.album = std::move(albums);
    t.location = trimmed_or_none(image.location);
    t.camera = trimmed_or_none(image.camera);
    t.tag = tags_of(image.keywords);
    t.date_time = image.date_time;
    // A failing person query only loses the names.
    if (auto persons = source.person_names(image.file_hash)) {
        // Persons whose names are all blank leave the field unset, just as a failed query does.
        auto names = trimmed_names(*persons);
        if (!names.empty()) t.person = std::move(names);
    }
    const auto generated = t.paths(image.path, defaults);
    auto triples = target_paths(image.path, image.file_hash, generated, shared.base);
    plan.insert(plan.end(), std::make_move_iterator(triples.begin()), std::make_move_iterator(triples.end()));
}

}  // namespace

utils::Result<std::vector<fs::FileEditTask>> album_edit(const AlbumEdit& request, EditSource& source) {
    const auto kind = kind_of(request.ops);
    // This comes before any read, so an unknown operation on a missing album plans nothing rather
    // than failing.
    if (!kind) return std::vector<fs::FileEditTask>{};
    const auto shared = shared_steps(*kind, request.to, request.format);

    auto name = source.album_name(request.id);
    if (!name) return std::move(name).error();
    // The outer result tells whether the query worked, the inner optional whether the album
    // exists.
    if (!*name) return utils::Error("album not found");
    std::optional<std::vector<std::string>> albums;
    if (auto trimmed = trimmed_or_none(**name)) albums = std::vector<std::string>{*trimmed};

    auto images = source.album_images(request.id);
    if (!images) return std::move(images).error();
    std::vector<PlannedPath> plan;
    // Every image gets its own copy of the album name, because plan_image moves its argument away.
    for (const auto& image : *images) plan_image(image, albums, shared, request.defaults, source, plan);
    return edit_after(plan, *kind, request.overwrite.value_or(false));
}

utils::Result<std::vector<fs::FileEditTask>> folder_edit(const FolderEdit& request, EditSource& source) {
    const auto kind = kind_of(request.ops);
    if (!kind) return std::vector<fs::FileEditTask>{};
    if (!fs::exists(request.from)) return std::vector<fs::FileEditTask>{};
    const auto shared = shared_steps(*kind, request.to, request.format);
    // A rename with a blank template turns overwrite on whatever the request says; a copy or
    // removal follows the request.
    const bool overwrite = (*kind == fs::Type::Rename && shared.format.empty()) || request.overwrite.value_or(false);

    auto prefix = request.from;
    // The closing slash keeps sibling folders out: /a/b becomes /a/b/, which /a/bc/x.jpg does not
    // begin with.
    if (!prefix.ends_with('/')) prefix += '/';
    auto images = source.images_under(prefix);
    if (!images) return std::move(images).error();
    const bool with_children = request.with_children.value_or(false);
    std::vector<PlannedPath> plan;
    for (const auto& image : *images) {
        if (!image.path.starts_with(prefix)) continue;
        // Another slash after the prefix means a subfolder: with /a/b/ the search starts at index
        // 5 and finds one in /a/b/c/x.jpg at 6, but none in /a/b/x.jpg.
        if (!with_children && image.path.find('/', prefix.size()) != std::string::npos) continue;
        // A failing album query only loses the names.
        auto albums = source.album_names(image.file_hash);
        std::optional<std::vector<std::string>> names;
        // An image in no album gets an empty list here; the names stay unset only when the query
        // fails.
        if (albums) names = trimmed_names(*albums);
        plan_image(image, std::move(names), shared, request.defaults, source, plan);
    }
    return edit_after(plan, *kind, overwrite);
}

utils::Result<std::vector<fs::FileEditTask>> files_rename(const FilesRename& request, RenameSource& source) {
    if (request.file_path_list.empty()) return std::vector<fs::FileEditTask>{};
    // Renaming never moves an image out of its folder.
    std::string format(utils::text::trim(request.format));
    std::replace(format.begin(), format.end(), '/', '_');
    std::replace(format.begin(), format.end(), '\\', '_');
    // A blank template plans every image onto its own path, which is no conflict.
    const bool overwrite = request.overwrite.value_or(false) || format.empty();
    // Built directly rather than by shared_steps, since there is no target folder and the template
    // is already trimmed and free of separators.
    const Shared shared{fs::Type::Rename, std::nullopt, format};

    auto images = source.images_at(request.file_path_list);
    if (!images) return std::move(images).error();
    std::vector<PlannedPath> plan;
    for (const auto& image : *images) {
        // A failing album query only loses the names.
        auto albums = source.member_album_names(image.file_hash);
        std::optional<std::vector<std::string>> names;
        if (albums) names = trimmed_names(*albums);
        plan_image(image, std::move(names), shared, request.defaults, source, plan);
    }
    return edit_after(plan, fs::Type::Rename, overwrite);
}

}  // namespace tesvani::native::task
