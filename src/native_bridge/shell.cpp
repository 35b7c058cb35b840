/*
 * Runs the desktop window, its web view and the tray on the toolkit's main loop, and carries
 * messages both ways between page and program. Calls from the page arrive in answer_command, which
 * checks them and replies; events from the program pass through the receiver, an idle drain and
 * emit into the injected bridge object. Shared state sits in Impl, whose address the toolkit
 * callbacks hold. The order of calls matters: the application must be registered and the display
 * open before setup builds the window, and run returns 1 at once without a registered application.
 */
#include "native_bridge/shell.h"

#include "native_bridge/assets.h"
#include "native_bridge/clipboard.h"
#include "native_bridge/event.h"
#include "native_bridge/permissions.h"
#include "native_bridge/tray.h"
#include "native_bridge/updater.h"
#include "server/auth/settings.h"
#include "utils/dir.h"
#include "utils/env.h"
#include "utils/log.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace tesvani::native_bridge::shell {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::native_bridge::shell";
constexpr std::string_view MENU_LOG_TARGET = "tesvani_lib::entry::app";
constexpr const char* SCHEME = "tesvani";
// The same name is written out in BRIDGE_SCRIPT (messageHandlers.tesvani) and in the signal detail
// that setup connects to; change all three together or calls from the page no longer arrive.
constexpr const char* MESSAGE_HANDLER = "tesvani";

// The page's side of the bridge: `invoke` calls a desktop command, `listen` receives events.
constexpr const char* BRIDGE_SCRIPT = R"JS(
(() => {
  if (window.__TESVANI__) return;
  const listeners = new Map();
  window.__TESVANI__ = Object.freeze({
    invoke: (command) => window.webkit.messageHandlers.tesvani.postMessage(
      typeof command === "string" ? command : JSON.stringify(command)),
    listen: (name, handler) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    emit: (name, payload) => {
      for (const handler of listeners.get(name) || []) {
        try { handler({ event: name, payload }); } catch (e) { console.error(e); }
      }
      window.dispatchEvent(new CustomEvent("tesvani:" + name, { detail: payload }));
    },
  });
})();
)JS";

// Event names the page can receive: the shell's own rule for event names.
bool is_valid_event_name(std::string_view name) {
    // emit pastes the name between double quotes in a script, so the permitted characters leave
    // out quotes, backslashes and spaces: "drag-drop" passes, "drag drop" does not.
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Answers one request for the custom scheme, ending in exactly one of the two finish calls: an
// error when no asset matches the path, otherwise a stream over the asset's bytes.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    auto found = assets::resolve(webkit_uri_scheme_request_get_path(request));
    if (!found) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Each request decompresses its own copy; the stream frees it.
    auto* owned = new std::string(std::move(found->bytes));
    // GBytes does not copy here but points into the string, so the string has to live on the heap
    // until the last reference goes. The stream holds its own reference, which is why both can be
    // released below while the page is still reading.
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               +[](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), found->mime.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A command from the page: a bare name ("host") or the JSON {"command": key, "args": ...}.
struct Call {
    // Stays empty when the message is not a string, is malformed JSON or has no string under
    // "command".
    std::string command;
    // Null for a bare name and when the JSON carries no "args".
    nlohmann::json args;
};

// Turns a page message into a Call without reporting errors: unusable input gives an empty
// command, which answer_command then treats like any other name.
Call parse_call(JSCValue* value) {
    Call call;
    if (!jsc_value_is_string(value)) return call;
    char* text = jsc_value_to_string(value);
    std::string raw = text;
    g_free(text);
    // The first character decides the form: "host" is taken whole as the command, while
    // {"command":"plugin:dialog|open","args":{"directory":true}} is parsed.
    if (raw.empty() || raw.front() != '{') {
        call.command = raw;
        return call;
    }
    // The last argument turns parse exceptions off. Malformed text gives a discarded value, which
    // is not an object, so the check below fails and nothing is thrown through the toolkit's C
    // frames.
    auto json = nlohmann::json::parse(raw, nullptr, false);
    if (json.is_object() && json.contains("command") && json["command"].is_string()) {
        call.command = json["command"].get<std::string>();
        call.args = json.value("args", nlohmann::json());
    }
    return call;
}

// Sends a JSON answer by writing it as text and reading it back in the page's script context;
// `value`, the incoming message, only lends that context. A null answer reaches the page as
// JavaScript null.
void reply_json(WebKitScriptMessageReply* reply, JSCValue* value, const nlohmann::json& answer) {
    std::string text = answer.dump();
    JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
}

// The desktop folder or file dialog; null when the user cancels.
nlohmann::json open_dialog(GtkWindow* parent, const nlohmann::json& args) {
    // Missing or non-object arguments select the file chooser; only "directory": true asks for a
    // folder.
    bool directory = args.is_object() && args.value("directory", false);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    nlohmann::json picked;
    // This runs a nested main loop until the user closes the dialog, so other callbacks, event
    // drains among them, can run before it returns.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // The chooser gives no name when the choice has no local path; the answer then stays null,
        // just as for a cancel.
        if (file != nullptr) picked = file;
        g_free(file);
    }
    g_object_unref(dialog);
    return picked;
}

