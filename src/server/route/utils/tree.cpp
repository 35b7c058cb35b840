/*
 * Answers the folder routes from the local disk. Whole trees take the longer path: roots and
 * filter give a cache key, a usable cached text is returned as it stands, and otherwise the disk
 * is walked and the result stored under the same key and sent. Direct sub-folders are read afresh
 * on each call. File names need not be valid UTF-8, so the sub-folder listing and the home folder
 * pass their paths through a lossy conversion before they go into JSON.
 */
#include "server/route/utils/tree.h"

#include "config/config.h"
#include "database/items/kv.h"
#include "native_bridge/dir_node.h"
#include "native_bridge/fs.h"
#include "server/database_ext.h"
#include "server/route/utils/body.h"
#include "server/route/record.h"
#include "utils/dir.h"
#include "utils/text.h"

#include <fmt/core.h>
#include <t1ha/t1ha.h>

#include <filesystem>
#include <system_error>

namespace tesvani::server::route::utils {
namespace {

namespace stdfs = std::filesystem;
namespace kv = database::items::kv;

// A cached value counts only when it is JSON other than null; anything else is a miss.
std::optional<std::string> cached_trees(const DatabaseConnectionExt& db, const std::string& key) {
    // A failed session or lookup is treated like a missing entry, so trouble with the cache costs
    // a walk of the disk and not an error.
    auto session = db.read_only.acquire();
    if (!session) return std::nullopt;
    auto text = kv::find_text(key, *session);
    if (!text || !*text) return std::nullopt;
    // With exceptions turned off, bad JSON comes back as a discarded value. The parse is only a
    // check: the stored text itself is returned, so it need not be serialized again.
    auto parsed = nlohmann::json::parse(**text, nullptr, false);
    if (parsed.is_discarded() || parsed.is_null()) return std::nullopt;
    return std::move(**text);
}

// The client gets the system's message alone, without the path that failed.
error::Error os_error(const std::error_code& ec) { return ::tesvani::utils::Error(ec.message()); }

}  // namespace

::tesvani::utils::Result<TreeReaderRequest, error::Error> read_tree_request(const Request& request) {
    return object_body<TreeReaderRequest>(request, [](const nlohmann::json& body, TreeReaderRequest& out) {
        read::field(body, "path", out.path);
        read::optional_field(body, "force", out.force);
        read::optional_field(body, "filter_files", out.filter_files);
    });
}

::tesvani::utils::Result<TreeParams, error::Error> read_tree_params(const Request& request) {
    return object_body<TreeParams>(request, [](const nlohmann::json& body, TreeParams& out) {
        read::optional_field(body, "path", out.path);
    });
}

std::string tree_cache_key(const std::vector<std::string>& roots, bool filter) {
    std::string text;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        // Roots /a and /b with the filter on give the text "/a,/b-true". The order counts: /b and
        // /a are hashed as a different text.
        if (i > 0) text += ',';
        text += roots[i];
    }
    text += filter ? "-true" : "-false";
    // The seed is part of the key, so changing it would leave the stored entries unreachable. Zero
    // padding keeps the width fixed: a hash of 0x1F ends in 001F.
    return fmt::format("tree:{:016X}", t1ha::t1ha0(text.data(), text.size(), 42));
}

error::HandlerResult dir_trees(const DatabaseConnectionExt* db, TreeReaderRequest request) {
    // The key is built from the resolved value, so leaving the filter out and sending true share
    // one cache entry.
    const bool filter = request.filter_files.value_or(true);
    const auto key = tree_cache_key(request.path, filter);
    // `force` skips only the lookup; the fresh result is still stored below.
    if (request.force != true) {
        if (auto cached = cached_trees(*db, key)) return Reply::json(std::move(*cached));
    }
    const auto trees = native_bridge::fs::read_dir_trees(request.path, filter, config::cfg());
    auto out = nlohmann::ordered_json::array();
    for (const auto& tree : trees) {
        nlohmann::ordered_json node;
        native_bridge::to_json(node, tree);
        out.push_back(std::move(node));
    }
    // The cache only saves the next walk; the answer never depends on storing it.
    (void)kv::KV::upsert(kv::KV{key, database::entity::Json::of(out), 0}, db->read_write);
    return record::json_reply(out);
}

error::HandlerResult dir_children(TreeParams params) {
    auto out = nlohmann::ordered_json::array();
    // Without a path the disk is not read: the answer is one root entry, which the client can then
    // open.
    if (!params.path) {
        out.push_back({{"id", 0}, {"level", 0}, {"path", "/"}, {"name", "/"}, {"children", nlohmann::ordered_json::array()}});
        return record::json_reply(out);
    }
    std::string folder = std::move(*params.path);
    // "home/me" becomes "/home/me", and an empty path becomes the root.
    if (!folder.starts_with('/')) folder.insert(folder.begin(), '/');
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return os_error(ec);
    std::int32_t id = 0;
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return os_error(ec);
        // The entry's own type: a link to a folder is not listed.
        const auto type = it->symlink_status(ec);
        // An entry whose type cannot be read fails the whole listing instead of being left out.
        if (ec) return os_error(ec);
        if (!stdfs::is_directory(type)) continue;
        const auto name = it->path().filename().string();
        // Ids count only the listed folders, from 0, in the order the system yields them, which is
        // not sorted. A name that is not valid UTF-8 is sent empty.
        out.push_back({{"id", id++},
                       {"level", 0},
                       {"path", ::tesvani::utils::text::lossy_utf8(it->path().generic_string())},
                       {"name", ::tesvani::utils::text::is_valid_utf8(name) ? name : std::string()},
                       {"children", nlohmann::ordered_json::array()}});
    }
    // A failed increment makes the iterator equal to end and so leaves the loop; this check keeps
    // a listing cut short from passing as complete.
    if (ec) return os_error(ec);
    return record::json_reply(out);
}

error::HandlerResult home_dir() {
    nlohmann::ordered_json out;
    const auto home = ::tesvani::utils::dir::home_dir();
    if (home) out["path"] = ::tesvani::utils::text::lossy_utf8(home->generic_string());
    else out["path"] = nullptr;
    return record::json_reply(out);
}

}  // namespace tesvani::server::route::utils
