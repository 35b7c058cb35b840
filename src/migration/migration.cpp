/*
 * Builds the SQL that creates or drops one table and runs it on the caller's session, passing a
 * database error back as the result.
 */
#include "migration/migration.h"

#include "database/connection.h"

namespace tesvani::migration {

// Names are quoted but not escaped, so they must contain no double quote. Table t with a column id
// defined as integer gives: CREATE TABLE IF NOT EXISTS "t" ( "id" integer ).
std::string create_table_sql(std::string_view table, const std::vector<ColumnSpec>& columns) {
    std::string sql = "CREATE TABLE IF NOT EXISTS \"";
    sql += table;
    sql += "\" ( ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += '"';
        sql += columns[i].name;
        sql += "\" ";
        sql += columns[i].definition;
    }
    sql += " )";
    return sql;
}

std::string drop_table_sql(std::string_view table) {
    return "DROP TABLE \"" + std::string(table) + "\"";
}

utils::Result<void> TableMigration::up(database::Session& session) const {
    auto created = session.execute(create_table_sql(table_, columns_));
    if (!created) return std::move(created).error();
    return utils::ok();
}

utils::Result<void> TableMigration::down(database::Session& session) const {
    auto dropped = session.execute(drop_table_sql(table_));
    if (!dropped) return std::move(dropped).error();
    return utils::ok();
}

}  // namespace tesvani::migration