void register_scheme_once() {
    // The default web context is shared by the whole process, so the registration is tied to the
    // process and not to one Shell.
    static bool registered = false;
    if (registered) return;
    registered = true;
    WebKitWebContext* web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, SCHEME, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Secure puts the scheme on a level with https for the web engine's content checks; the next
    // call lets cross-origin requests address it.
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
}

// The window manager's icon list, made from the compiled-in 512 x 512 icon.
void set_window_icon(GtkWindow* window) {
    const auto png = assets::tray_icon();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // Closed whatever the write gave: the loader must not be dropped open.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns this image, so the loader may be released only after the scaled copies are
    // made.
    GdkPixbuf* icon = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (icon == nullptr) {
        utils::log::warn(LOG_TARGET, "the window icon does not decode");
        g_object_unref(loader);
        return;
    }
    GList* sizes = nullptr;
    // Each size is a new image owned by the list. The window takes its own references, after which
    // the list and its images are released.
    for (int size : {16, 32, 48, 64, 128, 256}) {
        sizes = g_list_append(sizes, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
    }
    gtk_window_set_icon_list(window, sizes);
    g_list_free_full(sizes, g_object_unref);
    g_object_unref(loader);
}

}  // namespace

// The state behind Shell, which keeps the toolkit types out of the header. Signal handlers and
// idle callbacks hold raw pointers to it, so it must stay at one address for as long as they can
// run.
struct Shell::Impl {
    context::Context context;
    Hooks hooks;
    // Null until register_primary; while it is null, quit and fail only record the exit code.
    GApplication* app = nullptr;
    // Atomic because quit and fail may write it from any thread while run reads it on the main
    // thread.
    std::atomic<int> exit_code = 0;
    bool display = false;
    GtkWidget* window = nullptr;
    // Owned by the window once it is added there, so the destructor does not release it
    // separately. Null until setup, and events emitted before then are dropped.
    WebKitWebView* view = nullptr;
    // Set by a finished load and not cleared again, so it stays true through later navigations.
    bool page_loaded = false;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // Empty when setup got no receiver from the event channel; on_drop still works then, because
    // it calls emit directly.
    std::optional<event::Receiver> receiver;
    // True from the moment a drain is queued until that drain starts.
    std::atomic<bool> drain_scheduled = false;

