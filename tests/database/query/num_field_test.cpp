/*
 * Checks how a text of numeric filters becomes an SQL condition, and how conditions combine into a
 * WHERE clause. The first test sends each table row through the query type and compares the SQL
 * and the bound values separately, so a number written into the SQL instead of bound would fail.
 * The second test builds conditions directly, where empty SQL means no restriction.
 */
#include "database/query/num_field.h"

#include <gtest/gtest.h>

namespace tesvani::database::query::num_field {
namespace {

TEST(QueryNumField, Groups) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> sql;
        Params params;
    };
    // A comma splits the text into pieces joined by OR, a semicolon into pieces joined by AND, and
    // malformed pieces are dropped. In `rating.ge.1,x;y.eq.2` the comma decides the split, so
    // `x;y.eq.2` is one bad piece and only the rating is left.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}},
        {"rating.ge.3", "(rating >= ?)", {3}},
        {"rating.ge.3,rating.eq.0", "(rating >= ?) OR (rating = ?)", {3, 0}},
        {"width.gt.1000;height.gt.1000", "(width > ?) AND (height > ?)", {1000, 1000}},
        {"a.ne.-5;b.lt.+7;c.le.0", "(a <> ?) AND (b < ?) AND (c <= ?)", {-5, 7, 0}},
        {"rating.ge", "", {}},
        {"rating.gte.3", "", {}},
        {"rating.ge.3.5", "", {}},
        {"foo.bar.1,", "1 = 0", {}},
        {"rating.ge.99999999999999999999", "", {}},
        {"ra-ting.ge.1", "", {}},
        {"rating.ge.1,x;y.eq.2", "(rating >= ?)", {1}},
        {"rating.ge.1;drop table images", "(rating >= ?)", {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        auto condition = NumFieldQuery{c.text}.to_sql();
        ASSERT_EQ(condition.has_value(), c.sql.has_value());
        if (!condition) continue;
        EXPECT_EQ(condition->sql, *c.sql);
        EXPECT_EQ(condition->params, c.params);
    }
}

TEST(QueryCondition, Combinators) {
    EXPECT_EQ(all_of({}).sql, "");
    // An OR over nothing must match no row, whereas an AND over nothing restricts nothing and so
    // stays empty.
    EXPECT_EQ(any_of({}).sql, "1 = 0");
    // The empty condition in the middle must vanish without leaving `()` behind, and the values
    // must keep the order of their placeholders.
    auto both = all_of({{"a = ?", {1}}, {}, {"b = ?", {"x"}}});
    EXPECT_EQ(both.sql, "(a = ?) AND (b = ?)");
    EXPECT_EQ(both.params, (Params{1, "x"}));
    EXPECT_EQ(where_clause(both), " WHERE (a = ?) AND (b = ?)");
    EXPECT_EQ(where_clause(Condition{}), "");
}

}  // namespace
}  // namespace tesvani::database::query::num_field
