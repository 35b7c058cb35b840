#pragma once

#include "cluster/algorithm.h"
#include "cluster/algorithm/cluster_by_infomap.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tesvani::cluster::test {

//! Owned vectors with borrowed views, as the clustering takes them.
class Vectors {
public:
    //! A unit vector in the plane of axes `axis` and `axis + 1` at `degrees` from `axis`.
    Vectors& angle(double degrees, std::size_t dimension = 4, std::size_t axis = 0) {
        std::vector<float> v(dimension, 0.0F);
        const double r = degrees * std::acos(-1.0) / 180.0;
        v[axis] = static_cast<float>(std::cos(r));
        v[(axis + 1) % dimension] = static_cast<float>(std::sin(r));
        return add(std::move(v));
    }
    //! `count` copies of the unit vector of `axis`.
    Vectors& copies(std::size_t count, std::size_t axis, std::size_t dimension = 4) {
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<float> v(dimension, 0.0F);
            v[axis] = 1.0F;
            add(std::move(v));
        }
        return *this;
    }
    Vectors& add(std::vector<float> v) {
        owned_.push_back(std::move(v));
        return *this;
    }
    std::vector<algorithm::Vector> views() const {
        std::vector<algorithm::Vector> out;
        for (const auto& v : owned_) out.emplace_back(v);
        return out;
    }
    std::size_t size() const { return owned_.size(); }

private:
    std::vector<std::vector<float>> owned_;
};

//! The groups as sorted member lists, sorted: comparable whatever the numbering.
inline std::set<std::vector<std::size_t>> groups_of(const algorithm::GroupMap& map) {
    std::set<std::vector<std::size_t>> out;
    for (auto [number, members] : map) {
        std::sort(members.begin(), members.end());
        out.insert(members);
    }
    return out;
}

//! The helper program built beside the main program.
inline algorithm::cluster_by_infomap::Program built_program() {
    return {std::string(TESVANI_TEST_BINARY_DIR) + "/infomap"};
}

}  // namespace tesvani::cluster::test