    // Delivers an event by running a script in the page; main thread only. The payload is inserted
    // unquoted, so it must already be JSON text: "update-progress" with [5,10] becomes
    // emit("update-progress", [5,10]). The guard in front makes the script do nothing in a page
    // without the bridge object.
    void emit(const event::Event& event) {
        if (!is_valid_event_name(event.name)) {
            utils::log::error(LOG_TARGET, "emit event error: invalid event name {}", event.name);
            return;
        }
        if (view == nullptr) return;
        std::string script = fmt::format("window.__TESVANI__ && window.__TESVANI__.emit(\"{}\", {});", event.name,
                                         event.payload);
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    static gboolean drain(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Cleared before the queue is emptied, not after. An event that arrives while the loop
        // runs then queues another drain; clearing afterwards could leave it waiting with no
        // wake-up.
        self->drain_scheduled = false;
        while (auto event = self->receiver->try_recv()) self->emit(*event);
        return G_SOURCE_REMOVE;
    }

    // Called by producers on any thread: wake the main loop once per batch.
    void schedule_drain() {
        // exchange returns the earlier value, so only the producer that flips false to true queues
        // the callback. Three events sent before the loop turns cost one drain, which takes all
        // three.
        if (!drain_scheduled.exchange(true)) g_idle_add(drain, this);
    }

    // Builds the menu first, then the indicator that displays it. The menu handlers get the Shell
    // pointer, so the Shell must outlive the menu.
    utils::Result<void> create_tray() {
        auto items = tray::menu_items(tray::locale());
        menu = gtk_menu_new();
        // Turns the new menu's floating reference into one held here; the destructor gives it
        // back.
        g_object_ref_sink(menu);
        GtkWidget* show_item = nullptr;
        for (const auto& item : items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(std::string(item.label).c_str());
            // The widget keeps its own copy of the id and frees it on destruction. The handler
            // reads it back, so the code that reacts depends on ids and not on translated labels.
            g_object_set_data_full(G_OBJECT(widget), "tesvani-id", g_strdup(std::string(item.id).c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                                 auto* shell = static_cast<Shell*>(data);
                                 shell->on_menu_item(static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(menu_item), "tesvani-id")));
                             }),
                             owner);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
            if (item.id == "show") show_item = widget;
        }
        gtk_widget_show_all(menu);

        // The indicator takes its image from a file; the icon is compiled in, so write it out.
        std::filesystem::path icon_dir = utils::dir::cache("tray");
        std::error_code ec;
        std::filesystem::create_directories(icon_dir, ec);
        std::ofstream(icon_dir / "tesvani-tray.png", std::ios::binary) << assets::tray_icon();
        // The icon is named by its full path: with a theme path instead, the indicator's
        // status-icon fallback reads past the end of the toolkit's search-path array.
        std::string icon_file = (icon_dir / "tesvani-tray.png").string();
        indicator = app_indicator_new(context.identifier.c_str(), icon_file.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (indicator == nullptr) return utils::Error("create tray icon");
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        // Indicators report no left click; the secondary click shows the window instead.
        app_indicator_set_secondary_activate_target(indicator, show_item);
        return utils::ok();
    }

    // Back pointer for callbacks that need Shell's public methods; set in the constructor.
    Shell* owner = nullptr;
};

