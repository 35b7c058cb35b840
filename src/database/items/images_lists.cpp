/*
 * Builds image lists from SQL conditions and, for colours, from a comparison made in memory. The
 * face and album lists join the caller's filter with a membership condition and share the same
 * ordering and paging tail. The colour search first reads only the colour entries, snaps each to a
 * coarse grid, and then loads the matching rows in batches. The restore functions clear the
 * deletion mark first and update the album files afterwards. Some lists turn a database error into
 * an empty result while others return it, so callers cannot treat them alike.
 */
#include "database/items/images_lists.h"

#include "database/connection.h"
#include "database/entity/virtual_directories.h"
#include "database/items/images.h"
#include "database/items/text.h"
#include "database/items/virtual_directories.h"
#include "image_meta/color.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

namespace tesvani::database::items::images {
namespace {

namespace entity_images = entity::images;

// "(?,?,...)" for n bound values.
std::string placeholders(std::size_t n) {
    // Starts as all commas, then sets the brackets and every second character: n = 3 gives 7
    // characters, "(?,?,?)". n must be at least 1, so callers return early on an empty list.
    std::string out(2 * n + 1, ',');
    out.front() = '(';
    for (std::size_t i = 0; i < n; ++i) out[2 * i + 1] = '?';
    out.back() = ')';
    return out;
}

// The ORDER BY of a member list, with LIMIT/OFFSET only when the request gave a limit.
std::string member_tail(const query::pagination::Pagination& page) {
    std::string tail =
        " ORDER BY " + page.order_column("images", entity_images::COLUMN_NAMES).sql();
    if (page.limit) tail += fmt::format(" LIMIT {} OFFSET {}", page.page_size(), page.offset());
    return tail;
}

// Drops the error: a failed read looks like a list without rows.
std::vector<entity_images::Model> or_empty(utils::Result<std::vector<entity_images::Model>> rows) {
    return rows ? std::move(*rows) : std::vector<entity_images::Model>{};
}

// The album's path matcher as a LIKE pattern: "*" becomes "%", else the text anywhere.
std::string matcher_pattern(const std::string& matcher) {
    if (matcher.find('*') == std::string::npos) return "%" + matcher + "%";
    std::string out = matcher;
    std::replace(out.begin(), out.end(), '*', '%');
    return out;
}

// A "#RRGGBB" or "#RGB" text snapped; any other text is no colour (the snapping itself would
// read it as black).
std::optional<SnappedColour> snap_hex(std::string_view text) {
    // The leading '#' is optional here; what follows must be exactly three or six hex digits.
    const std::string_view digits = text.substr(text.starts_with('#') ? 1 : 0);
    const bool hex = (digits.size() == 3 || digits.size() == 6) &&
                     std::all_of(digits.begin(), digits.end(),
                                 [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!hex) return std::nullopt;
    return SnappedColour::of(image_meta::color::hex_color(std::string(text)).second);
}

}  // namespace

std::vector<entity_images::Model> find_by_faces(const Query& filter,
                                                const query::pagination::Pagination& page,
                                                const std::vector<std::int32_t>& face_ids,
                                                Session& session) {
    if (face_ids.empty()) return {};
    Params ids(face_ids.begin(), face_ids.end());
    // The subquery only tests membership, so an image holding several of the faces is still listed
    // once. Each condition carries its own bound values, which keeps them in step with their
    // placeholders.
    const query::Condition condition = query::all_of(
        {filter.to_condition(),
         {"images.file_hash IN (SELECT file_hash FROM faces WHERE id IN " +
              placeholders(face_ids.size()) + ") AND images.deleted_at IS NULL",
          std::move(ids)}});
    return or_empty(find_rows(session, query::where_clause(condition) + member_tail(page),
                              condition.params));
}

utils::Result<std::vector<entity_images::Model>> find_by_vfs_dir_id(
    const Query& filter, const query::pagination::Pagination& page, std::int32_t dir_id,
    bool by_hash, Session& session) {
    auto album = entity::virtual_directories::find_by_id(session, dir_id);
    if (!album) return std::move(album).error().context(fmt::format("read album {}", dir_id));
    if (!*album) return std::vector<entity_images::Model>{};

    // A column name cannot be a bound value, so it is chosen from two fixed words and put into the
    // text.
    const std::string key = by_hash ? "file_hash" : "path";
    query::Condition members{"images." + key + " IN (SELECT " + key +
                                 " FROM virtual_files WHERE parent_id = ?) AND "
                                 "images.deleted_at IS NULL",
                             {dir_id}};
    const auto& matcher = (*album)->matcher;
    if (matcher && !matcher->empty()) {
        // Trashed photos whose path matches come only when the filter asks for trashed ones.
        const std::string live = filter.deleted ? "" : " AND images.deleted_at IS NULL";
        // The matcher widens the album: a photo belongs if its path matches or if it is a stored
        // member. The caller's filter is applied to both groups below.
        members = query::any_of({{"images.path LIKE ?" + live, {matcher_pattern(*matcher)}},
                                 std::move(members)});
    }
    const query::Condition condition = query::all_of({filter.to_condition(), std::move(members)});
    return or_empty(find_rows(session, query::where_clause(condition) + member_tail(page),
                              condition.params));
}

std::optional<SnappedColour> snap_colour(std::string_view entry) {
    // With exceptions turned off, malformed text yields a discarded value, which is neither string
    // nor array and so ends as no colour.
    const auto value = nlohmann::json::parse(entry, nullptr, false);
    if (value.is_string()) return snap_hex(value.get_ref<const std::string&>());
    if (!value.is_array() || value.size() != 3 ||
        !std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_number(); })) {
        return std::nullopt;
    }
    const double hue = value[0].get<double>();
    const double saturation = value[1].get<double>();
    // An infinite or undefined hue would turn into NaN in the wrapping below and equal no other
    // hue.
    if (!std::isfinite(hue) || !std::isfinite(saturation)) return std::nullopt;
    // The grid of the hex snapping: hue steps of 20 degrees, saturation steps of 0.05.
    const double wrapped = hue - std::floor(hue / 360.0) * 360.0;
    // Negative and large hues are first wrapped into one turn: -30 becomes 330, then 16.5 steps
    // round to 17, giving 340. The final fmod folds the top step back: 355 rounds to 360 and ends
    // as 0.
    const double snapped = std::fmod(20.0 * std::round(wrapped / 20.0), 360.0);
    // Only a saturation that rounds to step 0 counts as grey: 0.02 is 0.4 steps and becomes grey,
    // 0.03 is 0.6 steps and does not. Lightness plays no part.
    return SnappedColour{snapped, std::round(std::clamp(saturation, 0.0, 1.0) * 20.0) == 0.0};
}

