/*
 * Joins the images row types to the shared `detail` templates, so reading, writing and SQL
 * building are not repeated here. Calls that touch the database also pass `Entity::TABLE` and
 * return a `Result` to the caller unchanged. Only `features` has logic of its own, handing the
 * stored JSON to the array decoder.
 */
#include "database/entity/images.h"

#include "database/entity/detail.h"

namespace tesvani::database::entity::images {

std::optional<std::vector<float>> features(const Model& row) {
    // An empty optional must not be dereferenced, so NULL leaves here; a NULL column and one that
    // is not a number array both give none.
    if (!row.features) return std::nullopt;
    return decode_features(*row.features);
}

ActiveModel ActiveModel::from_model(const Model& model) {
    return detail::to_active<ActiveModel>(model);
}

utils::Result<Model> from_row(const Row& row, std::string_view prefix) {
    return detail::read_row<Model>(row, prefix);
}

void to_json(nlohmann::ordered_json& out, const Model& row) { detail::write_json(out, row); }

void append_json(std::string& out, const Model& row) { detail::write_json_text(out, row); }

utils::Result<Model> from_view(const RowView& row, ColumnMap& columns) {
    return detail::read_view<Model>(row, columns);
}

utils::Result<void> append_json(std::string& out, const RowView& row, ColumnMap& columns) {
    return detail::write_view<Model>(out, row, columns);
}

utils::Result<std::int32_t> insert(Session& session, const ActiveModel& row) {
    return detail::insert(session, Entity::TABLE, row);
}

utils::Result<Model> update(Session& session, const ActiveModel& row) {
    return detail::update<Model>(session, Entity::TABLE, row);
}

utils::Result<std::optional<Model>> find_by_id(Session& session, std::int32_t id) {
    return detail::find_by_id<Model>(session, Entity::TABLE, id);
}

std::string select_list(std::string_view table, std::string_view alias_prefix) {
    return detail::select_list<Model>(table, alias_prefix);
}

}  // namespace tesvani::database::entity::images