namespace {

// The page's view of an update record. When a check finds no record, answer_updater sends null
// instead of this object.
nlohmann::json update_json(const updater::Update& update) {
    return {{"available", update.available}, {"currentVersion", update.current_version}, {"version", update.version},
            {"date", update.date},           {"body", update.body}};
}

// The updater works off the main thread (it waits on the network); its answer goes back to the
// page from the main thread.
void answer_updater(Shell::Impl* impl, const std::string& command, WebKitScriptMessageReply* reply, JSCValue* value) {
    // Answered at once, without starting a thread, when the updater is not configured.
    if (!impl->context.updater.enabled()) {
        webkit_script_message_reply_return_error_message(reply, "updater is off: no update host or public key configured");
        return;
    }
    updater::Source source{impl->context.updater.endpoints, impl->context.updater.pubkey, impl->context.version};
    // Carries one request to the worker and back. The worker writes only `answer` and then queues
    // the callback, which reads it and deletes the whole object, so the two threads do not use it
    // at the same time and no lock is needed.
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCValue* value;
        // Starts as a successful null, which is what the page receives after an install that
        // worked.
        utils::Result<nlohmann::json> answer = nlohmann::json();
    };
    // The signal handler returns long before the answer exists, so both objects need a reference
    // of their own; the idle callback drops them after replying.
    auto* pending = new Pending{webkit_script_message_reply_ref(reply), JSC_VALUE(g_object_ref(value))};
    std::thread([pending, source = std::move(source), command] {
        if (command == "plugin:updater|check") {
            auto found = updater::check(source);
            if (!found) pending->answer = std::move(found).error();
            else pending->answer = *found ? update_json(**found) : nlohmann::json();
        } else {
            // Progress goes through the event channel, because the worker must not touch the web
            // view: 5 of 10 is sent as the payload [5,10].
            auto installed = updater::download_and_install(
                source, updater::running_program(), [](std::uint64_t done, std::uint64_t total) {
                    (void)event::send(event::Event{"update-progress", fmt::format("[{},{}]", done, total)});
                });
            if (!installed) pending->answer = std::move(installed).error();
        }
        // Queuing an idle source is allowed from any thread, and the callback runs on the main
        // loop, where the reply and script objects may be used.
        g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* done = static_cast<Pending*>(data);
                if (done->answer) {
                    reply_json(done->reply, done->value, *done->answer);
                } else {
                    utils::log::error(LOG_TARGET, "update: {}", done->answer.error().describe());
                    webkit_script_message_reply_return_error_message(done->reply,
                                                                     done->answer.error().describe().c_str());
                }
                webkit_script_message_reply_unref(done->reply);
                g_object_unref(done->value);
                delete done;
                return G_SOURCE_REMOVE;
            },
            pending);
    }).detach();
}

// Handles each message the page posts. The order is deliberate: "host" is open to any page,
// "window_key" depends on the origin alone, and everything else must pass the permission table
// before its branch runs. Each path returns TRUE to mark the message as handled, even when the
// updater replies later.
gboolean answer_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    Call call = parse_call(value);
    // The program's own command, outside the granted-command table.
    if (call.command == "host") {
        reply_json(reply, value, utils::env::get_or("TESVANI_SERVER_ADDRESS", ""));
        return TRUE;
    }
    const char* uri = impl->view != nullptr ? webkit_web_view_get_uri(impl->view) : nullptr;
    // The origin is read afresh for each call, so a window that has navigated elsewhere loses its
    // local status. The "://" is part of the test, so a scheme that merely begins with the same
    // letters does not match.
    bool local = uri != nullptr && g_str_has_prefix(uri, (std::string(SCHEME) + "://").c_str());
    // The key that lets the window's own images and links through the server's cross-site gate:
    // only for the program's own page.
    if (call.command == "window_key") {
        if (local) {
            reply_json(reply, value, server::auth::settings::window_key());
        } else {
            webkit_script_message_reply_return_error_message(reply, "window_key not allowed");
        }
        return TRUE;
    }
    // The calling window is taken to be the main window, with an empty webview label, since this
    // shell has just one view.
    if (!permissions::is_allowed(call.command, impl->context.main_window.label, "", local)) {
        std::string message = call.command + " not allowed on window \"" + impl->context.main_window.label + "\"";
        webkit_script_message_reply_return_error_message(reply, message.c_str());
        return TRUE;
    }
    if (call.command == "plugin:dialog|open") {
        reply_json(reply, value, open_dialog(GTK_WINDOW(impl->window), call.args));
    } else if (call.command == "plugin:event|listen" || call.command == "plugin:event|unlisten") {
        // The bridge object delivers events inside the page; nothing to set up here.
        reply_json(reply, value, nullptr);
    } else if (call.command == "plugin:updater|check" || call.command == "plugin:updater|download_and_install") {
        answer_updater(impl, call.command, reply, value);
    } else if (call.command == "plugin:process|restart") {
        // The program starts again once it has closed what it holds, the database first.
        updater::request_restart();
        // The reply is handed over before the shutdown starts, since quitting ends the loop that
        // serves the page. on_quit comes before quit, as it does for the tray item and the
        // signals.
        reply_json(reply, value, nullptr);
        if (impl->hooks.on_quit) impl->hooks.on_quit();
        impl->owner->quit(0);
    } else {
        // Reached when the table grants a command that has no branch above; a new grant needs a
        // branch here too.
        std::string message = call.command + " not implemented";
        webkit_script_message_reply_return_error_message(reply, message.c_str());
    }
    return TRUE;
}

}  // namespace

