// Raw bytes as the body of a file job: the placeholder defaults read from it.
#include "native/task/path_template.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto defaults = tesvani::native::task::path_template::read_default_placeholder(body)) {
        (void)defaults->unkown();
    }
    return 0;
}
