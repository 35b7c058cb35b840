#pragma once

#include "utils/error.h"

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

//! The whole document.
struct ReleaseManifest {
    Platforms platforms;

    //! Reads a downloaded document; unknown members are ignored, anything malformed (missing
    //! `platforms` or `version`, a wrong type, a repeated member) makes it unreadable.
    static Result<ReleaseManifest> parse(std::string_view text);
};

}  // namespace tesvani::utils::upgrade