// Touches no toolkit function, so a Shell can be built before a display is open. The owner pointer
// stays valid because Shell can be neither copied nor moved.
Shell::Shell(context::Context context) : impl_(std::make_unique<Impl>()) {
    impl_->context = std::move(context);
    impl_->owner = this;
}

// Releases the indicator before the menu it was given, and the window together with the view
// inside it. Impl is freed after this body, so handlers that fire during the destruction still
// find their data.
Shell::~Shell() {
    if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
    if (impl_->menu != nullptr) {
        gtk_widget_destroy(impl_->menu);
        g_object_unref(impl_->menu);
    }
    if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
    if (impl_->app != nullptr) g_object_unref(impl_->app);
}

// Three outcomes: an error when registration fails, true when this process now owns the id, and
// false when another one does.
utils::Result<bool> Shell::register_primary() {
    impl_->app = g_application_new(impl_->context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // A second launch's hand-over arrives here; it is ignored on purpose.
    g_signal_connect(impl_->app, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
    GError* error = nullptr;
    if (!g_application_register(impl_->app, nullptr, &error)) {
        utils::Error failure(fmt::format("register {}: {}", impl_->context.identifier,
                                         error != nullptr ? error->message : "unknown error"));
        if (error != nullptr) g_error_free(error);
        return failure;
    }
    if (!g_application_get_is_remote(impl_->app)) return true;
    // On a remote instance the activation travels as a bus message. The flush waits until it is
    // written out, because the caller is expected to exit soon afterwards.
    g_application_activate(impl_->app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(impl_->app)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return false;
}

bool Shell::open_display() {
    // The checking variant returns false without a display, where plain gtk_init would end the
    // process.
    impl_->display = gtk_init_check(nullptr, nullptr);
    return impl_->display;
}

// Connects everything the page relies on before loading it: scheme, message handler, bridge script
// and drop handler. The event receiver and the tray follow once the window is shown.
utils::Result<void> Shell::setup(Hooks hooks) {
    impl_->hooks = std::move(hooks);
    // The display is open and this thread runs the loop: the clipboard can be served.
    clipboard::attach();
    const auto& definition = impl_->context.main_window;
    register_scheme_once();

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, MESSAGE_HANDLER, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::tesvani", G_CALLBACK(answer_command), impl_.get());
    // Injected at document start, so the bridge exists before the page's own scripts run, and into
    // the top frame only, so embedded frames do not get the object.
    WebKitUserScript* script =
        webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(impl_->window), definition.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(impl_->window), definition.width, definition.height);
    gtk_widget_set_size_request(impl_->window, definition.min_width, definition.min_height);
    // Closing hides the window; the program keeps running in the tray.
    g_signal_connect(impl_->window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         // TRUE stops the default handling, which would destroy the window; the
                         // pointer in Impl stays valid and show_main can bring the window back.
                         gtk_widget_hide(widget);
                         return TRUE;
                     }),
                     nullptr);

    impl_->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
    g_object_unref(manager);
    // Scales colour channels from 0..255 to the toolkit's 0..1: 51 becomes 0.2.
    GdkRGBA background{definition.red / 255.0, definition.green / 255.0, definition.blue / 255.0,
                       definition.alpha / 255.0};
    webkit_web_view_set_background_color(impl_->view, &background);
    g_signal_connect(impl_->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent load, gpointer data) {
                         if (load == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(data)->page_loaded = true;
                     }),
                     impl_.get());
    set_window_icon(GTK_WINDOW(impl_->window));
    // Files and folders dropped on the window go to the page; the view itself would open them.
    static const GtkTargetEntry URI_LIST{const_cast<gchar*>("text/uri-list"), 0, 0};
    // The default flags let the toolkit handle highlighting, accept the drop and request the data;
    // only URI lists offered for copying are taken.
    gtk_drag_dest_set(GTK_WIDGET(impl_->view), GTK_DEST_DEFAULT_ALL, &URI_LIST, 1, GDK_ACTION_COPY);
    g_signal_connect(impl_->view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint x, gint y, GtkSelectionData* data,
                                    guint, guint time, gpointer shell) {
                         // Stays empty when the drop carries no list; on_drop then returns false
                         // and the drag is reported as failed to its source.
                         std::vector<std::string> uris;
                         if (gchar** list = gtk_selection_data_get_uris(data); list != nullptr) {
                             for (gchar** uri = list; *uri != nullptr; ++uri) uris.emplace_back(*uri);
                             g_strfreev(list);
                         }
                         const bool taken = static_cast<Shell*>(shell)->on_drop(uris, x, y);
                         gtk_drag_finish(drag, taken, FALSE, time);
                         // Keeps the view's own handler for this signal from also acting on the
                         // drop.
                         g_signal_stop_emission_by_name(widget, "drag-data-received");
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
    webkit_web_view_load_uri(impl_->view, definition.url.c_str());
    gtk_widget_show_all(impl_->window);

    // A channel set up earlier keeps the first forwarder; this one then stays without events.
    if (auto receiver = event::init()) {
        // The receiver must be in place before the notification is set, because a drain that it
        // triggers reads it from Impl.
        impl_->receiver.emplace(std::move(*receiver));
        impl_->receiver->set_notify([impl = impl_.get()] { impl->schedule_drain(); });
    }

    // A tray failure becomes the result of setup, although the window is already on screen by
    // then.
    return impl_->create_tray();
}