SnappedColour SnappedColour::of(const std::array<double, 3>& hsl) {
    // 360 is the same hue as 0.
    return {std::fmod(hsl[0], 360.0), hsl[1] == 0.0};
}

bool SnappedColour::matches(const SnappedColour& other) const {
    // A grey has no hue of its own (its computed angle is noise): greys match greys only.
    if (achromatic || other.achromatic) return achromatic && other.achromatic;
    // Exact comparison of doubles relies on both hues having been snapped to the grid beforehand.
    return hue == other.hue;
}

std::vector<entity_images::Model> find_by_color(const SnappedColour& wanted, bool deleted,
                                                Session& session) {
    // First the entries alone, so that only matching rows are read whole. A row whose text is
    // not JSON yields no entries instead of failing the statement.
    auto entries = session.query(
        fmt::format("SELECT images.id, json_each.value, json_each.type FROM images, json_each(CASE "
                    "WHEN json_valid(images.colors) THEN images.colors END) WHERE images.deleted_at "
                    "IS {}NULL",
                    deleted ? "NOT " : ""));
    if (!entries) return {};
    std::vector<std::int32_t> matched;
    for (const Row& row : *entries) {
        const auto id = row.at(0).integer();
        const std::string* type = row.at(2).text();
        if (!id || type == nullptr) continue;
        // json_each gives text entries bare and arrays as JSON text.
        std::optional<SnappedColour> colour;
        if (*type == "text" && row.at(1).text()) {
            colour = snap_hex(*row.at(1).text());
        } else if (*type == "array" && row.at(1).text()) {
            colour = snap_colour(*row.at(1).text());
        }
        // An id is added once per matching entry, so `matched` may repeat it; the reply keeps
        // these repeats.
        if (colour && colour->matches(wanted)) matched.push_back(static_cast<std::int32_t>(*id));
    }
    if (matched.empty()) return {};

    // A copy without repeats serves the read, so that each row is loaded once however many of its
    // colours match.
    std::vector<std::int32_t> ids = matched;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::map<std::int32_t, entity_images::Model> rows;
    // Limits the values bound in one statement: 1200 ids are read as 500, 500 and 200.
    constexpr std::size_t chunk = 500;
    for (std::size_t at = 0; at < ids.size(); at += chunk) {
        const std::size_t n = std::min(chunk, ids.size() - at);
        Params params(ids.begin() + static_cast<std::ptrdiff_t>(at),
                      ids.begin() + static_cast<std::ptrdiff_t>(at + n));
        auto read = find_rows(session, " WHERE id IN " + placeholders(n), params);
        // One failed batch empties the whole reply, so a partial list is never returned.
        if (!read) return {};
        for (auto& row : *read) rows.emplace(row.id, std::move(row));
    }
    // One reply row per matching entry: an image with two matching colours is listed twice.
    std::vector<entity_images::Model> out;
    out.reserve(matched.size());
    for (const std::int32_t id : matched) {
        // An id whose row was not read back is left out. The row is copied, not moved, because a
        // later repeat of the id needs it again.
        if (auto it = rows.find(id); it != rows.end()) out.push_back(it->second);
    }
    return out;
}

