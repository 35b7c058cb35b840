/*
 * Turns the album list's query pairs into a typed filter, and the filter into one SQL condition
 * with its values bound as parameters. Filters that are absent add no term, except `type`, whose
 * absence is itself a condition.
 */
#include "database/items/virtual_directories/query.h"

#include <fmt/core.h>

namespace tesvani::database::items::virtual_directories::query {

using database::query::Condition;

utils::Result<Query> Query::from_query(const query_fields::Pairs& pairs) {
    Query query;
    query_fields::Reader reader(pairs);
    reader.read("name", query.name);
    reader.read("eq", query.eq);
    reader.read("type", query.type);
    reader.read("parent_id", query.parent_id);
    reader.read("relational_table", query.relational_table);
    reader.read("relational_id", query.relational_id);
    reader.read("group_size", query.group_size);
    reader.read("deleted", query.deleted);
    reader.read("search", query.search);
    reader.read_range(query.range);
    // The reads above are not checked one by one; `finish` reports their failure, so it must come
    // after the last of them.
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return query;
}

Condition Query::to_condition() const {
    std::vector<Condition> terms;
    // `search` wins over `name`: with search "cat" and name "dog" only "%cat%" is used, and `eq`
    // has no effect.
    if (search) {
        terms.push_back({"name LIKE ?", {fmt::format("%{}%", *search)}});
    } else if (name) {
        if (eq.value_or(false)) {
            terms.push_back({"name = ?", {*name}});
        } else {
            terms.push_back({"name LIKE ?", {fmt::format("%{}%", *name)}});
        }
    }
    // Needs both halves; a table or an id alone adds no term.
    if (relational_table && relational_id) {
        terms.push_back({"relational_table = ? AND relational_id = ?",
                         {*relational_table, *relational_id}});
    }
    // Albums whose `files` is NULL drop out, since the comparison is then not true.
    if (group_size) terms.push_back({"files >= ?", {*group_size}});
    if (parent_id) terms.push_back({"parent_id = ?", {*parent_id}});
    if (type) {
        terms.push_back({"type = ?", {*type}});
    } else {
        terms.push_back({"type IS NULL", {}});
    }
    // Without `deleted`, live and soft-deleted albums are both listed.
    if (deleted) terms.push_back({*deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL", {}});
    if (auto range_term = range.to_query()) terms.push_back(std::move(*range_term));
    return database::query::all_of(std::move(terms));
}

}  // namespace tesvani::database::items::virtual_directories::query
