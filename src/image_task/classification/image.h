#pragma once

#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
}

// The records of one similar-image run and their storing as "group" and "same" albums.
namespace tesvani::image_task::classification::image {

//! One image of a run.
struct ImageBase {
    std::string path;
    std::string name;
    std::string file_hash;
    std::vector<float> features;
    std::int32_t id = 0;
};

//! Similar images: positions in `ClusteringOutput::images`; `parent_id` is the existing group
//! they join, absent for a new group.
struct Cluster {
    std::vector<std::size_t> members;
    std::optional<std::int32_t> parent_id;
};

//! Near-identical images found in an existing group (`parent_id`) or in the new group at
//! `group_position` of `ClusteringOutput::clusters`.
struct SameCluster {
    std::vector<ImageBase> images;
    std::optional<std::int32_t> parent_id;
    std::size_t group_position = 0;
};

struct ClusteringOutput {
    std::vector<ImageBase> images;
    std::vector<Cluster> clusters;
    std::vector<SameCluster> same;
    std::map<std::size_t, Cluster> extended;
};

//! Stores a run: members joining existing groups, one "group" album per new cluster of two or
//! more, and the "same" albums, which replace only the earlier ones below the groups they are
//! made for. Each album is one transaction. Blocks.
utils::Result<void> upsert(ClusteringOutput output, const database::Connection& connection);

}  // namespace tesvani::image_task::classification::image