utils::Result<std::vector<entity_images::Model>> duplicates(Session& session) {
    std::vector<std::string> hashes;
    // Only the hashes are taken from this first read; the second fetches every live row that has
    // one of them, and its ordering puts the copies side by side.
    for (auto& row : Image::duplicate(session)) hashes.push_back(std::move(row.file_hash));
    if (hashes.empty()) return std::vector<entity_images::Model>{};
    Params params(hashes.begin(), hashes.end());
    return find_rows(session,
                     " WHERE file_hash IN " + placeholders(hashes.size()) +
                         " AND deleted_at IS NULL ORDER BY file_hash ASC",
                     params);
}

std::vector<std::string> keywords(Session& session) {
    auto rows = session.query(
        "SELECT keywords FROM images WHERE keywords IS NOT NULL AND keywords <> '' AND "
        "deleted_at IS NULL GROUP BY keywords");
    std::vector<std::string> out;
    if (!rows) return out;
    for (const Row& row : *rows) {
        const std::string* text = row.at(0).text();
        if (text == nullptr) continue;
        // A view into the row's text, which `rows` keeps alive during the loop; the pieces are
        // stored as strings of their own.
        std::string_view rest = *text;
        while (true) {
            auto semi = rest.find(';');
            // The last piece has no semicolon after it, and substr then takes the rest. "sea;
            // sun;" yields "sea", "sun" and an empty piece.
            out.emplace_back(trim(rest.substr(0, semi)));
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    // Sorting has to come first, because unique drops only neighbouring repeats. Grouping in the
    // statement removes identical whole texts, not keywords shared by different texts.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Album pages list a photo again once it is back from the trash.
utils::Result<void> restore(std::int32_t id, Session& session) {
    auto restored =
        Image::update_by({{entity_images::Column::DeletedAt, Value()}}, {"id = ?", {id}}, session);
    // If the mark could not be cleared, the album files are left alone.
    if (!restored) return restored;
    return virtual_directories::VirtualDirectory::update_files_of_image(session, id);
}

utils::Result<void> restore_all(Session& session) {
    // The condition limits the update to trashed rows. The album files are then brought up to date
    // in one call instead of image by image.
    auto restored = Image::update_by({{entity_images::Column::DeletedAt, Value()}},
                                     {"deleted_at IS NOT NULL", {}}, session);
    if (!restored) return restored;
    return virtual_directories::VirtualDirectory::update_stale_files(session);
}

}  // namespace tesvani::database::items::images
