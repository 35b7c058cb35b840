#include "native_bridge/shell.h"

#include "event/event.h"
#include "native_bridge/event.h"
#include "server/auth/settings.h"
#include "server/server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/env.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>
#include <fmt/core.h>

using namespace tesvani;

namespace {

// Runs the main loop until `done` holds or the deadline passes.
bool iterate_until(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

utils::Result<std::string> run_js(native_bridge::shell::Shell& shell, const std::string& body) {
    std::optional<utils::Result<std::string>> answer;
    shell.call_javascript(body, [&](utils::Result<std::string> result) { answer.emplace(std::move(result)); });
    if (!iterate_until([&] { return answer.has_value(); })) return utils::Error("no answer from the page");
    return std::move(*answer);
}

}  // namespace

// One window for the whole flow: the web process is heavy.
TEST(NativeBridgeShell, PageLoadsAnswersHostAndReceivesEvents) {
    if (!utils::env::get("DISPLAY") && !utils::env::get("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
    test::TempDir work;
    test::ScopedEnv work_dir("TESVANI_WORK_DIR", work.path().string());
    test::ScopedEnv address("TESVANI_SERVER_ADDRESS", std::nullopt);

    // The window's event channel is process-wide; another case may have set one.
    native_bridge::event::reset();
    native_bridge::shell::Shell shell(native_bridge::context::build());
    ASSERT_TRUE(shell.open_display());
    int quits = 0;
    ASSERT_TRUE(shell.setup({[&] { ++quits; }}));
    ASSERT_TRUE(iterate_until([&] { return shell.is_page_loaded(); }));

    auto title = run_js(shell, "return document.title;");
    ASSERT_TRUE(title) << title.error().describe();
    EXPECT_EQ(*title, "\"Tesvani\"");

    // `host` answers the server address, empty before the server has bound its port.
    EXPECT_EQ(run_js(shell, "return await window.__TESVANI__.invoke('host');").value_or("?"), "\"\"");
    utils::env::set("TESVANI_SERVER_ADDRESS", "127.0.0.1:10240");
    EXPECT_EQ(run_js(shell, "return await window.__TESVANI__.invoke('host');").value_or("?"), "\"127.0.0.1:10240\"");
    // The key that lets the window's images through the server's cross-site gate.
    EXPECT_EQ(run_js(shell, "return await window.__TESVANI__.invoke('window_key');").value_or("?"),
              "\"" + server::auth::settings::window_key() + "\"");
    auto other = run_js(shell, "return await window.__TESVANI__.invoke('open');");
    EXPECT_FALSE(other);

    // The interface's frame renders: the splash stays up while no server answers.
    std::string splash;
    ASSERT_TRUE(iterate_until([&] {
        splash = run_js(shell, "return document.querySelector('[data-testid=splash]')?.textContent ?? '';").value_or("");
        return splash == "\"TESVANI\"";
    })) << splash << run_js(shell, "return document.getElementById('root').innerHTML.slice(0, 300);").value_or("");

    // Every other command is checked against the window's grants before anything runs.
    struct Call {
        const char* key;
        const char* error;
    };
    for (const auto& call : {Call{"plugin:dialog|ask", "not allowed"}, Call{"plugin:window|close", "not allowed"},
                             Call{"plugin:window|set_title", "not implemented"},
                             Call{"plugin:updater|check", "updater is off"}}) {
        auto answer = run_js(shell, std::string("return await window.__TESVANI__.invoke({command: '") + call.key + "'});");
        ASSERT_FALSE(answer) << call.key;
        EXPECT_NE(answer.error().describe().find(call.error), std::string::npos) << answer.error().describe();
    }
    EXPECT_EQ(run_js(shell, "return await window.__TESVANI__.invoke({command: 'plugin:event|listen'});").value_or("?"), "null");

    // Events reach the page in the order sent.
    ASSERT_TRUE(run_js(shell, "window.__got = []; window.__TESVANI__.listen('extract', (e) => window.__got.push(e));"
                              "window.__TESVANI__.listen('database_reset', (e) => window.__got.push(e)); return 1;"));
    event::send("extract", nlohmann::json{{"alive", true}});
    event::send("database_reset");
    event::send("bad name!");
    std::string got;
    ASSERT_TRUE(iterate_until([&] {
        got = run_js(shell, "return window.__got;").value_or("");
        return got.find("database_reset") != std::string::npos;
    }));
    EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(R"([{"event": "extract", "payload": {"alive": true}},
                                                                    {"event": "database_reset", "payload": null}])"));

    // The window shows its icon to the window manager.
    GtkWidget* main_window = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), "Tesvani") == 0) main_window = GTK_WIDGET(item->data);
    }
    g_list_free(windows);
    ASSERT_NE(main_window, nullptr);
    GdkAtom type = nullptr;
    gint format = 0;
    gint length = 0;
    guchar* icon = nullptr;
    ASSERT_TRUE(gdk_property_get(gtk_widget_get_window(main_window), gdk_atom_intern("_NET_WM_ICON", FALSE),
                                 gdk_atom_intern("CARDINAL", FALSE), 0, 1 << 24, FALSE, &type, &format, &length, &icon));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(format, 32);
    // Format 32 comes as longs: width and height, then the pixels, for each size in turn.
    const auto* cells = reinterpret_cast<const unsigned long*>(icon);
    const auto count = static_cast<std::size_t>(length) / sizeof(unsigned long);
    std::vector<unsigned long> sizes;
    for (std::size_t at = 0; at + 2 <= count; at += 2 + cells[at] * cells[at + 1]) {
        EXPECT_EQ(cells[at], cells[at + 1]);
        sizes.push_back(cells[at]);
    }
    g_free(icon);
    EXPECT_EQ(sizes, (std::vector<unsigned long>{16, 32, 48, 64, 128, 256}));

    // A drop on the view reaches the page as the shell's "drag-drop" event with the local paths
    // and the point; the view takes uri lists, and addresses that are no local file go nowhere.
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(main_window));
    ASSERT_NE(view, nullptr);
    GtkTargetList* targets = gtk_drag_dest_get_target_list(view);
    ASSERT_NE(targets, nullptr);
    EXPECT_TRUE(gtk_target_list_find(targets, gdk_atom_intern("text/uri-list", FALSE), nullptr));
    ASSERT_TRUE(run_js(shell, "window.__drops = []; window.__TESVANI__.listen('drag-drop', (e) => window.__drops.push(e)); return 1;"));
    EXPECT_FALSE(shell.on_drop({"https://example.com/a.jpg"}, 1, 2));
    EXPECT_FALSE(shell.on_drop({}, 1, 2));
    EXPECT_TRUE(shell.on_drop({"https://example.com/b.jpg", "file:///photos/Trip%202024", "file:///photos/a%23b.jpg"}, 30, 40));
    std::string drops;
    ASSERT_TRUE(iterate_until([&] {
        drops = run_js(shell, "return window.__drops;").value_or("");
        return drops.find("Trip") != std::string::npos;
    })) << drops;
    EXPECT_EQ(nlohmann::json::parse(drops), nlohmann::json::parse(R"([{"event": "drag-drop", "payload":
        {"paths": ["/photos/Trip 2024", "/photos/a#b.jpg"], "position": {"x": 30, "y": 40}}}])"));

    // Closing the window, as the window manager asks, only hides it.
    EXPECT_TRUE(shell.is_main_visible());
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), "Tesvani") == 0) gtk_window_close(GTK_WINDOW(item->data));
    }
    g_list_free(toplevels);
    ASSERT_TRUE(iterate_until([&] { return !shell.is_main_visible(); }));
    shell.on_menu_item("show");

    // The tray's items: hide, show, unknown ids change nothing, quit runs the hook.
    EXPECT_TRUE(shell.is_main_visible());
    shell.on_menu_item("hide");
    EXPECT_FALSE(shell.is_main_visible());
    shell.on_menu_item("hide");
    EXPECT_FALSE(shell.is_main_visible());
    shell.on_menu_item("show");
    EXPECT_TRUE(shell.is_main_visible());
    shell.on_menu_item("unknown");
    EXPECT_TRUE(shell.is_main_visible());
    EXPECT_EQ(quits, 0);
    shell.on_menu_item("quit");
    EXPECT_EQ(quits, 1);
}

