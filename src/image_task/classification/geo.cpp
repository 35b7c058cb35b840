/*
 * Files photos that have coordinates into place albums of type 'geo'. prepare() reads the albums,
 * the positions that mark them and the photos not yet placed. classification_geo() then matches
 * those photos against the positions, clusters the ones without a neighbour and writes both
 * results in one transaction. Matching and clustering pass pointers into Prepared::images, which
 * must stay unchanged until the transaction ends. The geo lock is held for the whole run, so a
 * second run reads the albums after the first has written them.
 */
#include "image_task/classification/classification.h"

#include "cluster/geo_feature.h"
#include "database/connection.h"
#include "database/database.h"
#include "database/entity/images.h"
#include "database/entity/virtual_directories.h"
#include "database/items/virtual_directories.h"
#include "database/items/virtual_files.h"
#include "image_task/classification/locks.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <rgeo/rgeo.h>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::image_task::classification {
namespace {

namespace images = database::entity::images;
namespace dirs = database::entity::virtual_directories;
using database::items::virtual_directories::VirtualDirectory;
using database::items::virtual_files::VirtualFile;

// Turns a missing value into 0.0, which is also a real latitude and longitude. The query in
// prepare() leaves out rows without coordinates, so the result is not to be read as "unknown".
double coordinate(const std::optional<database::entity::Decimal>& value) {
    return value ? value->to_double() : 0.0;
}

struct Position {
    double latitude = 0;
    double longitude = 0;
};

// directories[i] and member_positions[i] describe the same album, and the additions map in
// classification_geo() uses that i as its key, so the two vectors must grow in step.
struct Prepared {
    std::vector<dirs::Model> directories;
    //! Positions of each directory's members, in directory order.
    std::vector<std::vector<Position>> member_positions;
    std::vector<images::Model> images;
};

// The position stored with a place album when it was made, if it holds one.
std::optional<Position> anchor_of(const dirs::Model& dir) {
    if (!dir.extra) return std::nullopt;
    const auto extra = dir.extra->value();
    if (!extra.is_object() || !extra.contains("geo") || !extra["geo"].is_object()) return std::nullopt;
    const auto& geo = extra["geo"];
    // Accepts a JSON number or a string, because insert_group() stores the decimal's text. A
    // string has to parse to its last character: "31.2" gives 31.2, while "31.2N" gives nothing. A
    // null, written for a missing coordinate, gives nothing as well.
    const auto read = [&](const char* key) -> std::optional<double> {
        auto it = geo.find(key);
        if (it == geo.end()) return std::nullopt;
        if (it->is_number()) return it->get<double>();
        if (!it->is_string()) return std::nullopt;
        const auto text = it->get<std::string>();
        double value = 0;
        const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    const auto latitude = read("latitude");
    const auto longitude = read("longitude");
    // Parsing alone is not enough: from_chars also accepts "inf" and "nan", which would spoil the
    // distances.
    if (!latitude || !longitude || !std::isfinite(*latitude) || !std::isfinite(*longitude)) return std::nullopt;
    return Position{*latitude, *longitude};
}

// Failing reads count as empty, so a run still files what it can.
Prepared prepare(database::Session& session) {
    Prepared out;
    auto rows = session.query(fmt::format("SELECT {} FROM virtual_directories WHERE type = 'geo' ORDER BY id",
                                          dirs::select_list()));
    if (rows) {
        for (const auto& row : *rows) {
            if (auto dir = dirs::from_row(row)) out.directories.push_back(std::move(*dir));
        }
    }
    for (const auto& dir : out.directories) {
        std::vector<Position> positions;
        // A place is marked by where its first photo was taken and by the members the grouping
        // filed: a photo the user filed there by hand marks no area, nor does one without a
        // position.
        if (auto anchor = anchor_of(dir)) positions.push_back(*anchor);
        auto members = session.query(
            fmt::format("SELECT latitude, longitude FROM images WHERE file_hash IN "
                        "(SELECT file_hash FROM virtual_files WHERE parent_id = ? AND {}) "
                        "AND latitude IS NOT NULL AND longitude IS NOT NULL",
                        database::items::virtual_files::MADE_BY_GROUPING),
            {dir.id});
        // If this query fails, the album can still be matched by its anchor.
        if (members) {
            for (const auto& row : *members) {
                const auto latitude = row.at(0).number();
                const auto longitude = row.at(1).number();
                if (latitude && longitude && std::isfinite(*latitude) &&
                    std::isfinite(*longitude)) {
                    positions.push_back({*latitude, *longitude});
                }
            }
        }
        // Pushed even when empty, to keep the index in step; an album without positions cannot be
        // chosen as nearest.
        out.member_positions.push_back(std::move(positions));
    }
    // Placed means a member of a place album: an album of the user's may hold the photo too,
    // under whatever kind it was copied with.
    auto fresh = session.query(fmt::format(
        "SELECT {} FROM images WHERE file_hash NOT IN (SELECT file_hash FROM virtual_files WHERE type = 'geo' "
        "AND parent_id IN (SELECT id FROM virtual_directories WHERE type = 'geo')) "
        "AND latitude IS NOT NULL AND longitude IS NOT NULL ORDER BY id",
        images::select_list()));
    if (fresh) {
        for (const auto& row : *fresh) {
            if (auto image = images::from_row(row)) out.images.push_back(std::move(*image));
        }
    }
    return out;
}

//! The name of a new place album: the first image's place text, else its geocoded place.
std::string place_name(const images::Model& image) {
    if (image.location && !image.location->empty()) return *image.location;
    if (!image.latitude || !image.longitude) return {};
    auto found = rgeo::search(static_cast<float>(image.latitude->to_double()),
                              static_cast<float>(image.longitude->to_double()));
    if (!found) return {};
    const auto& place = found->second;
    // An empty country would leave a comma at the front, so the full name then stands alone, as it
    // does for country_id 156.
    if (place.country_id == 156 || place.country.empty()) return place.full_name();
    return place.country + "," + place.full_name();
}

// Returns the error, but both callers discard it, so one failed row does not undo the rest of the
// run.
utils::Result<void> add_member(database::Session& session, std::int32_t parent, const images::Model& image) {
    // Type "geo" below a place album is what prepare() looks for when it leaves out placed images;
    // with another type the image would be filed again on the next run.
    VirtualFile file{parent, image.name, image.path, std::string("geo"), std::nullopt, image.file_hash};
    auto row = file.to_model();
    row.created_at = database::entity::DateTime::now_utc();
    auto created = VirtualFile::create(row, session);
    if (!created) return std::move(created).error();
    return utils::ok();
}

// Needs a non-empty group: its first image supplies the name, cover, features and stored position.
utils::Result<void> insert_group(database::Session& session, const std::vector<const images::Model*>& group) {
    const images::Model& first = *group.front();
    const std::string name = place_name(first);
    // Keeps the decimal's own text instead of a double, so the stored position loses no digits;
    // anchor_of() parses it back.
    auto decimal = [](const std::optional<database::entity::Decimal>& value) {
        return value ? nlohmann::ordered_json(value->text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json geo;
    geo["latitude"] = decimal(first.latitude);
    geo["longitude"] = decimal(first.longitude);
    geo["location"] = name;
    nlohmann::ordered_json extra;
    extra["geo"] = std::move(geo);

    VirtualDirectory dir;
    dir.name = name;
    dir.type = "geo";
    dir.cover = first.path;
    if (first.features) dir.features = first.features;
    dir.extra = database::entity::Json::of(extra);
    // Provisional, since a member may fail to be stored: a group of 5 with one failure starts at 5
    // and is recounted by update_files() at the end.
    dir.files = static_cast<std::int32_t>(group.size());
    dir.parent_id = 0;
    // Marks the album as made by the classification; a reset removes albums by this mark.
    dir.auto_ = true;
    auto row = dir.to_model();
    row.created_at = database::entity::DateTime::now_utc();
    auto id = VirtualDirectory::create(row, session);
    if (!id) return utils::ok();  // that group is skipped; the others are still written
    for (const auto* image : group) (void)add_member(session, *id, *image);
    return VirtualDirectory::update_files(session, *id);
}

}  // namespace

utils::Result<void> classification_geo(const database::Connection& connection) {
    std::lock_guard hold(locks::geo());
    Prepared prepared;
    {
        // The lease lives only in this block, so it is not held while distances and clusters are
        // computed.
        auto lease = connection.acquire();
        if (!lease) return std::move(lease).error();
        prepared = prepare(*lease);
    }
    if (cancelled()) return cancelled_error();

    // Each new image joins the album of its nearest member, when the clustering would have put
    // the two together; the rest are clustered. A map tile is far wider than a place.
    std::map<std::size_t, std::vector<const images::Model*>> additions;
    std::vector<const images::Model*> rest;
    // New images are compared with stored positions and not with one another, so their order does
    // not matter. Two new photos side by side with no album near both go to rest and can meet in
    // the clustering.
    for (const auto& image : prepared.images) {
        const double latitude = coordinate(image.latitude);
        const double longitude = coordinate(image.longitude);
        std::optional<std::size_t> nearest;
        double best = 0;
        for (std::size_t d = 0; d < prepared.directories.size(); ++d) {
            for (const auto& member : prepared.member_positions[d]) {
                const auto distance = cluster::geo_feature::neighbour_distance(
                    latitude, longitude, member.latitude, member.longitude);
                // An empty distance means the two are not neighbours. The strict comparison keeps
                // the earlier album on a tie: with distances 40 for album 0 and 25 for albums 2
                // and 3, album 2 wins.
                if (distance && (!nearest || *distance < best)) {
                    nearest = d;
                    best = *distance;
                }
            }
        }
        if (nearest) {
            additions[*nearest].push_back(&image);
        } else {
            rest.push_back(&image);
        }
    }
    if (cancelled()) return cancelled_error();
    auto groups = cluster::geo_feature::auto_clustering_ext_zero_cpoy(rest, std::nullopt, std::nullopt);
    // If clustering fails, the matches to existing albums are still written.
    if (!groups) groups = cluster::geo_feature::Groups{};

    // A stopped run rolls back: nothing of it is kept.
    return connection.transaction([&](database::Session& session) -> utils::Result<void> {
        for (const auto& [position, added] : additions) {
            if (cancelled()) return cancelled_error();
            const std::int32_t id = prepared.directories[position].id;
            for (const auto* image : added) (void)add_member(session, id, *image);
            if (auto counted = VirtualDirectory::update_files(session, id); !counted) return counted;
        }
        for (const auto& group : *groups) {
            // insert_group() reads the group's front, which an empty group lacks.
            if (group.empty()) continue;
            if (cancelled()) return cancelled_error();
            if (auto done = insert_group(session, group); !done) return done;
        }
        return utils::ok();
    });
}

utils::Result<void> classification_geo() {
    auto read = database::writeable();
    if (!read) return std::move(read).error();
    return classification_geo(*read);
}

}  // namespace tesvani::image_task::classification
