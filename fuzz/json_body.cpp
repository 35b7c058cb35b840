// Raw bytes as a JSON document from outside: the strict reader, then the record readers'
// walks over what it accepted.
#include "utils/json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = tesvani::utils::json::parse_strict(text)) {
        // What a reply does with an accepted value: write it back out.
        (void)value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::set<std::string> repeated;
    (void)tesvani::utils::json::parse_noting_repeats(text, repeated);
    return 0;
}