void Shell::quit_on_signals(Hooks hooks) {
    // Hooks already given to setup win; these count only when no on_quit is set, as when setup was
    // skipped for lack of a display.
    if (!impl_->hooks.on_quit) impl_->hooks = std::move(hooks);
    // GLib runs this from the main loop and not inside the signal handler itself, so on_quit may
    // lock, allocate and write files. Each signal's source is removed after it fires once.
    auto on_signal = +[](gpointer data) -> gboolean {
        auto* shell = static_cast<Shell*>(data);
        if (shell->impl_->hooks.on_quit) shell->impl_->hooks.on_quit();
        shell->quit(0);
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, on_signal, this);
    g_unix_signal_add(SIGINT, on_signal, this);
}

int Shell::run() {
    if (impl_->app == nullptr) return 1;
    // The window is created outside the application's own window list, so without this hold the
    // application would see nothing in use and return from its run early.
    g_application_hold(impl_->app);
    g_application_run(impl_->app, 0, nullptr);
    // The loop that handled them is over: from here a signal ends the process as by default,
    // so that a teardown that hangs can still be stopped without SIGKILL.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    return impl_->exit_code;
}

void Shell::quit(int exit_code) {
    // Stored before the loop is told to end, because run returns this value right after it.
    impl_->exit_code = exit_code;
    if (impl_->app == nullptr) return;
    // On the main thread the callback normally runs at once; from another thread it is queued for
    // the loop to execute.
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
            g_application_quit(G_APPLICATION(data));
            return G_SOURCE_REMOVE;
        },
        impl_->app);
}

