/*
 * Groups similar images into "group" albums and near-identical ones within a group into "same"
 * albums. classification_images() loads the existing groups and the ungrouped images, lets the
 * clustering assign the latter to existing or new groups, then looks for near-identical images in
 * the groups that gained members and in the new ones. Clusters reach upsert() as positions into
 * one image list, so that list must keep its order. upsert() extends existing groups, then creates
 * new ones, and stores the "same" albums last, since those need the new groups' ids as parents.
 */
#include "image_task/classification/image.h"

#include "cluster/algorithm.h"
#include "cluster/algorithm/cluster_by_custom.h"
#include "config/config.h"
#include "database/connection.h"
#include "database/database.h"
#include "database/entity/features.h"
#include "database/entity/virtual_directories.h"
#include "database/items/virtual_directories.h"
#include "database/items/virtual_files.h"
#include "image_task/classification/classification.h"
#include "image_task/classification/locks.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <tuple>

namespace tesvani::image_task::classification {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::classification::image";
// Used when the options leave a value out: this one decides which images form a group, the next
// which members count as near-identical.
constexpr float DEFAULT_GROUP_THRESHOLD = 0.7F;
constexpr float DEFAULT_SAME_THRESHOLD = 0.98F;

using image::ImageBase;
using database::items::virtual_directories::VirtualDirectory;
using database::items::virtual_files::VirtualFile;

// The SQL must select id, path, name, file_hash and features in that order, since columns are read
// by number. Rows whose features are missing or do not decode are left out, so the result can be
// shorter than the album it was read from.
utils::Result<std::vector<ImageBase>> read_images(database::Session& session, std::string_view sql,
                                                  const database::Params& params) {
    auto rows = session.query(sql, params);
    if (!rows) return std::move(rows).error();
    std::vector<ImageBase> out;
    for (const auto& row : *rows) {
        const auto* json = row.at(4).text();
        if (json == nullptr) continue;
        auto features = database::entity::decode_features(database::entity::Json{*json});
        if (!features) continue;
        ImageBase image;
        image.id = static_cast<std::int32_t>(row.at(0).integer().value_or(0));
        image.path = row.at(1).text() ? *row.at(1).text() : std::string();
        image.name = row.at(2).text() ? *row.at(2).text() : std::string();
        image.file_hash = row.at(3).text() ? *row.at(3).text() : std::string();
        image.features = std::move(*features);
        out.push_back(std::move(image));
    }
    return out;
}

// Entry i belongs to images[i]. Positions returned by the clustering are used as indexes into the
// images, so nothing may be skipped here.
std::vector<cluster::algorithm::Vector> vectors_of(const std::vector<ImageBase>& images) {
    std::vector<cluster::algorithm::Vector> out;
    for (const auto& image : images) out.emplace_back(image.features);
    return out;
}

//! The groups of a map in a stable order: by their first position.
std::vector<const std::vector<std::size_t>*> ordered(const cluster::algorithm::GroupMap& map) {
    std::vector<const std::vector<std::size_t>*> out;
    for (const auto& entry : map) {
        // Empty groups are dropped because the sort reads front(). The pointers refer into the
        // map, which must outlive the result. Groups {4,7} and {0,2} come out as {0,2}, {4,7}.
        if (!entry.second.empty()) out.push_back(&entry.second);
    }
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->front() < b->front(); });
    return out;
}

// kind becomes the member's type; "group" is what keeps the image out of the next run's search for
// ungrouped images.
void add_member(database::Session& session, std::int32_t parent, const ImageBase& image, const char* kind) {
    VirtualFile file{parent, image.name, image.path, std::string(kind), std::nullopt, image.file_hash};
    auto row = file.to_model();
    row.created_at = database::entity::DateTime::now_utc();
    (void)VirtualFile::create(row, session);  // a failed member is dropped; the others go on
}

//! Creates one album of `kind` with its members and recounts it; none when the album row
//! could not be created.
utils::Result<std::optional<std::int32_t>> create_album(database::Session& session, const char* kind,
                                                        std::int32_t parent,
                                                        const std::vector<const ImageBase*>& members) {
    // Needs at least one member; the callers pass two or more. The first supplies the cover and
    // the features.
    const ImageBase& first = *members.front();
    VirtualDirectory dir;
    dir.name = "";
    dir.type = kind;
    dir.cover = first.path;
    dir.features = database::entity::Json::of(nlohmann::json(first.features));
    dir.files = static_cast<std::int32_t>(members.size());
    dir.parent_id = parent;
    dir.auto_ = true;
    auto row = dir.to_model();
    row.created_at = database::entity::DateTime::now_utc();
    auto id = VirtualDirectory::create(row, session);
    // An empty value instead of an error lets the caller's transaction go on, and tells upsert()
    // that this group has no id.
    if (!id) return std::optional<std::int32_t>{};
    for (const auto* image : members) add_member(session, *id, *image, kind);
    if (auto counted = VirtualDirectory::update_files(session, *id); !counted) return std::move(counted).error();
    return std::optional<std::int32_t>{*id};
}

}  // namespace

