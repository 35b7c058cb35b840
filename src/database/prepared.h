#pragma once

#include "database/value.h"
#include "utils/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct sqlite3_stmt;

namespace SQLite {
class Database;
}  // namespace SQLite

namespace tesvani::database {

class Session;
class Prepared;
struct Cell;

//! Prepares one statement on `session` to run many times.
utils::Result<Prepared> prepare(Session& session, std::string_view sql);

//! A statement prepared once on a session and run with one list of parameters after another;
//! valid while the session is.
class Prepared {
public:
    Prepared(Prepared&&) noexcept;
    Prepared& operator=(Prepared&&) noexcept;
    ~Prepared();

    //! Runs the statement with `params`; returns the number of rows it changed.
    utils::Result<std::int64_t> execute(const Params& params);
    //! As above with values seen in place: their texts and blobs are bound without a copy and
    //! must stay valid until the call returns.
    utils::Result<std::int64_t> execute(std::span<const Cell> params);

private:
    friend utils::Result<Prepared> prepare(Session& session, std::string_view sql);
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const;
    };
    Prepared(SQLite::Database* db, sqlite3_stmt* statement);
    SQLite::Database* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

}  // namespace tesvani::database
