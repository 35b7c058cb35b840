/*
 * Turns edit requests into lists of file tasks, and runs such lists. Each reader parses a body
 * into a request struct, and the matching planning handler passes that struct and a library source
 * on the read-only connection to the planner. plan_reply then answers the tasks as a JSON array. A
 * list of tasks comes back in through read_edit_tasks, and edit_exec runs it against a store on
 * the read-write connection. The handlers dereference db without checking it, so it must not be
 * null.
 */
#include "server/route/utils/edit.h"

#include "native/task/execute.h"
#include "native/task/library.h"
#include "native/task/path_template.h"
#include "server/database_ext.h"
#include "server/route/utils/body.h"
#include "server/route/record.h"
#include "utils/dir.h"
#include "utils/log.h"

namespace tesvani::server::route::utils {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::utils";

namespace task = native::task;

// Reads a JSON object body into T with `fill`; the default texts come from the same object, and
// a default of the wrong type drops the defaults only.
template <typename T, typename Fill>
::tesvani::utils::Result<T, error::Error> read_edit_body(const Request& request, Fill fill) {
    return object_body<T>(request, [&fill](const nlohmann::json& body, T& out) {
        fill(body, out);
        // Set here for every edit kind, so a caller's fill handles only the fields of its own
        // struct.
        out.defaults = task::path_template::read_default_placeholder(body);
    });
}

// A failed plan passes its error on unchanged. The array is created explicitly because a default
// JSON value is null: a plan without tasks must answer [], not null.
error::HandlerResult plan_reply(::tesvani::utils::Result<std::vector<task::fs::FileEditTask>> plan) {
    if (!plan) return std::move(plan).error();
    auto out = nlohmann::ordered_json::array();
    for (const auto& t : *plan) out.push_back(task::fs::task_to_json(t));
    return record::json_reply(out);
}

}  // namespace

::tesvani::utils::Result<task::AlbumEdit, error::Error> read_edit_album(const Request& request) {
    return read_edit_body<task::AlbumEdit>(request, [](const nlohmann::json& body, task::AlbumEdit& out) {
        read::field(body, "id", out.id);
        read::optional_field(body, "to", out.to);
        read::field(body, "format", out.format);
        read::field(body, "ops", out.ops);
        read::optional_field(body, "overwrite", out.overwrite);
    });
}

::tesvani::utils::Result<task::FolderEdit, error::Error> read_edit_folder(const Request& request) {
    return read_edit_body<task::FolderEdit>(request, [](const nlohmann::json& body, task::FolderEdit& out) {
        read::field(body, "from", out.from);
        read::optional_field(body, "to", out.to);
        read::field(body, "format", out.format);
        read::field(body, "ops", out.ops);
        read::optional_field(body, "overwrite", out.overwrite);
        read::optional_field(body, "with_children", out.with_children);
    });
}

::tesvani::utils::Result<task::FilesRename, error::Error> read_rename_files(const Request& request) {
    return read_edit_body<task::FilesRename>(request, [](const nlohmann::json& body, task::FilesRename& out) {
        read::field(body, "file_path_list", out.file_path_list);
        read::field(body, "format", out.format);
        read::optional_field(body, "overwrite", out.overwrite);
    });
}

::tesvani::utils::Result<std::vector<task::fs::FileEditTask>, error::Error> read_edit_tasks(const Request& request) {
    // This body is not wrapped in an object with defaults, so it bypasses read_edit_body. There
    // are two ways to fail: text that cannot be read as JSON returns the reader's own error, while
    // JSON that does not describe tasks becomes a shape error.
    auto body = read::json_value(request);
    if (!body) return std::move(body).error();
    auto tasks = task::fs::tasks_from_json(*body);
    if (!tasks) return read::shape_error(tasks.error().describe());
    return std::move(*tasks);
}

error::HandlerResult edit_album(const DatabaseConnectionExt* db, task::AlbumEdit request) {
    task::LibrarySource source(db->read_only);
    return plan_reply(task::album_edit(request, source));
}

error::HandlerResult edit_folder(const DatabaseConnectionExt* db, task::FolderEdit request) {
    task::LibrarySource source(db->read_only);
    return plan_reply(task::folder_edit(request, source));
}

error::HandlerResult edit_files_rename(const DatabaseConnectionExt* db, task::FilesRename request) {
    task::LibrarySource source(db->read_only);
    return plan_reply(task::files_rename(request, source));
}

// Has three endings: an error when the run as a whole gives no outcome, a plain ok when the failed
// list is empty, and otherwise a 500 naming what failed. With five tasks of which two fail, the
// reply lists those two.
error::HandlerResult edit_exec(const DatabaseConnectionExt* db, std::vector<task::fs::FileEditTask> tasks) {
    task::LibraryStore store(db->read_write, task::notes_folder(::tesvani::utils::dir::data()));
    auto outcome = task::execute_edit_tasks(std::move(tasks), &store);
    if (!outcome) return std::move(outcome).error();
    if (outcome->failed.empty()) return record::ok();
    // The last error is optional even when tasks failed; the message is then empty text, and the
    // failed list still tells the caller what to look at.
    const std::string message = outcome->last_error ? outcome->last_error->describe() : std::string();
    ::tesvani::utils::log::error(LOG_TARGET, "file operation failed: Err({})", message);
    nlohmann::ordered_json out;
    out["message"] = message;
    out["failed"] = nlohmann::ordered_json::array();
    // Uses the same JSON form as the planning replies, so a client can parse both alike.
    for (const auto& t : outcome->failed) out["failed"].push_back(task::fs::task_to_json(t));
    auto reply = record::json_reply(out);
    // Built as a normal reply with its status overwritten, because the body has to carry the task
    // list beside the message.
    reply.status = 500;
    return reply;
}

}  // namespace tesvani::server::route::utils
