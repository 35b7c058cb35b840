// Raw bytes as the position of a photo's EXIF GPS block (any float, NaN and infinities
// included), looked up in the built-in place database.
#include <rgeo/rgeo.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    float position[2] = {0.0f, 0.0f};
    std::memcpy(position, data, size < sizeof position ? size : sizeof position);
    const auto& index = tesvani::rgeo::built_in_index();
    if (auto match = index.match(position[0], position[1])) {
        std::string name;
        tesvani::rgeo::append_full_name(*match, name);
    }
    (void)index.nearest(position[0], position[1], 3);
    return 0;
}
