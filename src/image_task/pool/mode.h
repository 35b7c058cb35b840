#pragma once

#include "config/config.h"

// The processing mode: the configured one, stored at start-up; the effective choice made from
// the memory size is never stored.
namespace tesvani::image_task::pool::mode {

using ProcessingMode = config::ProcessingMode;

//! The stored mode; before any store, the configured one (absent: Auto), stored first.
ProcessingMode get_processing_mode();
//! Stores `mode` and logs it.
void set_processing_mode(ProcessingMode mode);
//! From the machine's memory: under 5 GB Serial, 5 to 8 GB Auto, 9 GB and more Parallel.
ProcessingMode auto_select_processing_mode();
//! The configured mode of `config` (absent: Auto).
ProcessingMode configured_mode(const config::Config& config);

}  // namespace tesvani::image_task::pool::mode
