// The settings record as stored text: the strict reader, the record reader, and what the program
// derives from an accepted record (scan pattern, tagger settings, the inference .env text).
#include "config/config.h"
#include "utils/json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The process-wide record lives with the database reader, which this target leaves out.
tesvani::config::Config tesvani::config::cfg() { return Config::defaults(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = tesvani::utils::json::parse_strict(text);
    if (!value) return 0;
    auto config = tesvani::config::Config::from_json(*value);
    if (!config) return 0;
    (void)config->exts();
    (void)config->tagger();
    // The same bytes stand in for an existing .env file the record is merged into.
    (void)tesvani::config::merge_inference_env(text, *config);
    if (config->face && config->face->score_thr) (void)tesvani::config::format_float(*config->face->score_thr);
    return 0;
}
