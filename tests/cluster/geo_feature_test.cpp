/*
 * Groups photo rows by position, with a radius and a zoom level deciding how far a group reaches.
 * Rows go in as pointers and come back as groups of the same pointers, with rows lacking a full
 * position gathered in a group of their own. The last test works one level lower, on the index
 * that does the clustering, and checks how one of its features is turned back into row positions.
 */
#include "cluster/geo_feature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tesvani::cluster::geo_feature {
namespace {

using Model = database::entity::images::Model;
using IdGroups = std::set<std::vector<int>>;

// Coordinates that are not given stay unset in the row, which is how the tests make photos without
// a position.
Model at(int id, std::optional<double> latitude, std::optional<double> longitude) {
    Model m;
    m.id = id;
    if (latitude) m.latitude = database::entity::Decimal::from_double(*latitude);
    if (longitude) m.longitude = database::entity::Decimal::from_double(*longitude);
    return m;
}

class ClusterGeoFeature : public testing::Test {
protected:
    void SetUp() override {
        // Three photos some 300 m apart in Paris, two a few metres apart in Berlin, two
        // without a position.
        rows_ = {at(0, 48.8500, 2.3500), at(1, 48.8530, 2.3500), at(2, 48.8500, 2.3545), at(3, 52.52000, 13.40000),
                 at(4, 52.52001, 13.40001), at(5, std::nullopt, std::nullopt), at(6, std::nullopt, 0.0)};
        // Runs only once rows_ is complete, because growing the vector later would leave these
        // pointers dangling.
        for (const auto& r : rows_) pointers_.push_back(&r);
    }
    // Returns groups as sorted id lists in a set, so neither the order of groups nor that of their
    // rows matters.
    IdGroups groups(std::optional<double> radius, std::optional<std::uint8_t> zoom) {
        auto grouped = auto_clustering_ext_zero_cpoy(pointers_, radius, zoom);
        EXPECT_TRUE(grouped) << grouped.error().describe();
        IdGroups out;
        std::size_t rows = 0;
        // A failed call is read as no groups, so the test reports it and goes on instead of
        // dereferencing an error.
        for (const auto& group : grouped ? *grouped : Groups{}) {
            std::vector<int> ids;
            for (const Model* m : group) ids.push_back(m->id);
            std::sort(ids.begin(), ids.end());
            rows += ids.size();
            out.insert(ids);
        }
        // Every row is in exactly one group.
        EXPECT_EQ(rows, rows_.size());
        return out;
    }

    std::vector<Model> rows_;
    std::vector<const Model*> pointers_;
};

TEST_F(ClusterGeoFeature, ZoomDecidesHowFarGroupsReach) {
    // Row 6 has a longitude but no latitude and still lands with row 5: half a position counts as
    // none.
    EXPECT_EQ(groups(std::nullopt, std::nullopt), (IdGroups{{0, 1, 2}, {3, 4}, {5, 6}}));
    EXPECT_EQ(groups(std::nullopt, 0), (IdGroups{{0, 1, 2, 3, 4}, {5, 6}}));
    EXPECT_EQ(groups(std::nullopt, 15), (IdGroups{{0}, {1}, {2}, {3, 4}, {5, 6}}));
    // Zoom levels from 16 up start over: 16 groups like 0, and 20 like 4.
    EXPECT_EQ(groups(std::nullopt, 16), groups(std::nullopt, 0));
    EXPECT_EQ(groups(std::nullopt, 20), groups(std::nullopt, 4));
    // A wider radius reaches further at the same zoom.
    EXPECT_EQ(groups(8192.0, 8), (IdGroups{{0, 1, 2, 3, 4}, {5, 6}}));
}

TEST_F(ClusterGeoFeature, NoRowOrOneRowNeedsNoIndex) {
    auto none = auto_clustering_ext_zero_cpoy({}, std::nullopt, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto one = auto_clustering_ext_zero_cpoy({pointers_[3]}, std::nullopt, std::nullopt);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    // Compares addresses, so the result must point at the caller's row and not at a copy.
    EXPECT_EQ((*one)[0], std::vector<const Model*>{pointers_[3]});
}

TEST_F(ClusterGeoFeature, FeatureIdsUnfoldToPositions) {
    point_cluster::Index index(point_cluster::Options{});
    // Two points at one spot are sure to merge, so the query over the whole world at zoom 0
    // returns a single cluster to unfold.
    ASSERT_TRUE(index.load({point_cluster::point("0", 1, 1), point_cluster::point("1", 1, 1)}));
    auto top = index.get_clusters({-180, -90, 180, 90}, 0);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 1u);
    auto unfolded = get_clusters(top->front(), index);
    ASSERT_TRUE(unfolded);
    // Sorted because the order of unfolded positions is not part of what is tested.
    std::sort(unfolded->begin(), unfolded->end());
    EXPECT_EQ(*unfolded, (std::vector<std::size_t>{0, 1}));

    struct Case {
        const char* name;
        point_cluster::Feature feature;
        std::optional<std::vector<std::size_t>> expected;
    };
    // A cluster id that was never loaded: the lookup yields no members, and the id itself comes
    // back as the only position.
    point_cluster::Feature unknown_cluster;
    unknown_cluster.id = std::uint64_t{77};
    unknown_cluster.cluster_id = 77;
    point_cluster::Feature no_id;
    // A plain point gives its text id as a number. Ids that are missing, negative or not numeric
    // give no value at all.
    const Case cases[] = {
        {"text id", point_cluster::point("12", 0, 0), std::vector<std::size_t>{12}},
        {"leading plus", point_cluster::point("+3", 0, 0), std::vector<std::size_t>{3}},
        {"not a number", point_cluster::point("x1", 0, 0), std::nullopt},
        {"negative", point_cluster::point("-1", 0, 0), std::nullopt},
        {"no id", no_id, std::nullopt},
        {"cluster the index does not know", unknown_cluster, std::vector<std::size_t>{77}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_clusters(c.feature, index), c.expected);
    }
}

}  // namespace
}  // namespace tesvani::cluster::geo_feature
