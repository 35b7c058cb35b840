#pragma once

#include "native_bridge/context.h"
#include "utils/error.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The desktop window shell: single instance, the main window with the embedded web interface,
// the page's `host` command, events to the page, and the tray. Everything here runs on the main
// thread unless a declaration says otherwise; the toolkit stays inside shell.cpp.
namespace tesvani::native_bridge::shell {

//! The program's reactions that the shell calls on the main thread.
struct Hooks {
    //! The tray's quit item and SIGTERM/SIGINT: close what must be closed; the shell then exits 0.
    std::function<void()> on_quit;
};

class Shell {
public:
    explicit Shell(context::Context context);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    //! Claims the application id on the session bus. False when another process holds it; that
    //! process has then been handed over to (it ignores the hand-over) and this one should exit.
    utils::Result<bool> register_primary();

    //! Opens the display; false when there is none (the window is then skipped).
    bool open_display();

    //! Creates the main window showing the web interface, the event forwarder and the tray.
    //! Needs an open display.
    utils::Result<void> setup(Hooks hooks);

    //! Stops the event loop on SIGTERM and SIGINT after running `hooks.on_quit`.
    void quit_on_signals(Hooks hooks);

    //! Runs the event loop until `quit`; returns the exit code given to `quit`.
    int run();
    //! Ends the event loop with `exit_code`. Any thread.
    void quit(int exit_code);
    //! Ends the event loop with `exit_code` after showing `message` in an error dialog over the
    //! main window, when there is one, until the user closes it. Any thread.
    void fail(std::string message, int exit_code);

    //! The tray's actions on the main window.
    void show_main();
    void hide_main();
    bool is_main_visible() const;

    //! Whether the main window's page finished loading.
    bool is_page_loaded() const;
    //! Runs `body` as an async function in the page and hands its JSON result text to `done`
    //! on the main thread.
    void call_javascript(const std::string& body, std::function<void(utils::Result<std::string>)> done);

    //! The window's drop handler: the local paths of `uris` ("file:" addresses) go to the page
    //! as the event "drag-drop" {paths, position {x, y}} at the view's point (x, y). False when
    //! none is a local path (nothing is sent).
    bool on_drop(const std::vector<std::string>& uris, int x, int y);

    //! Handles a tray menu item by id (unknown ids are logged).
    void on_menu_item(std::string_view id);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tesvani::native_bridge::shell
