/*
 * Carries content hashes from the queue to the database for the tasks that analyse whole pictures.
 * `run` submits the hashes with a body that builds a step and repeats it through
 * `worker::run_task`. That step is expected to call `execute`, which takes a hash, opens a
 * picture, calls the analysis and writes the value. Worker and column come from the caller, so no
 * state is kept here.
 */
#include "image_task/micro_task/hash_task.h"

#include "database/connection.h"
#include "database/database.h"
#include "image_ops/open.h"

#include <fmt/core.h>

namespace tesvani::image_task::micro_task::hash_task {

utils::Result<worker::Step> execute(worker::Worker<std::string>& worker, std::string_view column,
                                    const Analyse& analyse) {
    auto item = worker.take();
    if (!item) {
        // Each loop reports done when it finds the queue empty, and the worker once more after
        // joining them, so three loops send four such events.
        worker.on_done();
        return worker::Step::Stop;
    }
    auto readonly = database::readonly();
    if (!readonly) return std::move(readonly).error();
    auto rows = readonly->query("SELECT path FROM images WHERE file_hash = ?", {*item});
    if (!rows) return std::move(rows).error().context(fmt::format("read the paths of {}", *item));
    if (rows->empty() || !rows->front().at(0).text()) return worker::Step::Next;
    const std::string path = *rows->front().at(0).text();
    auto image = image_ops::image_open(path);
    if (!image) return std::move(image).error().context(fmt::format("open {}", path));
    auto value = analyse(*image);
    if (!value) return worker::Step::Next;
    auto pool = database::writeable();
    if (!pool) return std::move(pool).error();
    // `column` is one of the callers' constant names, never input.
    auto updated = pool->execute(fmt::format("UPDATE images SET {} = ? WHERE file_hash = ?", column),
                                 {std::move(*value), *item});
    if (!updated) return std::move(updated).error().context(fmt::format("store {} of {}", column, *item));
    return worker::Step::Next;
}

utils::Result<void> run(worker::Worker<std::string>& worker, std::vector<std::string> hashes,
                        std::string_view log_target,
                        std::function<std::function<utils::Result<worker::Step>()>()> make_task) {
    // On an idle worker an empty submit would still start a thread and build a model, only to find
    // nothing to do.
    if (hashes.empty()) return utils::ok();
    // The body runs on other threads and can outlive this call, so it owns a copy of the log
    // target instead of a view.
    return worker.submit(hashes, [log_target = std::string(log_target), make_task = std::move(make_task)] {
        const auto step = make_task();
        worker::run_task(log_target, step);
    });
}

utils::Result<std::vector<std::string>> all_hashes(const database::Connection& connection) {
    auto rows = connection.query("SELECT file_hash FROM images GROUP BY file_hash");
    if (!rows) return std::move(rows).error().context("read every content hash");
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        // Null hashes form one group of their own, which is dropped here.
        if (const auto* hash = row.at(0).text()) out.push_back(*hash);
    }
    return out;
}

}  // namespace tesvani::image_task::micro_task::hash_task
