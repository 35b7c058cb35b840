/*
 * Builds a hierarchy of merged points and answers queries on it. Loading projects the points to a
 * 1 x 1 map and walks from the highest zoom to the lowest, merging neighbours found with a k-d
 * tree; the result of one level is the input of the next. Points and clusters share one entity
 * list, and the levels, children and cluster lookup refer to it by index. Queries need a
 * successful load first, and a cluster's position is converted back to degrees only when it is
 * answered.
 */
#include "cluster/point_cluster.h"

#include <fmt/core.h>
#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tesvani::cluster::point_cluster {
namespace {

const double PI = std::acos(-1.0);

double project_x(double longitude) { return longitude / 360.0 + 0.5; }

// At the poles the logarithm is infinite; the clamp turns that into 0 for latitude 90 and 1 for
// -90. The equator gives 0.5, and y grows southwards.
double project_y(double latitude) {
    const double s = std::sin(latitude * PI / 180.0);
    const double y = 0.5 - 0.25 * std::log((1 + s) / (1 - s)) / PI;
    return std::clamp(y, 0.0, 1.0);
}

double unproject_x(double x) { return (x - 0.5) * 360.0; }

// Inverse of project_y inside its clamp: y = 0.5 gives y2 = 0, atan(1) = PI / 4, and so 360 / 4 -
// 90 = 0 degrees.
double unproject_y(double y) {
    const double y2 = (180.0 - y * 360.0) * PI / 180.0;
    return 360.0 * std::atan(std::exp(y2)) / PI - 90.0;
}

// One point or merged cluster, at a fixed projected position.
struct Entity {
    double x = 0, y = 0;
    // Number of original points covered, not of direct children.
    std::size_t weight = 1;
    // Points: the feature given; clusters: their number and what they merged.
    std::optional<Feature> point;
    std::uint64_t cluster_id = 0;
    std::vector<std::size_t> children;
};

// Positions of one zoom level, as nanoflann reads them.
struct LevelCloud {
    const std::vector<Entity>* entities = nullptr;
    // Entity indexes. The tree's results are positions in this list and must be mapped through it.
    std::vector<std::size_t> members;
    std::size_t kdtree_get_point_count() const { return members.size(); }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const {
        const Entity& e = (*entities)[members[i]];
        return dim == 0 ? e.x : e.y;
    }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        // False tells nanoflann to compute the bounding box from the points itself.
        return false;
    }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, LevelCloud>, LevelCloud, 2,
                                                 std::size_t>;

}  // namespace

struct Index::State {
    Options options;
    std::vector<Entity> entities;
    // levels[z - min_zoom] lists the entities visible at zoom z; the last level holds the points.
    std::vector<std::vector<std::size_t>> levels;
    // Cluster number to entity index. The two differ when there are points, which take the first
    // entity slots while clusters count from 0.
    std::unordered_map<std::uint64_t, std::size_t> clusters;

    Feature feature_of(std::size_t index) const {
        const Entity& e = entities[index];
        // A point is answered with the feature as loaded, so its coordinates do not pass through
        // the projection and back.
        if (e.point) return *e.point;
        Feature f;
        f.id = e.cluster_id;
        f.cluster_id = e.cluster_id;
        f.coordinates = {unproject_x(e.x), unproject_y(e.y)};
        f.point_count = e.weight;
        return f;
    }
};

std::array<double, 2> project(double longitude, double latitude) {
    return {project_x(longitude), project_y(latitude)};
}

Feature point(std::string id, double longitude, double latitude) {
    Feature f;
    f.id = std::move(id);
    f.coordinates = {longitude, latitude};
    return f;
}

Index::Index(Options options) : state_(std::make_unique<State>()) { state_->options = options; }
Index::~Index() = default;
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;

