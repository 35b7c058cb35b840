#include "database/items/tasks.h"

#include "database/connection.h"
#include "database/items/json_fields.h"
#include "database/items/clock.h"

#include <fmt/core.h>

namespace tesvani::database::items::tasks {

utils::Result<Task> Task::from_json(const nlohmann::json& body) {
    Task task;
    json_fields::Reader reader(body);
    reader.required("type", task.type);
    reader.required("content", task.content);
    reader.optional("extra", task.extra);
    reader.required("status", task.status);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return task;
}

utils::Result<void> set(Session& transaction, const std::string& type, const std::string& extra,
                        const nlohmann::json& content) {
    auto inserted = transaction.execute(
        "INSERT INTO tasks (type, content, extra, status, created_at) VALUES (?, ?, ?, 0, ?)",
        {type, content.dump(), extra, now_text()});
    if (!inserted) return std::move(inserted).error().context(fmt::format("store {} task", type));
    return utils::ok();
}

}  // namespace tesvani::database::items::tasks
