#pragma once

#include <cstdint>

// Choosing a free local TCP port.
namespace tesvani::utils::port {

//! The first port from `start` up on which a listener can be opened on 127.0.0.1, pausing
//! 200 ms before each retry; 65535 when none is free, 0 for a start of 0. The port is only
//! tested, not held. Blocks.
std::uint16_t get_local_port_free(std::uint16_t start);

//! Whether a listener can be opened on 127.0.0.1:`port` right now (it is closed again at once).
bool is_local_port_free(std::uint16_t port);

}  // namespace tesvani::utils::port