void Shell::fail(std::string message, int exit_code) {
    impl_->exit_code = exit_code;
    if (impl_->app == nullptr) return;
    // Owned by the idle source, whose destroy function deletes it after the callback is done.
    struct Failure {
        Impl* impl;
        std::string message;
    };
    // An idle source, not an invoke: a failure that comes before the event loop runs must wait
    // for it, or the quit would come before the run and be lost.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* failure = static_cast<Failure*>(data);
            if (GtkWidget* window = failure->impl->window; window != nullptr) {
                // The message is passed as an argument to "%s", so a percent sign in it is shown
                // as it is and not read as a format.
                GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL,
                                                           GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                                           "%s", failure->message.c_str());
                // Blocks this callback in a nested loop until the dialog is closed; only then does
                // the application quit.
                gtk_dialog_run(GTK_DIALOG(dialog));
                gtk_widget_destroy(dialog);
            }
            g_application_quit(G_APPLICATION(failure->impl->app));
            return G_SOURCE_REMOVE;
        },
        new Failure{impl_.get(), std::move(message)},
        +[](gpointer data) { delete static_cast<Failure*>(data); });
}

void Shell::show_main() {
    if (impl_->window == nullptr) return;
    gtk_widget_show(impl_->window);
    // Showing alone can leave a visible window behind others; presenting also asks the window
    // manager to raise it.
    gtk_window_present(GTK_WINDOW(impl_->window));
}

void Shell::hide_main() {
    if (impl_->window != nullptr) gtk_widget_hide(impl_->window);
}

// Follows the widget's visible flag: a window hidden by closing is not visible, a minimised one
// still is.
bool Shell::is_main_visible() const { return impl_->window != nullptr && gtk_widget_get_visible(impl_->window); }

bool Shell::is_page_loaded() const { return impl_->page_loaded; }

// Calls `done` once: immediately when there is no view, otherwise later from the main loop, after
// any promise the function returned has settled.
void Shell::call_javascript(const std::string& body, std::function<void(utils::Result<std::string>)> done) {
    if (impl_->view == nullptr) {
        done(utils::Error("no main window"));
        return;
    }
    // Moved to the heap because this method returns before the script finishes; the completion
    // callback takes ownership and frees it on both of its paths.
    auto* callback = new std::function<void(utils::Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(utils::Result<std::string>)>> finish(
                static_cast<std::function<void(utils::Result<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // No value means the script threw, its promise was rejected or the call itself failed;
            // the text comes from the error when there is one.
            if (value == nullptr) {
                utils::Error failure(error != nullptr ? error->message : "javascript failed");
                if (error != nullptr) g_error_free(error);
                (*finish)(std::move(failure));
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            // A result with no JSON form, such as undefined, is handed on as "null", so the
            // receiver gets JSON text in either case.
            std::string text = json != nullptr ? json : "null";
            g_free(json);
            g_object_unref(value);
            (*finish)(std::move(text));
        },
        callback);
}

bool Shell::on_drop(const std::vector<std::string>& uris, int x, int y) {
    // The ordered type keeps the keys in the order written here, where the plain one would sort
    // them.
    nlohmann::ordered_json paths = nlohmann::ordered_json::array();
    for (const auto& uri : uris) {
        // Only local files have a path the library can take.
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (path == nullptr) continue;
        // Percent escapes are already decoded: a "file:" address ending in a%20b.txt gives a path
        // ending in "a b.txt". Other kinds of address were skipped above, so a mixed drop still
        // delivers its local files.
        paths.push_back(std::string(path));
        g_free(path);
    }
    if (paths.empty()) return false;
    nlohmann::ordered_json payload{{"paths", std::move(paths)}, {"position", {{"x", x}, {"y", y}}}};
    // Sent straight to the page without the event channel, since the drop handler already runs on
    // the main thread.
    impl_->emit(event::Event{"drag-drop"}.set_payload(payload));
    return true;
}

void Shell::on_menu_item(std::string_view id) {
    // Without a window every id is ignored, "quit" included; the menu itself is only created after
    // the window.
    if (impl_->window == nullptr) return;
    if (id == "hide") {
        hide_main();
    } else if (id == "show") {
        show_main();
    } else if (id == "quit") {
        // The program's cleanup runs while the loop is still alive; quit(0) then ends it.
        if (impl_->hooks.on_quit) impl_->hooks.on_quit();
        quit(0);
    } else {
        utils::log::info(MENU_LOG_TARGET, "未知的菜单事件: {}", id);
    }
}

}  // namespace tesvani::native_bridge::shell
