/*
 * Carries the settings record out to the process environment and to the ".env" file in the data
 * directory. `set_env` writes variables straight from the record it is called on, while
 * `save_inference_env_to_file` takes its own copy through `cfg()`, so a new record must be stored
 * before the save, as `Config::apply` does. The text of the file is built apart from the disk
 * work, in `merge_inference_env`.
 */
#include "config/config.h"

#include "utils/dir.h"
#include "utils/env.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

namespace tesvani::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "tesvani_lib::config";

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// A newline is not in the set, since the caller has already split on it; '\r' is, which drops the
// rest of a CRLF ending.
std::string_view trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Two loads may rewrite the file at once; the last complete rewrite wins.
std::mutex& ENV_FILE_MUTEX() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::optional<std::string> system_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = utils::env::get(name);
        // An unset or empty variable passes the search on, but "C" or "POSIX" below ends it:
        // LC_ALL=C gives none even when LANG names a language.
        if (!value || value->empty()) continue;
        // Cuts off encoding and modifier: "zh_CN.UTF-8" becomes "zh_CN", and the loop below makes
        // it "zh-CN".
        std::string tag = value->substr(0, value->find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
        for (auto& c : tag) {
            if (c == '_') c = '-';
        }
        return tag;
    }
    return std::nullopt;
}

std::string format_float(float value) {
    char buffer[64];
    // Given no precision, to_chars writes the fewest digits that read back as the same float; 64
    // characters hold even the largest one, 39 digits long.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}

void Config::set_env() const {
    if (face) {
        if (face->score_thr) utils::env::set("TESVANI_FACE_SCORE_THR", format_float(*face->score_thr));
        if (face->bbox_scale) utils::env::set("TESVANI_FACE_BBOX_SCALE", format_float(*face->bbox_scale));
        if (face->bbox_square) utils::env::set("TESVANI_FACE_BBOX_SQUARE", bool_text(*face->bbox_square));
    }
    // Unlike the face values, which are skipped when absent, these three are written on each call,
    // with resuming on by default and the other two off.
    utils::env::set("TESVANI_AUTO_REFRESH_INDEX", bool_text(auto_refresh_index.value_or(false)));
    utils::env::set("TESVANI_DELETE_MISSING", bool_text(auto_delete_missing.value_or(false)));
    utils::env::set("TESVANI_AUTO_RESUME_INDEX", bool_text(auto_resume_index.value_or(true)));
    // The defaults apply only when the whole section is absent; a field missing from a present
    // section leaves its variable as it was.
    if (!inference) {
        utils::env::set("TESVANI_INFERENCE_DEVICE", "auto");
        utils::env::set("TESVANI_PROCESSING_MODE", "auto");
        utils::env::set("TESVANI_ENABLE_MODEL_WARMUP", "true");
        utils::env::set("TESVANI_BATCH_SIZE", "1");
        utils::env::set("TESVANI_MEMORY_THRESHOLD_MB", "2048");
        return;
    }
    if (inference->device) utils::env::set("TESVANI_INFERENCE_DEVICE", to_text(*inference->device));
    if (inference->processing_mode) {
        utils::env::set("TESVANI_PROCESSING_MODE", to_text(*inference->processing_mode));
    }
    if (inference->enable_model_warmup) {
        utils::env::set("TESVANI_ENABLE_MODEL_WARMUP", bool_text(*inference->enable_model_warmup));
    }
    if (inference->batch_size) utils::env::set("TESVANI_BATCH_SIZE", std::to_string(*inference->batch_size));
    if (inference->memory_threshold_mb) {
        utils::env::set("TESVANI_MEMORY_THRESHOLD_MB", std::to_string(*inference->memory_threshold_mb));
    }
}

std::string merge_inference_env(std::string_view existing, const Config& config) {
    // Sorted by key, so the output order does not follow the old file; a repeated key keeps its
    // last value.
    std::map<std::string, std::string> entries;
    while (!existing.empty()) {
        auto end = existing.find('\n');
        std::string_view line = existing.substr(0, end);
        existing = end == std::string_view::npos ? std::string_view() : existing.substr(end + 1);
        // Splits at the first '=', so "A=b=c" keeps the value "b=c"; a line without one is
        // dropped.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        entries[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    const auto& inference = config.inference;
    // An absent field is written as "auto" here, replacing the file's old value, where `set_env`
    // may leave the variable alone.
    entries["TESVANI_INFERENCE_DEVICE"] =
        to_text(inference && inference->device ? *inference->device : InferenceDevice::Auto);
    entries["TESVANI_PROCESSING_MODE"] =
        to_text(inference && inference->processing_mode ? *inference->processing_mode : ProcessingMode::Auto);
    std::string text;
    for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
    return text;
}

utils::Result<void> save_inference_env_to_file() {
    Config config = cfg();
    fs::path dir = utils::dir::data();
    fs::path file = dir / ".env";
    // Held from the read to the close, so that no other save in this process reads a half-written
    // file.
    std::lock_guard lock(ENV_FILE_MUTEX());
    std::string existing;
    std::error_code ec;
    if (fs::exists(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return utils::Error(fmt::format("read {}", file.string()));
        std::stringstream text;
        text << in.rdbuf();
        existing = text.str();
    }
    std::string merged = merge_inference_env(existing, config);
    fs::create_directories(dir, ec);
    if (ec) return utils::Error(fmt::format("create {}: {}", dir.string(), ec.message()));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << merged;
    // Closing flushes the buffer, so the check below also catches a late write failure, as well as
    // a failed open.
    out.close();
    if (!out) return utils::Error(fmt::format("write {}", file.string()));
    utils::log::info(LOG_TARGET, "Inference environment variables saved to: \"{}\"", file.string());
    return utils::ok();
}

}  // namespace tesvani::config
