#include "config/config.h"

#include "database/database.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tesvani::config {
namespace {

// The process-wide record: empty until the first successful load, then replaced whole.
class Store {
public:
    std::optional<Config> get() const {
        std::shared_lock lock(mutex_);
        return config_;
    }
    void put(const Config& config) {
        std::unique_lock lock(mutex_);
        config_ = config;
    }

private:
    // guards config_
    mutable std::shared_mutex mutex_;
    std::optional<Config> config_;
};

Store& CFG() {
    static Store store;
    return store;
}

// TODO(startup): switch to database::items::kv::get once the records layer has it.
utils::Result<nlohmann::json> read_stored_config() {
    auto pool = database::readonly();
    if (!pool) return std::move(pool).error();
    auto value = pool->query_value("SELECT value FROM kv WHERE key = ?", {std::string("config")});
    if (!value) return std::move(value).error();
    if (!*value || (*value)->is_null()) return utils::Error("not found");
    std::string text;
    if (const auto* stored = (*value)->text()) {
        text = *stored;
    } else if (const auto* blob = (*value)->blob()) {
        text.assign(blob->begin(), blob->end());
    } else {
        return utils::Error("kv value of \"config\" is not JSON text");
    }
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return utils::Error("kv value of \"config\" is not valid JSON");
    return parsed;
}

}  // namespace

Config cfg() {
    auto stored = CFG().get();
    return stored ? std::move(*stored) : Config::defaults();
}

void Config::apply(const Config& config) {
    config.set_env();
    CFG().put(config);
    // A failed rewrite of the inference file must not undo a good load.
    (void)save_inference_env_to_file();
}

utils::Result<void> Config::load() {
    auto stored = read_stored_config();
    if (!stored) return std::move(stored).error();
    auto config = from_json(*stored);
    if (!config) return std::move(config).error();
    apply(*config);
    return utils::ok();
}

}  // namespace tesvani::config