utils::Result<void> Index::load(std::vector<Feature> points) {
    State& s = *state_;
    s.entities.clear();
    s.levels.clear();
    s.clusters.clear();
    std::vector<std::size_t> current;
    for (auto& feature : points) {
        const auto [longitude, latitude] = feature.coordinates;
        if (!std::isfinite(longitude) || !std::isfinite(latitude)) {
            return utils::Error(fmt::format("point at ({}, {}) is not on the map", longitude, latitude));
        }
        Entity e;
        e.x = project_x(longitude);
        e.y = project_y(latitude);
        e.point = std::move(feature);
        current.push_back(s.entities.size());
        s.entities.push_back(std::move(e));
    }
    // One level for each zoom plus one for the unmerged points: 16 - 0 + 2 = 18 with the default
    // options.
    const int levels = s.options.max_zoom - s.options.min_zoom + 2;
    s.levels.assign(static_cast<std::size_t>(levels), {});
    s.levels.back() = current;
    std::uint64_t next_cluster = 0;
    for (int z = s.options.max_zoom; z >= s.options.min_zoom; --z) {
        // The radius in map units doubles with each step down: 64 / (512 * 2^8) is about 0.00049
        // at zoom 8, and about 0.00098 at zoom 7.
        const double r = s.options.radius / (s.options.extent * std::pow(2.0, z));
        LevelCloud cloud{&s.entities, current};
        Tree tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(s.options.node_size));
        tree.buildIndex();
        std::vector<bool> visited(current.size(), false);
        std::vector<std::size_t> next;
        std::vector<std::pair<std::size_t, double>> found;
        for (std::size_t i = 0; i < current.size(); ++i) {
            if (visited[i]) continue;
            visited[i] = true;
            // This reference is last used before the push_back below, which may move the entities.
            // The cloud points at the vector, not at its elements, so the tree survives that
            // growth.
            const Entity& here = s.entities[current[i]];
            const double query[2] = {here.x, here.y};
            found.clear();
            // The adaptor measures squared distances, hence r * r. The hits can include the query
            // point itself, which is already marked visited.
            tree.radiusSearch(query, r * r, found, nanoflann::SearchParams(32, 0, true));
            std::vector<std::size_t> merged{current[i]};
            std::size_t weight = here.weight;
            for (const auto& [j, distance] : found) {
                if (visited[j]) continue;
                visited[j] = true;
                merged.push_back(current[j]);
                weight += s.entities[current[j]].weight;
            }
            // These go to the next level unchanged, and being marked visited they are not tried
            // again at this zoom.
            if (merged.size() == 1 || weight < s.options.min_points) {
                next.insert(next.end(), merged.begin(), merged.end());
                continue;
            }
            Entity cluster;
            double wx = 0, wy = 0;
            // Weighting by points covered keeps the centre at the mean of the original points:
            // weights 3 and 1 at x 0.2 and 0.6 give 1.2 / 4 = 0.3.
            for (const std::size_t m : merged) {
                wx += s.entities[m].x * double(s.entities[m].weight);
                wy += s.entities[m].y * double(s.entities[m].weight);
            }
            cluster.x = wx / double(weight);
            cluster.y = wy / double(weight);
            cluster.weight = weight;
            cluster.cluster_id = next_cluster++;
            cluster.children = std::move(merged);
            // The new entity's index is the list's size before the push_back, so both records of
            // it must be made first.
            s.clusters.emplace(cluster.cluster_id, s.entities.size());
            next.push_back(s.entities.size());
            s.entities.push_back(std::move(cluster));
        }
        current = std::move(next);
        s.levels[static_cast<std::size_t>(z - s.options.min_zoom)] = current;
    }
    return {};
}

utils::Result<std::vector<Feature>> Index::get_clusters(const std::array<double, 4>& bbox, int zoom) const {
    const State& s = *state_;
    for (const double v : bbox) {
        if (std::isnan(v)) return utils::Error("bounding box is not a number");
    }
    // A zoom of max_zoom + 1 is allowed and reaches the list of unmerged points.
    const int z = std::clamp(zoom, s.options.min_zoom, s.options.max_zoom + 1);
    const double west = project_x(std::clamp(bbox[0], -180.0, 180.0));
    const double east = project_x(std::clamp(bbox[2], -180.0, 180.0));
    // Since y grows southwards, the northern edge has the smaller value and is the lower bound in
    // the test below.
    const double north = project_y(std::clamp(bbox[3], -90.0, 90.0));
    const double south = project_y(std::clamp(bbox[1], -90.0, 90.0));
    // A cluster's centre is a weighted mean of its points; rounding may move it a hair past a
    // box drawn tightly around them.
    constexpr double slack = 1e-12;
    std::vector<Feature> out;
    for (const std::size_t index : s.levels[static_cast<std::size_t>(z - s.options.min_zoom)]) {
        const Entity& e = s.entities[index];
        if (e.x >= west - slack && e.x <= east + slack && e.y >= north - slack && e.y <= south + slack) {
            out.push_back(s.feature_of(index));
        }
    }
    return out;
}

utils::Result<std::vector<Feature>> Index::get_children(std::uint64_t cluster_id) const {
    const State& s = *state_;
    auto found = s.clusters.find(cluster_id);
    if (found == s.clusters.end()) return utils::Error("No cluster with the specified id.");
    std::vector<Feature> out;
    // Children come in merge order, with the entity that started the cluster first, and may be
    // points or clusters.
    for (const std::size_t child : s.entities[found->second].children) out.push_back(s.feature_of(child));
    return out;
}

}  // namespace tesvani::cluster::point_cluster