namespace image {

utils::Result<void> upsert(ClusteringOutput output, const database::Connection& connection) {
    // A stopped run ends between its transactions, each of which is whole.
    for (const auto& [position, cluster] : output.extended) {
        if (cancelled()) return cancelled_error();
        const std::int32_t parent = cluster.parent_id.value_or(0);
        auto done = connection.transaction([&](database::Session& session) -> utils::Result<void> {
            for (auto m : cluster.members) add_member(session, parent, output.images[m], "group");
            return VirtualDirectory::update_files(session, parent);
        });
        if (!done) return done;
    }

    // Holds one entry per cluster, empty where no album was made, so that group_position indexes
    // both lists. Clusters of 3, 1 and 2 images give {id, none, id}, and position 2 finds the
    // third.
    std::vector<std::optional<std::int32_t>> created;
    for (const auto& cluster : output.clusters) {
        // An image alone gets no album and no member row, so a later run can pick it up again.
        if (cluster.members.size() < 2) {
            created.emplace_back();
            continue;
        }
        if (cancelled()) return cancelled_error();
        std::vector<const ImageBase*> members;
        for (auto m : cluster.members) members.push_back(&output.images[m]);
        auto id = connection.transaction([&](database::Session& session) {
            return create_album(session, "group", 0, members);
        });
        if (!id) return std::move(id).error();
        created.push_back(*id);
    }

    // Near-identical albums, per parent: the earlier ones below that parent go in the same
    // transaction that makes the new ones, so a failed run keeps them and other groups keep theirs.
    std::map<std::int32_t, std::vector<const image::SameCluster*>> by_parent;
    for (const auto& same : output.same) {
        // A parent left without a set of two or more gets no entry in by_parent, and its earlier
        // "same" albums are not touched.
        if (same.images.size() < 2) continue;
        std::int32_t parent = 0;
        // The existing group's id is tested first because same_of() is given position 0 along with
        // it, which would otherwise point at the first new group. With neither id, the parent
        // stays 0.
        if (same.parent_id) {
            parent = *same.parent_id;
        } else if (same.group_position < created.size() && created[same.group_position]) {
            parent = *created[same.group_position];
        }
        by_parent[parent].push_back(&same);
    }
    for (const auto& [parent, clusters] : by_parent) {
        if (cancelled()) return cancelled_error();
        auto done = connection.transaction([&](database::Session& session) -> utils::Result<void> {
            // 0 is the fallback for sets whose group has no album, so deleting by it would reach
            // sets of unrelated groups.
            if (parent != 0) {
                // Members go before their albums, because the subquery finds them through the
                // album rows.
                auto members = session.execute(
                    "DELETE FROM virtual_files WHERE parent_id IN (SELECT id FROM virtual_directories "
                    "WHERE type = 'same' AND auto = 1 AND parent_id = ?)",
                    {parent});
                if (!members) return std::move(members).error().context("remove earlier same members");
                auto dirs = session.execute(
                    "DELETE FROM virtual_directories WHERE type = 'same' AND auto = 1 AND parent_id = ?", {parent});
                if (!dirs) return std::move(dirs).error().context("remove earlier same albums");
            }
            for (const auto* same : clusters) {
                std::vector<const ImageBase*> members;
                for (const auto& image : same->images) members.push_back(&image);
                auto id = create_album(session, "same", parent, members);
                if (!id) return std::move(id).error();
            }
            return utils::ok();
        });
        if (!done) return done;
    }
    return utils::ok();
}

}  // namespace image

