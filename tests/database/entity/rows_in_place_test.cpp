#include "database/connection.h"
#include "database/entity/faces.h"
#include "database/entity/folders.h"
#include "database/entity/images.h"
#include "database/entity/kv.h"
#include "database/entity/persons.h"
#include "database/entity/tasks.h"
#include "database/entity/virtual_directories.h"
#include "database/entity/virtual_files.h"
#include "database/row_sinks.h"
#include "support/temp_database.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// A list reply is written straight from the statement's columns, and list models are read
// from them in place. For every stored value a column can hold, both must give what the rows
// copied into values give: the same model, the same text, the same failure.
namespace tesvani::database::entity {
namespace {

// Stored values of every SQL type, including those no field kind accepts and the spellings the
// date, decimal and integer readers take apart.
const std::vector<Value> STORED = {
    Value(),
    Value(0),
    Value(-1),
    Value(std::int64_t{1'600'000'000}),
    Value(std::int64_t{1} << 40),
    Value(std::numeric_limits<std::int64_t>::min()),
    Value(0.1),
    Value(-2.5),
    Value(1e300),
    Value(""),
    Value("plain.jpg"),
    Value("controls \b\n\t \x01 \x7f"),
    Value(std::string("nul \0 inside", 12)),
    Value("broken \xff\xfe utf-8"),
    Value("2024-02-29T23:59:59Z"),
    Value("2024-02-29 23:59:59"),
    Value("2024-02-29T23:59:59.123+08:00"),
    Value("1600000000"),
    Value("not a date"),
    Value("12.50"),
    Value("-3.99e1"),
    Value("[0.1, 2, -3e-05, 1E+20]"),
    Value(R"({"b": 1, "a": [true, null], "Make": "相机"})"),
    Value("{\"unterminated\": "),
    Value(Blob{0x00, 0xff, 0x41}),
    Value(Blob{}),
};

// A stored value each field kind reads.
Value readable(const std::string&) { return Value("plain.jpg"); }
Value readable(std::int32_t) { return Value(7); }
Value readable(std::int64_t) { return Value(std::int64_t{1} << 40); }
Value readable(float) { return Value(0.1); }
Value readable(bool) { return Value(1); }
Value readable(const Decimal&) { return Value("12.50"); }
Value readable(const Json&) { return Value("[0.1, 2]"); }
Value readable(const DateTime&) { return Value("2024-02-29T23:59:59Z"); }
template <typename T>
Value readable(const std::optional<T>&) {
    return readable(T{});
}

// A row's outcome: its text, or the failure's whole description.
std::string outcome(const utils::Result<std::string>& text) {
    return text ? "text " + *text : "error " + text.error().describe();
}

template <typename Model, utils::Result<Model> (*FromView)(const RowView&, ColumnMap&)>
class Rows {
public:
    using FromRow = utils::Result<Model> (*)(const Row&, std::string_view);
    using AppendModel = void (*)(std::string&, const Model&);

    Rows(Connection& connection, std::vector<std::string> names, std::vector<Value> base,
         FromRow from_row, AppendModel append_model, JsonRows::Write append_view)
        : connection_(connection),
          names_(std::move(names)),
          base_(std::move(base)),
          from_row_(from_row),
          append_model_(append_model),
          append_view_(append_view) {}

    // One table without declared types (each value is kept as given) holding one row per case.
    void create(const std::string& table) {
        std::string columns;
        for (const auto& name : names_) columns += (columns.empty() ? "\"" : ", \"") + name + "\"";
        ASSERT_TRUE(connection_.execute("DROP TABLE IF EXISTS " + table).has_value());
        ASSERT_TRUE(connection_.execute("CREATE TABLE " + table + " (" + columns + ")").has_value());
        table_ = table;
    }

    // Inserts the rows in one transaction; the first gets rowid 1.
    void insert(const std::vector<std::vector<Value>>& rows) {
        std::string marks;
        for (std::size_t i = 0; i < names_.size(); ++i) marks += i == 0 ? "?" : ", ?";
        const std::string sql = "INSERT INTO " + table_ + " VALUES (" + marks + ")";
        auto done = connection_.transaction([&](Session& tx) -> utils::Result<void> {
            for (const auto& row : rows) {
                if (auto r = tx.execute(sql, row); !r) return std::move(r).error();
            }
            return utils::ok();
        });
        ASSERT_TRUE(done.has_value()) << done.error().describe();
    }

    // The three readings of the rows of `select`: copied into values, then models, then text;
    // read in place as models, then text; written in place as text. Whether the rows read.
    bool expect_same(const std::string& select, const std::string& label) {
        auto lease = connection_.acquire();
        EXPECT_TRUE(lease.has_value());
        if (!lease) return false;
        auto copied = lease->query(select);
        EXPECT_TRUE(copied.has_value()) << copied.error().describe();
        if (!copied) return false;
        utils::Result<std::string> expected = std::string("[");
        for (const auto& row : *copied) {
            auto model = from_row_(row, {});
            if (!model) {
                expected = std::move(model).error();
                break;
            }
            if (expected->size() > 1) *expected += ',';
            append_model_(*expected, *model);
        }
        if (expected) *expected += ']';

        ModelRows<Model, FromView> models;
        utils::Result<std::string> read = std::string("[");
        if (auto ran = rows_read(lease->query_into(select, {}, models)); !ran) {
            read = std::move(ran).error();
        } else {
            for (const auto& model : std::move(models).take()) {
                if (read->size() > 1) *read += ',';
                append_model_(*read, model);
            }
            *read += ']';
        }

        JsonRows json(append_view_, 4);
        utils::Result<std::string> written = std::string();
        if (auto ran = rows_read(lease->query_into(select, {}, json)); !ran) {
            written = std::move(ran).error();
        } else {
            written = std::move(json).take();
        }
        EXPECT_EQ(outcome(read), outcome(expected)) << label << ": " << select;
        EXPECT_EQ(outcome(written), outcome(expected)) << label << ": " << select;
        return expected.has_value();
    }

    const std::vector<std::string>& names() const { return names_; }
    //! A value each column's field reads.
    const std::vector<Value>& base() const { return base_; }
    const std::string& table() const { return table_; }

private:
    Connection& connection_;
    std::vector<std::string> names_;
    std::vector<Value> base_;
    FromRow from_row_;
    AppendModel append_model_;
    JsonRows::Write append_view_;
    std::string table_;
};

// Every stored value in every column (the other columns hold a value their field reads, so
// that the failure, if any, is that column's), then lists of rows that read, through select
// lists in table order, reversed, with every other column left out and with a column twice.
template <typename R>
void check_entity(R& rows, const std::string& table) {
    rows.create(table);
    const std::size_t width = rows.names().size();
    const std::vector<Value>& base = rows.base();
    std::vector<std::vector<Value>> cases;
    for (std::size_t column = 0; column < width; ++column) {
        for (const auto& value : STORED) {
            cases.push_back(base);
            cases.back()[column] = value;
        }
    }
    rows.insert(cases);
    // The values each column's field reads, as the copied rows tell.
    std::vector<std::vector<Value>> accepted(width);
    for (std::size_t at = 0; at < cases.size(); ++at) {
        const std::size_t column = at / STORED.size();
        const std::size_t v = at % STORED.size();
        if (rows.expect_same("SELECT * FROM " + table + " WHERE rowid = " + std::to_string(at + 1),
                             rows.names()[column] + " holds stored value " + std::to_string(v))) {
            accepted[column].push_back(STORED[v]);
        }
    }
    // Lists of rows that read, each column's value taken in turn from those its field reads.
    rows.create(table);
    std::vector<std::vector<Value>> mixed;
    for (std::size_t r = 0; r < 24; ++r) {
        mixed.push_back(base);
        for (std::size_t column = 0; column < width; ++column) {
            const auto& values = accepted[column];
            if (!values.empty()) mixed.back()[column] = values[(r * 7 + column) % values.size()];
        }
    }
    rows.insert(mixed);
    const auto& names = rows.names();
    std::string reversed, every_other, doubled;
    for (std::size_t i = 0; i < width; ++i) {
        reversed += (i ? ", \"" : "\"") + names[width - 1 - i] + "\"";
        if (i % 2 == 0) every_other += (every_other.empty() ? "\"" : ", \"") + names[i] + "\"";
        doubled += (i ? ", \"" : "\"") + names[i] + "\"";
    }
    doubled += ", \"" + names[0] + "\" AS \"" + names[width - 1] + "\"";
    for (const std::string& list : {std::string("*"), reversed, every_other, doubled}) {
        const bool read = rows.expect_same("SELECT " + list + " FROM " + table + " ORDER BY rowid", "mixed rows");
        if (list == "*") {
            EXPECT_TRUE(read) << table;
        }
        rows.expect_same("SELECT " + list + " FROM " + table + " WHERE rowid % 4 = 1 ORDER BY rowid",
                         "mixed rows, one in four");
    }
}

TEST(EntityRowsInPlace, ReadAndWrittenAsFromCopiedValuesForEveryStoredValue) {
    test::TempDatabase db;
#define TESVANI_ROWS(ns)                                                                     \
    {                                                                                        \
        std::vector<std::string> names;                                                      \
        std::vector<Value> base;                                                             \
        ns::Model shape{};                                                                   \
        ns::for_each_field(                                                                  \
            [&](auto column, const auto& field) {                                            \
                names.emplace_back(to_string(column));                                       \
                base.push_back(readable(field));                                             \
            },                                                                               \
            shape);                                                                          \
        Rows<ns::Model, &ns::from_view> rows(                                                \
            db.connection(), std::move(names), std::move(base), &ns::from_row,                                \
            static_cast<void (*)(std::string&, const ns::Model&)>(&ns::append_json),         \
            &ns::append_json);                                                               \
        check_entity(rows, "rows_" #ns);                                                     \
    }
    TESVANI_ROWS(images);
    TESVANI_ROWS(faces);
    TESVANI_ROWS(folders);
    TESVANI_ROWS(kv);
    TESVANI_ROWS(persons);
    TESVANI_ROWS(tasks);
    TESVANI_ROWS(virtual_directories);
    TESVANI_ROWS(virtual_files);
#undef TESVANI_ROWS
}

}  // namespace
}  // namespace tesvani::database::entity

namespace tesvani::database::entity {
namespace {

// A kept order puts a page's rows back in its order after they were read in any order: the
// text of a reply and the models get the same order, and rows already taken stay first.
TEST(EntityRowsInPlace, RowsPutInTheOrderOfTheirIdsAfterTheRowsBefore) {
    test::TempDatabase db;
    auto lease = db.connection().acquire();
    ASSERT_TRUE(lease.has_value());
    for (int i = 1; i <= 6; ++i) {
        auto done = lease->execute(
            "INSERT INTO images (id, name, path, folder, size, mime, file_hash, created_at) "
            "VALUES (?, ?, ?, '/f', ?, 'image/jpeg', ?, '2024-01-01T00:00:00Z')",
            {i, "n" + std::to_string(i) + std::string(i, 'x'), "/f/" + std::to_string(i), i * 10,
             std::to_string(i)});
        ASSERT_TRUE(done.has_value()) << done.error().describe();
    }
    const std::vector<std::int32_t> order = {5, 3, 1, 4, 2};
    const auto fill = [&](RowSink& out) {
        auto first = rows_read(lease->query_into("SELECT * FROM images WHERE id = 6", {}, out));
        ASSERT_TRUE(first.has_value()) << first.error().describe();
        auto placed = in_order_of(order, out, [&](RowSink& rows) {
            return rows_read(lease->query_into("SELECT * FROM images WHERE id <= 5 ORDER BY id", {}, rows));
        });
        ASSERT_TRUE(placed.has_value()) << placed.error().describe();
    };
    ModelRows<images::Model, &images::from_view> models;
    fill(models);
    JsonRows json(&images::append_json, 6);
    fill(json);
    std::vector<std::int32_t> ids;
    std::string expected = "[";
    for (const auto& model : std::move(models).take()) {
        ids.push_back(model.id);
        if (expected.size() > 1) expected += ',';
        images::append_json(expected, model);
    }
    EXPECT_EQ(ids, (std::vector<std::int32_t>{6, 5, 3, 1, 4, 2}));
    EXPECT_EQ(std::move(json).take(), expected + "]");
}

}  // namespace
}  // namespace tesvani::database::entity
