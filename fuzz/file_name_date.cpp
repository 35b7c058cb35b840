// Raw bytes as a file name whose date and time are read from its text.
#include "image_meta/timeparser.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tesvani::image_meta::timeparser::try_get_time_inline(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
