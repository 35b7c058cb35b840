/*
 * Answers questions about the state of the installation: version, runtime libraries, models,
 * search tables, environment and available updates. Each handler collects values from other
 * modules into an ordered JSON object, so keys appear in the order they are set. The costlier
 * self-tests of the dependency report run only when the query asks for them, each on its own
 * thread, and null stands for a value that is not known. Several handlers report a failure inside
 * an ordinary reply rather than as an HTTP error, so callers must read the body and not just the
 * status.
 */
#include "server/route/app/info.h"

#include "cluster/algorithm/cluster_by_infomap.h"
#include "database/database.h"
#include "mcp_server/run.h"
#include "nn/model_registry.h"
#include "nn/rgb_image.h"
#include "nn/siglip.h"
#include "nn/test_onnxruntime.h"
#include "server/read/query.h"
#include "utils/app.h"
#include "utils/dir.h"
#include "utils/env.h"
#include "utils/env_names.h"
#include "utils/log.h"
#include "utils/resource.h"
#include "utils/upgrade.h"
#include "vector/image_embedding.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <thread>

namespace tesvani::server::route::app {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::app";

std::string dump(const nlohmann::ordered_json& value) {
    // Paths, environment values and error texts may hold invalid UTF-8; the replace handler
    // substitutes those bytes, where the default one would throw.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json optional_json(const std::optional<bool>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Runs `test` on a thread of its own and waits; a test that throws (or a thread that cannot be
// started) gives none rather than taking the request down.
std::optional<bool> run_on_thread(const std::function<bool()>& test) {
    std::optional<bool> outcome;
    try {
        // The exceptions must be caught inside the thread, since one that leaves a thread function
        // ends the whole process. The outer catch covers only the failure to start the thread.
        std::thread thread([&] {
            try {
                outcome = test();
            } catch (const std::exception& e) {
                utils::log::error(LOG_TARGET, "self-test ended abnormally: {}", e.what());
            } catch (...) {
                utils::log::error(LOG_TARGET, "self-test ended abnormally");
            }
        });
        // The join must come before the outcome is read, because the thread writes to that local
        // by reference.
        thread.join();
    } catch (const std::system_error& e) {
        utils::log::error(LOG_TARGET, "could not start a self-test thread: {}", e.what());
    }
    return outcome;
}

std::string debug_text(const std::optional<bool>& value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

}  // namespace

utils::Result<DependencyQuery, error::Error> read_dependency_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    DependencyQuery out;
    // Pairs each output field with its query key; the first value that cannot be read ends the
    // request with its error.
    for (auto [slot, key] : {std::pair{&out.ort, "ort"}, std::pair{&out.weights, "weights"},
                             std::pair{&out.infomap, "infomap"}}) {
        auto value = query->boolean(key);
        if (!value) return std::move(value).error();
        *slot = *value;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> shown_environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto name : utils::env::SHOWN_VARIABLES) {
        // Variables that are not set are left out rather than listed as empty.
        if (auto value = utils::env::get(name)) out.emplace_back(std::string(name), std::move(*value));
    }
    return out;
}

std::vector<std::string> split_urls(const std::string& value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Empty pieces are dropped: for "a;;b" the ranges are 0 to 1, the empty 2 to 2, and 3 to 4,
    // giving "a" and "b". After the last piece, start becomes size + 1, which ends the loop. An
    // empty value gives an empty list.
    while (start <= value.size()) {
        auto end = value.find(';', start);
        if (end == std::string::npos) end = value.size();
        if (end > start) out.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

namespace {

// Every model the program can use, present or not, for the diagnostics.
nlohmann::ordered_json models_json() {
    namespace registry = nn::model_registry;
    auto out = nlohmann::ordered_json::array();
    // The folder list does not depend on the model, so it is read once and repeated in every
    // entry.
    const std::vector<std::string> folders = registry::folders();
    for (registry::Model model : registry::all()) {
        const registry::Status status = registry::status(model);
        nlohmann::ordered_json item;
        item["id"] = registry::id(model);
        item["name"] = registry::name(model);
        item["files"] = nlohmann::ordered_json::array();
        for (auto file : registry::files(model)) item["files"].push_back(file);
        item["file"] = registry::suggested_file(model);
        item["folders"] = folders;
        item["present"] = status.present();
        item["built_in"] = status.built_in;
        item["path"] = optional_json(status.path);
        item["in_use"] = optional_json(status.in_use);
        // Any state other than loaded or failed is reported as "not_loaded". The error text below
        // is filled in only for a failed load.
        item["load"] = status.load == registry::Load::Loaded   ? "loaded"
                       : status.load == registry::Load::Failed ? "failed"
                                                               : "not_loaded";
        item["load_error"] = status.load == registry::Load::Failed ? nlohmann::ordered_json(status.load_error)
                                                                   : nlohmann::ordered_json(nullptr);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

error::HandlerResult version(Request&) {
    nlohmann::ordered_json out = utils::app::Version::get();
    return Reply::json(dump(out));
}

error::HandlerResult dependencies(DependencyQuery query) {
    // The result has three meanings: empty when the test was not requested or ended abnormally,
    // false when it ran and reported an error, and true when it passed. The infomap test below
    // follows the same scheme.
    std::optional<bool> ort;
    if (query.ort.value_or(false)) {
        ort = run_on_thread([] {
            auto tested = nn::test_onnxruntime();
            if (!tested) utils::log::error(LOG_TARGET, "onnxruntime error: {}", tested.error().describe());
            return tested.has_value();
        });
        utils::log::info(LOG_TARGET, "test onnxruntime done: {}", debug_text(ort));
    }
    std::optional<utils::resource::Checkout> weights;
    if (query.weights.value_or(false)) weights = utils::resource::checkout();
    std::optional<bool> infomap;
    if (query.infomap.value_or(false)) {
        infomap = run_on_thread([] {
            auto partition = cluster::algorithm::cluster_by_infomap::test_infomap();
            if (!partition) return false;
            std::vector<std::string> modules;
            for (const auto& [module, members] : *partition) {
                // The groups are written to the log only; the reply carries just the pass or fail
                // result.
                modules.push_back(fmt::format("{}: {}", module, members));
            }
            utils::log::info(LOG_TARGET, "infomap test ok \n {{{}}}", fmt::join(modules, ", "));
            return true;
        });
    }

    nlohmann::ordered_json out;
    out["message"] = "ok";
    out["infomap"] = optional_json(infomap);
    auto current = utils::dir::current_dir();
    out["current_dir"] = current ? nlohmann::ordered_json(current->generic_string()) : nlohmann::ordered_json(nullptr);
    out["ort"] = optional_json(ort);
    if (weights) {
        // Each inner pair starts with a string, so the JSON library builds an object from this
        // list and not an array of arrays.
        out["weights"] = {{"image", optional_json(weights->image)},
                          {"text", optional_json(weights->text)},
                          {"tokenizer", optional_json(weights->tokenizer)},
                          {"tagger", optional_json(weights->tagger)}};
    } else {
        out["weights"] = nullptr;
    }
    out["models"] = models_json();
    out["models_folder"] = nn::model_registry::install_folder();
    // A listener that did not start says why, and whose program holds its port.
    const auto mcp = mcp_server::status();
    out["mcp"] = {{"address", fmt::format("127.0.0.1:{}", mcp.port)},
                  {"listening", mcp.listening},
                  {"error", optional_json(mcp.error)},
                  {"holder_uid", mcp.holder_uid ? nlohmann::ordered_json(*mcp.holder_uid) : nlohmann::ordered_json(nullptr)}};
    // Started as an array so that an empty environment list is shown as [] and not null.
    out["envs"] = nlohmann::ordered_json::array();
    // Two plain strings do not form an object here, so each variable becomes a two-element array
    // such as ["NAME", "value"].
    for (auto& [name, value] : shown_environment()) out["envs"].push_back({name, value});
    out["help"] = "?ort=true&weights=true&infomap=true";
    return Reply::json(dump(out));
}

error::HandlerResult sider_serve(Request&) {
    nlohmann::ordered_json out;
    // An unset variable reads as an empty string, which split_urls() turns into an empty list.
    out["urls"] = split_urls(utils::env::get_or("TESVANI_SIDE_SERVE_BASE_URL", ""));
    return Reply::json(dump(out));
}

error::HandlerResult onnxruntime(Request&) {
    auto path = utils::resource::try_weights_path(utils::resource::IMAGE_EMBEDDING_NAMES);
    std::optional<std::string> model;
    // A missing model file does not end the check: the probe below still runs with no path, so the
    // reply can carry its more specific error.
    if (path) model = std::move(*path);
    else utils::log::warn(LOG_TARGET, "image_embedding is none");
    nlohmann::ordered_json out;
    // Checks in two steps: first that the model is usable at all, then that it can really embed a
    // picture, for which a black 1024 by 1024 image serves. The lambda lets either step end the
    // probe early with its error, which is logged in full and returned in its message form.
    auto probed = [&]() -> utils::Result<void> {
        auto usable = nn::model_registry::require(nn::model_registry::Model::ImageEmbedding, "Search by meaning");
        if (!usable) return std::move(usable).error();
        auto siglip = nn::siglip::Siglip::create(std::nullopt, std::nullopt, model);
        auto embedding = siglip.image_embedding(nn::RgbImage::black(1024, 1024));
        if (!embedding) return std::move(embedding).error();
        return {};
    }();
    if (probed) {
        out["enabled"] = true;
        out["message"] = "ok";
    } else {
        utils::log::warn(LOG_TARGET, "image_embedding error: {}", probed.error().describe());
        out["enabled"] = false;
        out["message"] = probed.error().message();
    }
    return Reply::json(dump(out));
}

error::HandlerResult vector_store_status(Request&) {
    auto counts = vector::image_embedding::tables_count();
    // If the tables cannot be counted, these zeros are what the reply shows, still with "ok"; only
    // the log tells that apart from empty tables. The three keys below rely on the order of this
    // array.
    vector::image_embedding::TableCounts values{0, 0, 0};
    if (counts) values = *counts;
    else utils::log::error(LOG_TARGET, "count the vector tables: {}", counts.error().describe());
    nlohmann::ordered_json out;
    out["message"] = "ok";
    out["image_embedding"] = values[0];
    out["image_feature"] = values[1];
    out["face_feature"] = values[2];
    return Reply::json(dump(out));
}

error::HandlerResult vector_store_rebuild(Request&) {
    // Without a read-only pool there is nothing to rebuild from, so its error is returned before
    // the vector tables are touched.
    auto pool = database::readonly();
    if (!pool) return std::move(pool).error();
    auto rebuilt = vector::image_embedding::try_rebuild(*pool);
    if (!rebuilt) {
        // A failed rebuild is reported: answering ok would hide stale search tables.
        utils::log::error(LOG_TARGET, "rebuild the vector tables: {}", rebuilt.error().describe());
        return error::Error(std::move(rebuilt).error());
    }
    return Reply::json(R"({"message":"ok"})");
}

error::HandlerResult upgradeable(Request&) {
    auto feed = utils::upgrade::configured_feed();
    nlohmann::ordered_json out;
    if (!feed) {
        // Neither a missing feed nor a failed check is an HTTP error: both give a normal reply
        // holding only "error". A found release has "version" instead, so callers tell the cases
        // apart by key.
        out["error"] = "no update feed configured";
        return Reply::json(dump(out));
    }
    auto release = utils::upgrade::ReleaseManifest::upgradeable(*feed);
    if (!release) {
        out["error"] = release.error().message();
        return Reply::json(dump(out));
    }
    out["version"] = release->version;
    // Details that the release does not give are sent as null, so these keys are present whenever
    // "version" is.
    out["notes"] = optional_json(release->notes);
    out["pub_date"] = optional_json(release->pub_date);
    out["url"] = optional_json(release->url);
    return Reply::json(dump(out));
}

}  // namespace tesvani::server::route::app
