#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// Runs of close time values.
namespace timeseries_cluster {

//! Splits `values` into groups of values that lie close together, relative to the typical gap
//! between consecutive values. Every value is in one group, in input order within it; groups are
//! ordered by their first value. `threshold` (10 when absent) caps the merge distance. An invalid
//! threshold (negative, infinite or NaN) is reported on standard error and gives no groups.
std::vector<std::vector<std::int64_t>> timeseries_cluster(std::vector<std::int64_t> values,
                                                          std::optional<float> threshold);

}  // namespace timeseries_cluster