// The window's page (tesvani://) reaches the local server from another origin. WebKit marks its
// fetches and its websocket "Sec-Fetch-Site: cross-site" with "Origin: tesvani://localhost", and
// its images cross-site with neither an Origin nor a Referer: those pass the server's cross-site
// gate only with the window's key, and the same image without it is refused.
TEST(NativeBridgeShell, WindowsOwnRequestsPassTheServersCrossSiteGate) {
    if (!utils::env::get("DISPLAY") && !utils::env::get("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
    test::TempDir work;
    test::ScopedEnv work_dir("TESVANI_WORK_DIR", work.path().string());
    test::ScopedEnv address("TESVANI_SERVER_ADDRESS", std::nullopt);
    test::ScopedEnv user(std::string(server::auth::settings::USERNAME_VARIABLE), std::nullopt);
    test::ScopedEnv secret(std::string(server::auth::settings::TOKEN_SECRET_VARIABLE), "shell-test-secret");
    server::ServerOptions options;
    options.port = 0;
    options.handler_threads = 2;
    auto server = server::Server::start(options);
    ASSERT_TRUE(server) << server.error().describe();
    const auto base = fmt::format("http://127.0.0.1:{}", (*server)->port());

    native_bridge::event::reset();
    native_bridge::shell::Shell shell(native_bridge::context::build());
    ASSERT_TRUE(shell.open_display());
    ASSERT_TRUE(shell.setup({[] {}}));
    ASSERT_TRUE(iterate_until([&] { return shell.is_page_loaded(); }));

    const auto image = std::string(TESVANI_TEST_PHOTOS) + "/coffee.png";
    auto answer = run_js(shell, fmt::format(R"(
        const base = "{}";
        const file = base + "/api/utils/file/read?path=" + encodeURIComponent("{}");
        const key = await window.__TESVANI__.invoke("window_key");
        const load = (src) => new Promise((done) => {{
          const image = new Image();
          image.onload = () => done("loaded");
          image.onerror = () => done("refused");
          image.src = src;
        }});
        const fetched = await fetch(base + "/_ping").then((r) => r.status, (e) => String(e));
        const posted = await fetch(base + "/login", {{ method: "POST", headers: {{ "content-type": "application/json" }}, body: "{{}}" }})
          .then((r) => r.status, (e) => String(e));
        const socket = await new Promise((done) => {{
          const ws = new WebSocket(base.replace("http:", "ws:") + "/ws");
          ws.onopen = () => {{ ws.close(); done("open"); }};
          ws.onerror = () => done("refused");
        }});
        return {{ fetched, posted, socket, keyed: await load(file + "&authorization=" + key), bare: await load(file) }};
    )", base, image));
    ASSERT_TRUE(answer) << answer.error().describe();
    auto got = nlohmann::json::parse(*answer);
    EXPECT_EQ(got["fetched"], 200) << got;
    // Past the preflight and the gate: the route itself refuses the empty record.
    EXPECT_EQ(got["posted"], 422) << got;
    EXPECT_EQ(got["socket"], "open") << got;
    EXPECT_EQ(got["keyed"], "loaded") << got;
    EXPECT_EQ(got["bare"], "refused") << got;
}
