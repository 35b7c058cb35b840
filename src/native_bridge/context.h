#pragma once

#include "utils/error.h"

#include <string>
#include <vector>

// The fixed record the desktop shell starts from: identity, the main window, updater settings.
namespace tesvani::native_bridge::context {

struct WindowDefinition {
    std::string label = "main";
    std::string title = "Tesvani";
    //! The page, served from the embedded web interface.
    std::string url = "tesvani://localhost/index.html";
    int width = 960;
    int height = 640;
    int min_width = 960;
    int min_height = 480;
    //! Background of window and webview, #222222.
    unsigned red = 34, green = 34, blue = 34, alpha = 255;
};

struct UpdaterSettings {
    bool active = true;
    //! "https://" + update host + "/application/release.json"; empty when no host was configured.
    std::vector<std::string> endpoints;
    //! Public key that checks update signatures (base64); a build setting.
    std::string pubkey;
    std::string windows_install_mode = "passive";

    //! Updates are looked for and installed only with both a feed and a key to check packages.
    bool enabled() const { return active && !endpoints.empty() && !pubkey.empty(); }
};

struct Context {
    std::string product_name = "Tesvani";
    std::string version;
    std::string identifier = "com.tesvani.app";
    WindowDefinition main_window;
    UpdaterSettings updater;
};

//! Builds the context from the values compiled into the program.
Context build();

//! Runs `build` on a new thread with an 8 MiB stack and waits for it; fails with "unable to
//! create thread with 8MiB stack" when the thread cannot be made.
utils::Result<Context> build_on_large_stack();

}  // namespace tesvani::native_bridge::context
