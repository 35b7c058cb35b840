/*
 * Tags library pictures that have no tags yet. `run` picks the rows, fills the shared queue and
 * starts one runner thread, which starts the workers and waits for them; each worker takes
 * pictures off the queue until it is empty, then writes its results and rebuilds the tag list. A
 * nonzero `total` marks a run as active, and the runner clears it only after the workers are
 * joined. `run` and `stop` take `starting` before `lock`, and `lock` is never held while a thread
 * is joined.
 */
#include "image_task/tagging.h"

#include "config/config.h"
#include "database/connection.h"
#include "database/database.h"
#include "database/items/kv.h"
#include "event/event.h"
#include "image_ops/open.h"
#include "nn/face/utils.h"
#include "nn/model_registry.h"
#include "nn/tagger.h"
#include "utils/log.h"
#include "utils/resource.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

namespace tesvani::image_task::tagging {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::tagging";
constexpr std::size_t WORKERS = 4;
// Each folder adds one bound LIKE test, so this caps the length of a statement: 25 folders make
// statements of 10, 10 and 5.
constexpr std::size_t FOLDERS_PER_STATEMENT = 10;

// The run state and its lock, and the thread of the current run.
struct Targets {
    std::shared_mutex lock;  // guards `state`
    Tagging state;
    // Held from the running check until the thread is started, and while the thread is joined:
    // two requests that arrive together must not both fill the queue and both start a run.
    std::mutex starting;
    std::thread runner;  // guarded by `starting`
    // Held by a worker from storing its results to refreshing "tags": otherwise a worker that
    // read the tags before another stored its own could write its list last, without them.
    std::mutex storing;
};

Targets& targets() {
    // Never destroyed: it holds a thread, which the shutdown sequence joins.
    static Targets* cell = new Targets;
    return *cell;
}

utils::Result<std::string> model_path() {
    auto usable = nn::model_registry::require(nn::model_registry::Model::Tagger, "AI tagging");
    if (!usable) return std::move(usable).error();
    auto path = utils::resource::try_weights_path(utils::resource::TAGGER_NAMES);
    if (path) return path;
    return utils::Error("model path is no-exist");
}

// Expects the hash in column 0 and the path in column 1, the reverse of the order `FileImage` is
// built in. A row without text in either column is left out.
std::vector<pool::FileImage> read_images(const database::Rows& rows) {
    std::vector<pool::FileImage> out;
    for (const auto& row : rows) {
        if (!row.at(0).text() || !row.at(1).text()) continue;
        out.push_back({*row.at(1).text(), *row.at(0).text()});
    }
    return out;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

namespace db {

// Trailing slashes go first and one is put back, so "/pics/a_b//" becomes "/pics/a\_b/%". The
// slash before "%" keeps "/pics/a" from matching "/pics/ab/1.png". The root stays "/" and gives
// "/%".
std::string folder_pattern(const std::string& folder) {
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string out;
    for (char c : base) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    if (out != "/") out += '/';
    return out + "%";
}

utils::Result<std::vector<pool::FileImage>> get_all_images(const database::Connection& connection) {
    auto rows = connection.query("SELECT file_hash, path FROM images WHERE tags IS NULL");
    if (!rows) return std::move(rows).error().context("list untagged images");
    return read_images(*rows);
}

utils::Result<std::vector<pool::FileImage>> get_images_by_paths(const database::Connection& connection,
                                                                const std::vector<std::string>& paths) {
    std::vector<pool::FileImage> out;
    for (std::size_t start = 0; start < paths.size(); start += FOLDERS_PER_STATEMENT) {
        const std::size_t end = std::min(paths.size(), start + FOLDERS_PER_STATEMENT);
        std::string tests;
        database::Params params;
        // The test and its parameter are added in the same step, so the nth "?" is bound to the
        // nth folder of the batch.
        for (std::size_t i = start; i < end; ++i) {
            tests += (i == start ? "" : " OR ") + std::string("path LIKE ? ESCAPE '\\'");
            params.emplace_back(folder_pattern(paths[i]));
        }
        auto rows = connection.query("SELECT file_hash, path FROM images WHERE tags IS NULL AND (" + tests + ")", params);
        if (!rows) return std::move(rows).error().context("list untagged images of folders");
        auto images = read_images(*rows);
        out.insert(out.end(), std::make_move_iterator(images.begin()), std::make_move_iterator(images.end()));
    }
    return out;
}

// Rows are matched by hash, so every row that shares one gets the same text.
utils::Result<void> update_image_tags(const database::Connection& connection,
                                      const std::vector<std::pair<std::string, std::string>>& results) {
    return connection.transaction([&](database::Session& session) -> utils::Result<void> {
        for (const auto& [hash, text] : results) {
            auto updated = session.execute("UPDATE images SET tags = ? WHERE file_hash = ?", {text, hash});
            if (!updated) return std::move(updated).error().context(fmt::format("store the tags of {}", hash));
        }
        return utils::ok();
    });
}

// Splits each stored text at ";" and trims the pieces: "cat; dog;;cat" gives "cat", "dog", "" and
// "cat", the empty piece is dropped, and sorting and deduplicating leave "cat" and "dog".
utils::Result<std::vector<std::string>> stats_tags(const database::Connection& connection) {
    auto rows = connection.query("SELECT tags FROM images WHERE tags IS NOT NULL");
    if (!rows) return std::move(rows).error().context("read the tags");
    std::vector<std::string> names;
    for (const auto& row : *rows) {
        const std::string* text = row.at(0).text();
        if (!text) continue;
        std::string_view rest = *text;
        while (true) {
            const auto at = rest.find(';');
            // Without a further ";" `at` is npos, so `substr` takes the whole rest and the loop
            // ends after this piece.
            std::string piece = trim(rest.substr(0, at));
            if (!piece.empty()) names.push_back(std::move(piece));
            if (at == std::string_view::npos) break;
            rest.remove_prefix(at + 1);
        }
    }
    std::sort(names.begin(), names.end());
    // `unique` drops only neighbouring duplicates, so it depends on the sort above.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace db

// Leaves `done` alone: the count starts at 0 because the runner of the previous run cleared it.
void set(std::vector<pool::FileImage> images) {
    std::unique_lock lock(targets().lock);
    targets().state.total = images.size();
    targets().state.queue = std::move(images);
}

// Taking from the back shifts no other element. An empty queue gives none, which is what ends a
// worker's loop, whether the work ran out or `stop` cleared it.
std::optional<pool::FileImage> take() {
    std::unique_lock lock(targets().lock);
    auto& queue = targets().state.queue;
    if (queue.empty()) return std::nullopt;
    auto image = std::move(queue.back());
    queue.pop_back();
    return image;
}

Tagging state() {
    std::shared_lock lock(targets().lock);
    return targets().state;
}

// Results gather in memory and reach the database once, after the queue is empty. A picture that
// can't be decoded or tagged gets no result, so its `tags` stay NULL and a later run can pick it
// up again.
utils::Result<void> tagging(std::optional<float> threshold, bool chinese) {
    auto path = model_path();
    if (!path) return std::move(path).error();
    // Each worker builds its own tagger, so no tagger instance is shared between the threads.
    const nn::tagger::Tagger tagger = nn::tagger::Tagger::create(*path, threshold);
    std::vector<std::pair<std::string, std::string>> results;
    while (auto image = take()) {
        if (auto decoded = image_ops::image_open(image->path)) {
            if (auto tags = tagger.inference(nn::face::utils::to_rgb(*decoded))) {
                results.emplace_back(image->file_hash, tags->text(std::nullopt, chinese));
            }
        }
        // Failed pictures count as done too, so `done` can reach `total`. The event is sent under
        // the lock, so the counts go out in rising order.
        std::unique_lock lock(targets().lock);
        auto& state = targets().state;
        ++state.done;
        event::send("tagging", nlohmann::json::array({state.done, state.total}));
    }
    std::lock_guard storing(targets().storing);
    auto pool = database::writeable();
    if (!pool) return std::move(pool).error();
    if (auto written = db::update_image_tags(*pool, results); !written) return written;
    auto readonly = database::readonly();
    if (!readonly) return std::move(readonly).error();
    auto names = db::stats_tags(*readonly);
    if (!names) return std::move(names).error();
    return database::items::kv::set("tags", nlohmann::json(*names));
}

// Every error return comes before `set` or after the counters are cleared again, so a failed start
// leaves `total` at 0 and the next request can try. False covers both a started run and one with
// nothing to tag.
utils::Result<bool> run(const TaggingConfig& request) {
    const config::TaggerConfig section = config::cfg().tagger();
    const bool chinese = request.is_chinese ? *request.is_chinese : section.is_chinese();
    const std::optional<float> threshold = section.threshold;
    std::lock_guard start(targets().starting);
    {
        std::shared_lock lock(targets().lock);
        if (targets().state.total != 0) return true;
    }
    // The run before this one has ended its work; its thread is about to return.
    if (targets().runner.joinable()) targets().runner.join();
    // Without a model every worker would end at once, leaving the run looking started.
    if (auto path = model_path(); !path) return std::move(path).error();

    std::vector<pool::FileImage> images;
    if (!request.paths) {
        auto readonly = database::readonly();
        if (!readonly) return std::move(readonly).error();
        auto all = db::get_all_images(*readonly);
        if (!all) return std::move(all).error();
        images = std::move(*all);
    } else if (request.paths->empty()) {
        utils::log::info(LOG_TARGET, "没有选择文件夹，不进行AI打标");
    } else {
        auto readonly = database::readonly();
        if (!readonly) return std::move(readonly).error();
        auto found = db::get_images_by_paths(*readonly, *request.paths);
        if (!found) return std::move(found).error();
        images = std::move(*found);
    }
    if (images.empty()) {
        event::send("tagging", nlohmann::json::array({0, 0}));
        return false;
    }
    set(std::move(images));
    try {
        targets().runner = std::thread([threshold, chinese] {
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < WORKERS; ++i) {
            workers.emplace_back([threshold, chinese] {
                if (auto done = tagging(threshold, chinese); !done) {
                    utils::log::debug(LOG_TARGET, "tagging worker ended: {}", done.error().describe());
                }
            });
        }
        for (auto& worker : workers) worker.join();
        // Cleared only after the joins, so `state` shows the run as active until the last worker
        // has stored its results.
        std::unique_lock lock(targets().lock);
        targets().state.total = 0;
        targets().state.done = 0;
        });
    } catch (const std::system_error& e) {
        // Only that thread ends a run: without it the run would look active for good.
        std::unique_lock lock(targets().lock);
        targets().state.total = 0;
        targets().state.done = 0;
        return utils::Error(e.what()).context("start the tagging thread");
    }
    return false;
}

// Holding `starting` keeps a new run from beginning until the old one is joined. The counters are
// left to the runner, which clears them after its workers.
void stop() {
    std::lock_guard start(targets().starting);
    {
        // The workers end after the picture each has in hand and store what they tagged.
        std::unique_lock lock(targets().lock);
        // The lock is released before the join below, since the workers and the runner need it to
        // finish.
        targets().state.queue.clear();
    }
    if (targets().runner.joinable()) targets().runner.join();
}

}  // namespace tesvani::image_task::tagging
