#pragma once

#include "utils/error.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The release manifest that the update check downloads.
namespace tesvani::utils::upgrade {

//! One platform's latest release.
struct PlatformInfo {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::string> url;
};

//! The latest release per platform; absent when the document has none (or null).
struct Platforms {
    std::optional<PlatformInfo> darwin_x86_64;
    std::optional<PlatformInfo> darwin_aarch64;
    std::optional<PlatformInfo> linux_x86_64;
    std::optional<PlatformInfo> windows_x86_64;
    std::optional<PlatformInfo> windows_store;
    std::optional<PlatformInfo> docker;
};

//! The application's own version, compared with the feed's.
constexpr std::string_view CURRENT_VERSION = "1.1.16";
//! The platform key of this build.
constexpr std::string_view PLATFORM_KEY = "linux-x86_64";
//! Where the manifest lies on the feed host.
constexpr std::string_view MANIFEST_PATH = "/application/release_non-std.json";

//! How the manifest is fetched.
struct Feed {
    //! Scheme and host ("https://updates.example.org"); the manifest path is appended.
    std::string base;
    //! The schemes the client may use, redirects included (libcurl's list form).
    std::string protocols = "https";
    std::chrono::milliseconds connect_limit{10000};
    std::chrono::milliseconds total_limit{30000};
    //! A longer body is cut off and fails to decode.
    std::size_t max_body = 1 << 20;
};

//! The feed of this installation: none when the build names no update host.
std::optional<Feed> configured_feed();

//! The whole document.
struct ReleaseManifest {
    Platforms platforms;

    //! The entry of `key` ("darwin-arm64" reads `darwin-aarch64`); fails with "Unsupported
    //! platform: " or "No release info for platform: " and the key.
    Result<PlatformInfo> entry(std::string_view key) const;

    //! Downloads the manifest (one GET) and gives the entry of this platform when it is newer
    //! than `current`; otherwise fails with a message meant for the user. Blocks.
    static Result<PlatformInfo> upgradeable(const Feed& feed, std::string_view current = CURRENT_VERSION,
                                            std::string_view platform = PLATFORM_KEY);
    //! The comparison step of `upgradeable` on an already downloaded body.
    static Result<PlatformInfo> newer_release(std::string_view body, std::string_view current,
                                              std::string_view platform);

    //! Reads a downloaded document; unknown members are ignored, anything malformed (missing
    //! `platforms` or `version`, a wrong type, a repeated member) makes it unreadable.
    static Result<ReleaseManifest> parse(std::string_view text);
};

}  // namespace tesvani::utils::upgrade
