#include "config/config.h"

#include "database/items/kv.h"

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
    void clear() {
        std::unique_lock lock(mutex_);
        config_.reset();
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

}  // namespace

Config cfg() {
    auto stored = CFG().get();
    return stored ? std::move(*stored) : Config::defaults();
}

void forget_stored() { CFG().clear(); }

void Config::apply(const Config& config) {
    config.set_env();
    CFG().put(config);
    // A failed rewrite of the inference file must not undo a good load.
    (void)save_inference_env_to_file();
}

utils::Result<bool> Config::load_if_stored() {
    auto stored = database::items::kv::find("config");
    if (!stored) return std::move(stored).error();
    if (!*stored) return false;
    auto config = from_json(**stored);
    if (!config) return std::move(config).error();
    apply(*config);
    return true;
}

utils::Result<void> Config::load() {
    auto loaded = load_if_stored();
    if (!loaded) return std::move(loaded).error();
    if (!*loaded) return utils::Error("not found");
    return utils::ok();
}

}  // namespace tesvani::config
