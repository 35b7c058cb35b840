/*
 * Puts text, images and file lists on the GTK clipboard for callers on other threads. Each setter
 * prepares its data on the calling thread, then queues the toolkit call on the main loop and waits
 * for the outcome. A shared flag tells whether such a loop is running, so it must be set before
 * the setters can work. A program without a loop of its own can give a thread to the one here,
 * which sets and clears the flag itself.
 */
#include "native_bridge/clipboard.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace tesvani::native_bridge::clipboard {
namespace {

constexpr std::string_view DECODE_PREFIX = "decode ";
constexpr std::string_view UNAVAILABLE = "clipboard unavailable";
// The loop answers within a frame or two; a loop that is stuck counts as no clipboard.
constexpr auto LOOP_LIMIT = std::chrono::seconds(10);

// Whether a toolkit loop serves the default main context.
std::atomic<bool> ATTACHED{false};

// Shared by the waiting caller and the queued source, so the promise outlives whichever finishes
// first.
struct Job {
    std::function<utils::Result<void>()> work;
    std::promise<utils::Result<void>> done;
};

// Runs `work` on the loop's thread and waits for it (bounded).
utils::Result<void> on_loop(std::function<utils::Result<void>()> work) {
    // Must not be called on the loop's own thread: the wait would block the loop that has to run
    // the work, until the limit passes.
    if (!ATTACHED.load()) return utils::Error(std::string(UNAVAILABLE));
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    auto done = job->done.get_future();
    // An idle source always runs on the loop's thread, never inline on this one.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto& held = *static_cast<std::shared_ptr<Job>*>(data);
            // This also runs when the caller has stopped waiting, so the clipboard can still
            // change after "unavailable" was returned.
            held->done.set_value(held->work());
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Job>(job), +[](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
    if (done.wait_for(LOOP_LIMIT) != std::future_status::ready) return utils::Error(std::string(UNAVAILABLE));
    return done.get();
}

GtkClipboard* main_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Both lists have one item per file, in the same order.
struct FileList {
    std::vector<std::string> uris;
    std::vector<std::string> paths;
};

// These numbers are registered with the targets in `set_files` and come back as `info` in
// `provide_files`.
enum Target : guint { URI_LIST, GNOME_FILES, TEXT };

// GTK calls this whenever another program asks for the files, which may be long after `set_files`
// returned.
void provide_files(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    const auto& files = *static_cast<FileList*>(data);
    if (info == URI_LIST) {
        std::vector<gchar*> uris;
        for (const auto& uri : files.uris) uris.push_back(const_cast<gchar*>(uri.c_str()));
        // GTK expects a null-terminated array; the pointers are borrowed from `files`.
        uris.push_back(nullptr);
        gtk_selection_data_set_uris(selection, uris.data());
        return;
    }
    // For two files the GNOME form is "copy", then one URI per line; the first line tells a file
    // manager to copy, not move. The text form has just the paths.
    std::string text = info == GNOME_FILES ? "copy" : "";
    const auto& list = info == GNOME_FILES ? files.uris : files.paths;
    for (const auto& item : list) {
        if (!text.empty()) text += '\n';
        text += item;
    }
    if (info == TEXT) {
        gtk_selection_data_set_text(selection, text.c_str(), static_cast<gint>(text.size()));
        return;
    }
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

}  // namespace

void attach() { ATTACHED.store(true); }

// Later calls fail at once, but work already queued is not withdrawn.
void detach() { ATTACHED.store(false); }

// Relies on the message prefix that `set_image_file` writes, so the two must change together.
bool is_decode_failure(const utils::Error& error) { return error.message().starts_with(DECODE_PREFIX); }

utils::Result<void> set_text(const std::string& text) {
    // The text is captured by value because the work may run after the caller has given up and
    // returned.
    return on_loop([text] {
        gtk_clipboard_set_text(main_clipboard(), text.c_str(), static_cast<gint>(text.size()));
        return utils::Result<void>{};
    });
}

utils::Result<void> set_image_file(const std::string& path) {
    GError* raw = nullptr;
    // Decoding needs no loop; only the clipboard does.
    std::shared_ptr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &raw), [](GdkPixbuf* p) {
        if (p) g_object_unref(p);
    });
    if (!pixbuf) {
        std::string why = raw ? raw->message : "unknown format";
        if (raw) g_error_free(raw);
        return utils::Error(std::string(DECODE_PREFIX) + path + ": " + why);
    }
    return on_loop([pixbuf] {
        gtk_clipboard_set_image(main_clipboard(), pixbuf.get());
        return utils::Result<void>{};
    });
}

// One path that cannot be converted fails the whole call before the clipboard is touched.
utils::Result<void> set_files(const std::vector<std::string>& paths) {
    auto files = std::make_unique<FileList>();
    for (const auto& path : paths) {
        // A file URI needs an absolute path, so a relative one is resolved against the current
        // directory. The text form keeps the path as given.
        auto absolute = g_canonicalize_filename(path.c_str(), nullptr);
        gchar* uri = g_filename_to_uri(absolute, nullptr, nullptr);
        g_free(absolute);
        if (!uri) return utils::Error("not a file path: " + path);
        files->uris.emplace_back(uri);
        g_free(uri);
        files->paths.push_back(path);
    }
    // `std::function` needs a copyable callable, so the list moves from the unique pointer into a
    // shared one.
    return on_loop([held = std::shared_ptr<FileList>(std::move(files))]() -> utils::Result<void> {
        static const GtkTargetEntry targets[] = {
            {const_cast<gchar*>("text/uri-list"), 0, URI_LIST},
            {const_cast<gchar*>("x-special/gnome-copied-files"), 0, GNOME_FILES},
            {const_cast<gchar*>("UTF8_STRING"), 0, TEXT},
            {const_cast<gchar*>("text/plain;charset=utf-8"), 0, TEXT},
        };
        // The clipboard owns its copy of the list until another owner takes over.
        auto* copy = new FileList(*held);
        if (!gtk_clipboard_set_with_data(main_clipboard(), targets, G_N_ELEMENTS(targets), provide_files,
                                         +[](GtkClipboard*, gpointer data) { delete static_cast<FileList*>(data); },
                                         copy)) {
            // When GTK refuses, it does not call the clear function, so the copy has to be freed
            // here.
            delete copy;
            return utils::Error("the clipboard refused the file list");
        }
        return utils::Result<void>{};
    });
}

utils::Result<void> run_own_loop(std::stop_token stop, const std::function<void()>& ready) {
    if (!gtk_init_check(nullptr, nullptr)) return utils::Error("no display");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Quitting through an idle source makes a stop requested before the loop starts take effect
    // once it runs; a direct quit at that point would be lost.
    std::stop_callback quit(stop, [loop] {
        g_idle_add(+[](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        }, loop);
    });
    attach();
    // The loop is not running yet, so `ready` must not wait for clipboard work on this thread;
    // work queued by others runs once the loop starts.
    ready();
    g_main_loop_run(loop);
    detach();
    g_main_loop_unref(loop);
    return {};
}

}  // namespace tesvani::native_bridge::clipboard
