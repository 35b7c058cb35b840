/*
 * Downloads a JSON release manifest and decides whether it offers a newer version for one
 * platform. The body is fetched with curl under size and time limits, decoded into optional
 * per-platform entries, and the chosen entry's version is compared with the running one. Failures
 * at each stage travel back as Error, and so does the ordinary answer that there is nothing newer.
 * The comparison takes the body as text, so it can run without the network.
 */
#include "utils/upgrade.h"

#include "utils/json.h"
#include "utils/semver.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#ifndef TESVANI_UPDATE_HOST
#define TESVANI_UPDATE_HOST ""
#endif

namespace tesvani::utils::upgrade {
namespace {

// An absent key and an explicit null both count as no value; a value of another type is an error,
// not a missing one.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Error(std::string("invalid type of `") + key + "`, expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

// A platform may be absent or null, but one that is present must carry a string version; a null
// version is refused like any other wrong type.
Result<std::optional<PlatformInfo>> read_platform(const nlohmann::json& platforms, const char* key) {
    auto it = platforms.find(key);
    if (it == platforms.end() || it->is_null()) return std::optional<PlatformInfo>();
    if (!it->is_object()) return Error(std::string("invalid type of `") + key + "`, expected an object");
    auto version = it->find("version");
    if (version == it->end()) return Error(std::string("missing field `version` in `") + key + "`");
    if (!version->is_string()) return Error(std::string("invalid type of `version` in `") + key + "`");
    PlatformInfo info;
    info.version = version->get<std::string>();
    // Each pair ties a member's address to its JSON key, so a new optional text field needs just
    // one more pair here.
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
    // Every listed platform is read, whichever one the caller wants, so a malformed entry for one
    // fails the whole manifest. Keys not listed are ignored.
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

namespace tesvani::utils::upgrade {
namespace {

struct Download {
    std::string body;
    std::size_t limit = 0;
};

// Called by curl for each chunk, with the Download passed as user. With a limit of 10 and 8 bytes
// held, a chunk of 5 finds room for 2: those are appended and 0 is returned. A chunk that exactly
// fills the room is accepted, and the transfer stops only at the next non-empty one.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto& download = *static_cast<Download*>(user);
    const std::size_t n = size * count;
    const std::size_t room = download.limit - std::min(download.limit, download.body.size());
    download.body.append(data, std::min(n, room));
    // Returning less than given ends the transfer; the body stays cut at the limit.
    return n <= room ? n : 0;
}

Result<std::string> fetch(const Feed& feed) {
    // The deleter frees the handle on each return path below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Error("could not build the HTTP client");
    const std::string url = feed.base + std::string(MANIFEST_PATH);
    Download download{.body = {}, .limit = feed.max_body};
    // curl keeps plain pointers to this buffer and to download, so both must outlive the transfer.
    // Zero-filled, the buffer stays empty when curl has no detail to give, and the generic text
    // for the code is used instead.
    char message[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, feed.protocols.c_str());
    // Redirects have their own protocol list; without this line they would follow curl's default
    // instead of the feed's.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, feed.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(feed.connect_limit.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(feed.total_limit.count()));
    // Keeps curl from using signals for timeouts, which matters in a program with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    const CURLcode rc = curl_easy_perform(c);
    // The size test tells a transfer stopped by collect from other write errors, which are
    // reported below.
    if (rc == CURLE_WRITE_ERROR && download.body.size() >= download.limit) {
        // Cut at the limit: what was read goes on to the decoder, which refuses it.
        return std::move(download.body);
    }
    if (rc != CURLE_OK) {
        return Error(fmt::format("error sending request for url ({}): {}", url,
                                 message[0] != '\0' ? message : curl_easy_strerror(rc)));
    }
    // An HTTP error status does not make the transfer fail, so the body of an error page also
    // arrives here and is left to the manifest parser.
    return std::move(download.body);
}

}  // namespace

// The host is fixed at compile time; an empty one means no feed, which callers must handle. Feed
// members not named here take the struct's defaults.
std::optional<Feed> configured_feed() {
    std::string host = TESVANI_UPDATE_HOST;
    if (host.empty()) return std::nullopt;
    return Feed{.base = "https://" + host};
}

// The accepted keys are not quite the manifest's: "darwin-arm64" here selects the entry read from
// "darwin-aarch64". An unknown key and a known platform without a release give different errors.
Result<PlatformInfo> ReleaseManifest::entry(std::string_view key) const {
    const std::optional<PlatformInfo>* found = nullptr;
    if (key == "windows-x86_64") found = &platforms.windows_x86_64;
    else if (key == "linux-x86_64") found = &platforms.linux_x86_64;
    else if (key == "darwin-x86_64") found = &platforms.darwin_x86_64;
    else if (key == "darwin-arm64") found = &platforms.darwin_aarch64;
    else if (key == "docker") found = &platforms.docker;
    else if (key == "windows-store") found = &platforms.windows_store;
    else return Error(fmt::format("Unsupported platform: {}", key));
    if (!*found) return Error(fmt::format("No release info for platform: {}", key));
    return **found;
}

// A value means an upgrade exists. With 1.2.0 running, a manifest offering 1.3.0 returns its
// entry, while 1.2.0 or 1.1.0 gives the "Already on latest version" error, so callers cannot treat
// every error as a failure.
Result<PlatformInfo> ReleaseManifest::newer_release(std::string_view body, std::string_view current,
                                                    std::string_view platform) {
    auto manifest = parse(body);
    if (!manifest) return Error(fmt::format("error decoding response body: {}", manifest.error().describe()));
    auto info = manifest->entry(platform);
    if (!info) return info;
    auto mine = semver::Version::parse(current);
    if (!mine) return Error(fmt::format("Invalid current version: {}", mine.error().message()));
    auto theirs = semver::Version::parse(info->version);
    if (!theirs) return Error(fmt::format("Invalid remote version: {}", theirs.error().message()));
    if (*theirs > *mine) return info;
    return Error(fmt::format("Already on latest version (current: {}, remote: {})", mine->to_string(),
                             theirs->to_string()));
}

Result<PlatformInfo> ReleaseManifest::upgradeable(const Feed& feed, std::string_view current,
                                                  std::string_view platform) {
    auto body = fetch(feed);
    if (!body) return std::move(body).error();
    return newer_release(*body, current, platform);
}

}  // namespace tesvani::utils::upgrade
