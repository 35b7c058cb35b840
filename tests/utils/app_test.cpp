/*
 * Checks the values of the application's version record and then its JSON form, where key names
 * and their order matter as well.
 */
#include "utils/app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tesvani::utils::app {
namespace {

TEST(UtilsApp, VersionRecord) {
    const auto v = Version::get();
    EXPECT_EQ(v.arch, "x86_64");
    EXPECT_EQ(v.identifier, "com.tesvani.app");
    EXPECT_EQ(v.product_name, "Tesvani");
    EXPECT_EQ(v.version, "1.1.16");
    EXPECT_FALSE(v.docker);
    // A full SHA-1 commit hash in hexadecimal has 40 digits, so a shortened hash fails here.
    EXPECT_EQ(v.commit_id.size(), 40u);
    EXPECT_TRUE(std::all_of(v.commit_id.begin(), v.commit_id.end(),
                            [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
    // "2024-05-01T12:00:00.000000000Z"
    ASSERT_EQ(v.build_time.size(), 30u) << v.build_time;
    // The length check above makes these positions valid: 19 characters up to the seconds, a dot,
    // nine fraction digits and Z make 30.
    EXPECT_EQ(v.build_time[10], 'T');
    EXPECT_EQ(v.build_time[19], '.');
    EXPECT_EQ(v.build_time.back(), 'Z');
    EXPECT_EQ(v.os_name, v.system.os_name);
    EXPECT_EQ(v.os_version, v.system.os_version);
    EXPECT_FALSE(v.os_name.empty());

    // ordered_json keeps insertion order, so the list below checks the sequence of the keys too.
    // The nested system object uses camel case, while the outer keys use underscores.
    nlohmann::ordered_json j = v;
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "build_time", "commit_id", "identifier",
                                              "product_name", "version", "system", "os_version",
                                              "os_name", "docker"}));
    EXPECT_EQ(j["system"]["osName"], j["os_name"]);
    EXPECT_EQ(j["system"]["osVersion"], j["os_version"]);
    EXPECT_EQ(j["system"].begin().key(), "osName");
}

}  // namespace
}  // namespace tesvani::utils::app
