/*
 * Turns tasks between their forms: a JSON body becomes a record, the record a partial row, and
 * that row an update, while a URL query becomes one SQL condition. Both readers take every field
 * first and report through finish(), so a record or filter that failed to read is not returned.
 * New tasks go in separately, by an INSERT on the caller's session.
 */
#include "database/items/tasks.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/items/json_fields.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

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

entity::tasks::ActiveModel Task::to_model() const {
    entity::tasks::ActiveModel row;
    row.type = type;
    row.content = content;
    if (extra) row.extra = *extra;
    row.status = status;
    return row;
}

utils::Result<entity::tasks::Model> Task::update(const Connection& connection, std::int32_t id,
                                                 const Task& task) {
    auto row = task.to_model();
    // to_model() leaves the id unset, so the row to rewrite is chosen by the caller and not by the
    // JSON body.
    row.id = id;
    // The route answers the failure's own text, as every other resource does.
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error();
    auto updated = entity::tasks::update(*lease, row);
    if (!updated) return std::move(updated).error();
    return std::move(*updated);
}

utils::Result<void> set(Session& transaction, const std::string& type, const std::string& extra,
                        const nlohmann::ordered_json& content) {
    // An ordered_json dumps its keys in insertion order, where a plain nlohmann::json would sort
    // them.
    auto inserted = transaction.execute(
        "INSERT INTO tasks (type, content, extra, status, created_at) VALUES (?, ?, ?, 0, ?)",
        {type, content.dump(), extra, entity::DateTime::now_utc().to_rfc3339()});
    if (!inserted) return std::move(inserted).error().context(fmt::format("store {} task", type));
    return utils::ok();
}

utils::Result<Query> Query::from_query(const query_fields::Pairs& pairs) {
    Query query;
    query_fields::Reader reader(pairs);
    reader.read("type", query.type);
    reader.read("extra", query.extra);
    reader.read("status", query.status);
    reader.read_range(query.range);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return query;
}

query::Condition Query::to_condition() const {
    std::vector<query::Condition> terms;
    // The type matches anywhere in the column: "copy" is bound as "%copy%" and also finds
    // "batch_copy". A % or _ in the text works as a wildcard. The status and extra terms need
    // equality.
    if (type) terms.push_back({"type LIKE ?", {fmt::format("%{}%", *type)}});
    if (status) terms.push_back({"status = ?", {*status}});
    if (extra) terms.push_back({"extra = ?", {*extra}});
    if (auto range_term = range.to_query()) terms.push_back(std::move(*range_term));
    return query::all_of(std::move(terms));
}

}  // namespace tesvani::database::items::tasks
