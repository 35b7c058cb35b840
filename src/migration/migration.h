#pragma once

#include "utils/error.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesvani::database {
class Session;
}

namespace tesvani::migration {

//! One column of a created table: its name and its definition after the name.
struct ColumnSpec {
    std::string_view name;
    std::string_view definition;
};

//! The CREATE TABLE IF NOT EXISTS statement of a table, in the exact text stored in the file.
std::string create_table_sql(std::string_view table, const std::vector<ColumnSpec>& columns);
//! The DROP TABLE statement of a table.
std::string drop_table_sql(std::string_view table);

//! One schema migration: creates (up) or drops (down) exactly one table.
class MigrationTrait {
public:
    virtual ~MigrationTrait() = default;
    //! The name recorded as `version` in seaql_migrations.
    virtual std::string_view name() const = 0;
    virtual utils::Result<void> up(database::Session& session) const = 0;
    virtual utils::Result<void> down(database::Session& session) const = 0;
};

//! A migration defined by its table and columns.
class TableMigration : public MigrationTrait {
public:
    TableMigration(std::string_view name, std::string_view table, std::vector<ColumnSpec> columns)
        : name_(name), table_(table), columns_(std::move(columns)) {}
    std::string_view name() const override { return name_; }
    utils::Result<void> up(database::Session& session) const override;
    utils::Result<void> down(database::Session& session) const override;
    std::string_view table() const { return table_; }
    const std::vector<ColumnSpec>& columns() const { return columns_; }

private:
    std::string_view name_;
    std::string_view table_;
    std::vector<ColumnSpec> columns_;
};

}  // namespace tesvani::migration
