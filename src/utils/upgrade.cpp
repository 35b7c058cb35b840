#include "utils/upgrade.h"

#include "utils/json.h"

#include <nlohmann/json.hpp>

namespace tesvani::utils::upgrade {
namespace {

Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Error(std::string("invalid type of `") + key + "`, expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<PlatformInfo>> read_platform(const nlohmann::json& platforms, const char* key) {
    auto it = platforms.find(key);
    if (it == platforms.end() || it->is_null()) return std::optional<PlatformInfo>();
    if (!it->is_object()) return Error(std::string("invalid type of `") + key + "`, expected an object");
    auto version = it->find("version");
    if (version == it->end()) return Error(std::string("missing field `version` in `") + key + "`");
    if (!version->is_string()) return Error(std::string("invalid type of `version` in `") + key + "`");
    PlatformInfo info;
    info.version = version->get<std::string>();
    for (auto [field, name] : {std::pair{&info.notes, "notes"}, std::pair{&info.pub_date, "pub_date"},
                               std::pair{&info.url, "url"}}) {
        auto value = optional_text(*it, name);
        if (!value) return std::move(value).error().context(std::string("read `") + key + "`");
        *field = std::move(*value);
    }
    return std::optional<PlatformInfo>(std::move(info));
}

}  // namespace

Result<ReleaseManifest> ReleaseManifest::parse(std::string_view text) {
    auto document = json::parse_strict(text);
    if (!document) return std::move(document).error().context("read release manifest");
    if (!document->is_object()) return Error("read release manifest: expected an object");
    auto platforms = document->find("platforms");
    if (platforms == document->end()) return Error("read release manifest: missing field `platforms`");
    if (!platforms->is_object()) return Error("read release manifest: `platforms` is not an object");
    ReleaseManifest manifest;
    auto& p = manifest.platforms;
    for (auto [field, key] : {std::pair{&p.darwin_x86_64, "darwin-x86_64"},
                              std::pair{&p.darwin_aarch64, "darwin-aarch64"},
                              std::pair{&p.linux_x86_64, "linux-x86_64"},
                              std::pair{&p.windows_x86_64, "windows-x86_64"},
                              std::pair{&p.windows_store, "windows-store"},
                              std::pair{&p.docker, "docker"}}) {
        auto entry = read_platform(*platforms, key);
        if (!entry) return std::move(entry).error().context("read release manifest");
        *field = std::move(*entry);
    }
    return manifest;
}

}  // namespace tesvani::utils::upgrade
