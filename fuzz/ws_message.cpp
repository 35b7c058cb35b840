// Raw bytes as one websocket text message from a client.
#include "server/ws/hub.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tesvani::server::ws::answer(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
