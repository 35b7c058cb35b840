/*
 * Runs API tests against a live server on a temporary library database. SetUp clears process-wide
 * state, opens a second connection beside the test's own and starts the server over the pair;
 * TearDown stops the server before it closes the vector store. Requests made with call and
 * call_json travel over HTTP, while sql, number and the row helpers work directly on the first
 * connection, so a case can plant rows and then see what a route makes of them.
 */
#pragma once

#include "database/connection.h"
#include "image_task/pool/common/preprocessing.h"
#include "server/auth/settings.h"
#include "server/database_ext.h"
#include "server/server.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "vector/image_embedding.h"

#include "server/client.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tesvani::server::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A real server on a loopback port over a temporary library database; requests go to `prefix`.
class ApiServer : public testing::Test {
protected:
    // Joined to each target as it stands, so one of the two has to bring the slash between them.
    explicit ApiServer(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        // The vector store is process-wide and stays open on the work folder it was opened in:
        // each case opens it, if at all, in the one in force for it.
        vector::image_embedding::close();
        // A folder list an earlier case queued while no indexing stage ran is not this case's.
        image_task::pool::common::preprocessing::reset();
        database::PoolOptions pool;
        pool.url = db_.url(false);
        auto read_only = database::Connection::open(pool);
        ASSERT_TRUE(read_only) << read_only.error().describe();
        ext_ = std::make_unique<DatabaseConnectionExt>(
            DatabaseConnectionExt{db_.connection(), *read_only});
        ServerOptions options;
        // Port 0 lets the system choose a free port; requests ask server_->port() for the result.
        options.port = 0;
        options.handler_threads = 4;
        // A bare pointer: ext_ is declared before server_, so it is destroyed after it.
        options.db = ext_.get();
        auto started = Server::start(options);
        ASSERT_TRUE(started) << started.error().describe();
        server_ = std::move(*started);
    }

    void TearDown() override {
        // TearDown also runs when an assertion ended SetUp early, and then server_ is still null.
        if (server_) server_->stop();
        vector::image_embedding::close();
    }

    HttpReply call(std::string_view method, std::string_view target, std::string_view body = {}) {
        // POST and PUT send the JSON content type even with an empty body; other methods send it
        // only when there is a body.
        const bool has_body = !body.empty() || method == "POST" || method == "PUT";
        return request(server_->port(), method, prefix_ + std::string(target),
                       has_body ? Headers{{"Content-Type", "application/json"}} : Headers{},
                       body);
    }

    nlohmann::json call_json(std::string_view method, std::string_view target,
                             std::string_view body = {}) {
        auto reply = call(method, target, body);
        EXPECT_EQ(reply.status, 200) << method << " " << target << ": " << reply.body;
        // With exceptions off, a body that is not JSON gives a discarded value instead of a throw.
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

    // A failed assertion leaves this helper only; the calling test records the failure and runs
    // on.
    void sql(const std::string& text, const database::Params& params = {}) {
        auto done = db_.connection().execute(text, params);
        ASSERT_TRUE(done) << done.error().describe();
    }

    std::int64_t number(const std::string& text, const database::Params& params = {}) {
        auto value = db_.connection().query_value(text, params);
        EXPECT_TRUE(value && *value) << text;
        // -1 stands for a failed query, no value, or a value that is not an integer.
        return value && *value ? (*value)->integer().value_or(-1) : -1;
    }

    // An image row; returns its id.
    std::int32_t image(const std::string& path, const std::string& hash, bool deleted = false) {
        // The name is what follows the last slash: "/lib/a.jpg" gives "a.jpg". Without a slash,
        // npos + 1 wraps to 0 and the whole path is the name.
        sql("INSERT INTO images (name, path, folder, size, mime, file_hash, created_at, deleted_at)"
            " VALUES (?, ?, '/lib', 1, 'image/jpeg', ?, '2024-01-01T00:00:00Z', ?)",
            {path.substr(path.rfind('/') + 1), path, hash,
             deleted ? database::Value("2024-02-01 00:00:00") : database::Value()});
        // Takes the highest id as the new row's, which holds while nothing else inserts images in
        // between.
        return static_cast<std::int32_t>(number("SELECT MAX(id) FROM images"));
    }

    // An album row; returns its id.
    std::int32_t album(const std::string& name, std::int32_t parent = 0,
                       std::optional<std::string> type = std::nullopt) {
        sql("INSERT INTO virtual_directories (name, parent_id, type, created_at) VALUES (?, ?, ?, "
            "'2024-01-01T00:00:00Z')",
            {name, parent, type});
        return static_cast<std::int32_t>(number("SELECT MAX(id) FROM virtual_directories"));
    }

    // A member row of an album.
    void member(std::int32_t parent, const std::string& path, const std::string& hash,
                std::optional<std::string> type = std::nullopt) {
        // The type column comes before file_hash, the reverse of this helper's parameters, so the
        // values below follow the columns.
        sql("INSERT INTO virtual_files (parent_id, name, path, type, file_hash, created_at) VALUES "
            "(?, ?, ?, ?, ?, '2024-01-01T00:00:00Z')",
            {parent, path.substr(path.rfind('/') + 1), path, type, hash});
    }

    std::int64_t members(std::int32_t parent) {
        return number("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ?", {parent});
    }

    // Login settings from the developer's shell must not reach the server, as the requests here
    // carry no credentials.
    tesvani::test::ScopedEnv no_user_{auth::settings::USERNAME_VARIABLE, std::nullopt};
    tesvani::test::ScopedEnv no_password_{auth::settings::PASSWORD_VARIABLE, std::nullopt};
    tesvani::test::TempDatabase db_;
    std::unique_ptr<DatabaseConnectionExt> ext_;
    std::unique_ptr<Server> server_;
    std::string prefix_;
};

}  // namespace tesvani::server::test
