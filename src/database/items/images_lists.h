#pragma once

#include "database/entity/images.h"
#include "database/items/images_query.h"
#include "database/query/pagination.h"
#include "utils/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database {
class Session;
}

// Image lists by membership (faces, albums), by colour, by duplicated content and the keyword
// vocabulary (rows come without `color_features` and `features`); restoring from the recycle bin.
namespace tesvani::database::items::images {

//! Live rows holding one of the faces, filtered; paged only when `limit` is given. Empty on a
//! database error or an empty id list.
std::vector<entity::images::Model> find_by_faces(const Query& filter,
                                                 const query::pagination::Pagination& page,
                                                 const std::vector<std::int32_t>& face_ids,
                                                 Session& session);

//! Live members of the album (matched by `file_hash` with `by_hash`, else by `path`), widened by
//! the album's path matcher; paged only when `limit` is given. An unknown album gives no rows;
//! a failing album read is returned, a failing image read gives no rows.
utils::Result<std::vector<entity::images::Model>> find_by_vfs_dir_id(
    const Query& filter, const query::pagination::Pagination& page, std::int32_t dir_id,
    bool by_hash, Session& session);

//! A colour on the coarse hue grid: the snapped hue in degrees (0 to 340) and whether the
//! colour is a grey (snapped saturation 0), which has no hue.
struct SnappedColour {
    double hue = 0;
    bool achromatic = false;

    //! The colour of an already snapped hue, saturation and lightness.
    static SnappedColour of(const std::array<double, 3>& hsl);
    //! Same hue, or both grey.
    bool matches(const SnappedColour& other) const;
};

//! One stored colour entry (JSON text) snapped: a "#RRGGBB" or "#RGB" string, or an
//! [hue, saturation, lightness] array; none for anything else.
std::optional<SnappedColour> snap_colour(std::string_view entry);

//! One row per entry of `colors` whose snapped colour matches `wanted`, of the soft-deleted rows
//! when `deleted`, else of the live ones; entries that are no colour are skipped. No order, no
//! paging. Empty on a database error.
std::vector<entity::images::Model> find_by_color(const SnappedColour& wanted, bool deleted,
                                                Session& session);

//! Every live copy of every content held by two rows or more, by `file_hash`.
utils::Result<std::vector<entity::images::Model>> duplicates(Session& session);

//! The distinct keyword pieces of live images, trimmed and sorted bytewise (the empty piece
//! included when some text has one). Empty on a database error.
std::vector<std::string> keywords(Session& session);

//! Clears `deleted_at` of the image; its faces and persons stay soft-deleted.
utils::Result<void> restore(std::int32_t id, Session& session);
//! Clears `deleted_at` of every soft-deleted image.
utils::Result<void> restore_all(Session& session);

}  // namespace tesvani::database::items::images