utils::Result<void> classification_images(const database::Connection& connection,
                                          const config::ClusteringConfig& options) {
    // Held until the albums are stored; otherwise two runs could both read an image as ungrouped
    // and file it twice.
    std::lock_guard hold(locks::image());
    const float group_threshold = options.group_threshold.value_or(DEFAULT_GROUP_THRESHOLD);
    const float same_threshold = options.group_same_threshold.value_or(DEFAULT_SAME_THRESHOLD);

    std::vector<database::entity::virtual_directories::Model> directories;
    std::vector<std::vector<ImageBase>> groups;
    std::vector<ImageBase> images;
    {
        auto lease = connection.acquire();
        if (!lease) return std::move(lease).error();
        namespace dirs = database::entity::virtual_directories;
        auto rows = lease->query(
            fmt::format("SELECT {} FROM virtual_directories WHERE type = 'group' ORDER BY id", dirs::select_list()));
        if (rows) {
            for (const auto& row : *rows) {
                if (auto dir = dirs::from_row(row)) directories.push_back(std::move(*dir));
            }
        }
        bool loaded = true;
        // groups[i] has to belong to directories[i], so a list is pushed even when empty, and a
        // failed read ends the loop instead of leaving a gap.
        for (const auto& dir : directories) {
            auto members = read_images(*lease,
                                       "SELECT id, path, name, file_hash, features FROM images WHERE file_hash IN "
                                       "(SELECT file_hash FROM virtual_files WHERE parent_id = ?) ORDER BY id",
                                       {dir.id});
            if (!members) {
                loaded = false;
                break;
            }
            groups.push_back(std::move(*members));
        }
        // Without every member list no existing group can be joined this run.
        if (!loaded) groups.clear();
        // Grouped means a member of a similar-image group, not of an album the user copied it to.
        auto fresh = read_images(*lease,
                                 "SELECT id, path, name, file_hash, features FROM images WHERE file_hash NOT IN "
                                 "(SELECT file_hash FROM virtual_files WHERE type = 'group' AND parent_id IN "
                                 "(SELECT id FROM virtual_directories WHERE type = 'group')) "
                                 "AND features IS NOT NULL AND deleted_at IS NULL ORDER BY path DESC",
                                 {});
        if (fresh) {
            images = std::move(*fresh);
        } else {
            // The run goes on with no new images, which leaves nothing to store.
            utils::log::error(LOG_TARGET, "查找未分组失败: {}", fresh.error().describe());
        }
    }

    if (cancelled()) return cancelled_error();
    std::vector<std::vector<cluster::algorithm::Vector>> group_vectors;
    for (const auto& group : groups) group_vectors.push_back(vectors_of(group));
    const auto image_vectors = vectors_of(images);
    cluster::algorithm::GroupMap joins;
    cluster::algorithm::GroupMap fresh;
    // joins maps a position in groups to the positions of the images joining it; fresh holds the
    // new clusters. Without new images both stay empty, and existing groups are not examined
    // again.
    if (!images.empty()) std::tie(joins, fresh) = cluster::algorithm::clustering(group_vectors, image_vectors, group_threshold);

    image::ClusteringOutput output;
    // Finds the near-identical sets within one group. Positions refer to the caller's temporary
    // list, so the images themselves are copied into the set. Sets of one are passed on too;
    // upsert() drops them.
    auto same_of = [&](const std::vector<ImageBase>& members, std::optional<std::int32_t> parent, std::size_t q) {
        const auto same = cluster::algorithm::cluster_by_custom::simple_cluster(vectors_of(members), same_threshold);
        for (const auto* positions : ordered(same)) {
            image::SameCluster cluster{{}, parent, q};
            for (auto p : *positions) cluster.images.push_back(members[p]);
            output.same.push_back(std::move(cluster));
        }
    };
    // Sorting by group position makes the order of the results independent of the order in which
    // joins is walked.
    std::map<std::size_t, const std::vector<std::size_t>*> sorted_joins;
    for (const auto& [g, joined] : joins) {
        if (g < groups.size()) sorted_joins[g] = &joined;
    }
    for (const auto& [g, joined] : sorted_joins) {
        // Old members come first and joining images after them, so a near-identical pair of an old
        // and a new image can be found. With 3 old members and joined {5}, position 3 is
        // images[5].
        std::vector<ImageBase> members = groups[g];
        for (auto p : *joined) members.push_back(images[p]);
        same_of(members, directories[g].id, 0);
    }
    std::size_t q = 0;
    for (const auto* positions : ordered(fresh)) {
        std::vector<ImageBase> members;
        for (auto p : *positions) members.push_back(images[p]);
        same_of(members, std::nullopt, q);
        // q has to equal this entry's position in clusters, so it advances even for a cluster of
        // one.
        output.clusters.push_back({*positions, std::nullopt});
        ++q;
    }
    for (const auto& [g, joined] : sorted_joins) output.extended[g] = {*joined, directories[g].id};
    // Moved last, because the loops above read images by position. The move keeps the order, so
    // the stored positions stay valid.
    output.images = std::move(images);
    if (cancelled()) return cancelled_error();
    return image::upsert(std::move(output), connection);
}

utils::Result<void> classification_images() {
    const auto config = config::cfg();
    auto pool = database::writeable();
    if (!pool) return std::move(pool).error();
    return classification_images(*pool, config.clustering_option.value_or(config::ClusteringConfig{}));
}

}  // namespace tesvani::image_task::classification
