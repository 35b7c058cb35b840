// Serves the MCP tools over a small library for the black-box client test: prints "port=<port>" on
// standard output, serves until standard input closes.
#include "database/database.h"
#include "mcp_server/run.h"
#include "support/temp_database.h"
#include "utils/env.h"

#include <fmt/core.h>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
    using namespace tesvani;
    test::TempDatabase db;
    // The names carry a space, & and #, characters that need encoding in a link.
    const char* rows[] = {"/lib/a.jpg", "/lib/b c.jpg", "/lib/x&y#z.jpg"};
    int n = 0;
    for (const char* path : rows) {
        // Hashes run h0, h1, h2 in row order; the album entry below refers to h1, which is /lib/b
        // c.jpg.
        auto done = db.connection().execute(
            "INSERT INTO images (name, path, folder, size, mime, file_hash, description, created_at) VALUES ('n', ?, "
            "'/lib', 1, 'image/jpeg', ?, 'sea', '2024-01-01T00:00:00Z')",
            {std::string(path), fmt::format("h{}", n++)});
        if (!done) return 1;
    }
    if (!db.connection().execute("INSERT INTO virtual_directories (name, parent_id, created_at) VALUES "
                                 "('Trip', 0, '2024-01-01T00:00:00Z'), ('  ', 0, '2024-01-01T00:00:00Z')")) {
        return 1;
    }
    if (!db.connection().execute("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) VALUES "
                                 "(1, 'n', 'p', 'h1', '2024-01-01T00:00:00Z')")) {
        return 1;
    }
    utils::env::set("TESVANI_SERVER_ADDRESS", "127.0.0.1:10240");
    // The lambda owns a copy of the URL and opens a read-only connection each time it is called.
    mcp_server::tools::ToolContext context{
        [url = db.url(false)] { return database::Connection::open(database::read_only_options(url)); }, nullptr};
    mcp_server::TransportOptions options;
    // Port 0 lets the system pick a free port, which is why the real one is printed below.
    options.port = 0;
    auto transport = mcp_server::serve(options, context);
    if (!transport) {
        fmt::print(stderr, "{}\n", transport.error().describe());
        return 1;
    }
    fmt::print("port={}\n", (*transport)->port());
    // Standard output to a pipe is buffered, so without the flush the waiting client would not see
    // the port.
    std::fflush(stdout);
    std::string line;
    // Blocks until end of input; returning then destroys the transport before db, which was
    // declared first.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
