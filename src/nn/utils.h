#pragma once

#include <hardware_query/hardware_info.h>

#include <cstddef>
#include <functional>

// Worker count and GPU use drawn from the hardware survey.
namespace tesvani::nn::utils {

//! Takes one hardware survey.
using Survey = std::function<hardware_query::error::Result<hardware_query::hardware_info::HardwareInfo>()>;

//! The survey of this machine (programs run with the process environment, 3 s each at most).
Survey local_survey();

//! Whether a usable GPU (2 or more whole GB in total) is present. TESVANI_USE_GPU, when set,
//! decides ("false" is false, anything else true); otherwise the answer is surveyed and written
//! into it. A failed survey answers false and writes nothing.
bool use_gpu(const Survey& survey);
bool use_gpu();

//! How many model workers to run, at least 1: GPU memory x 0.4 with a GPU, else half the
//! available memory in GiB.
size_t max_threads(const Survey& survey);
size_t max_threads();

}  // namespace tesvani::nn::utils
