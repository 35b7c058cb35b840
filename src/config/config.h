#pragma once

#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The settings record stored as JSON under the key/value key "config".
namespace tesvani::config {

struct FaceConfig {
    std::optional<float> score_thr;
    std::optional<float> bbox_scale;
    std::optional<bool> bbox_square;
    bool operator==(const FaceConfig&) const = default;
};

struct TaggerConfig {
    std::optional<float> threshold;
    std::optional<std::string> model;
    std::optional<std::string> language;
    bool operator==(const TaggerConfig&) const = default;

    //! True when `language`, else the system locale, else "en-US", is exactly "zh-CN".
    bool is_chinese() const;
};

struct OpenerConfig {
    std::string path;
    std::string name;
    std::optional<std::vector<std::string>> args;
    std::string type;
    std::optional<std::string> icon;
    bool operator==(const OpenerConfig&) const = default;
};

enum class IgnoreKind { None, Glob, Regex };

struct IgnoreConfig {
    std::string content;
    IgnoreKind kind = IgnoreKind::None;
    bool operator==(const IgnoreConfig&) const = default;
};

struct ScanConfig {
    std::optional<std::uint32_t> image_size_min;
    std::optional<std::vector<std::string>> image_formats;
    std::optional<std::vector<IgnoreConfig>> ignore;
    bool operator==(const ScanConfig&) const = default;
};

struct ClusteringConfig {
    std::optional<float> group_threshold;
    std::optional<float> group_same_threshold;
    std::optional<float> face_threshold;
    bool operator==(const ClusteringConfig&) const = default;
};

enum class InferenceDevice { Cpu, Gpu, Auto };
enum class ProcessingMode { Serial, Parallel, Auto };

struct InferenceConfig {
    std::optional<InferenceDevice> device;
    std::optional<ProcessingMode> processing_mode;
    std::optional<bool> enable_model_warmup;
    std::optional<std::uint64_t> batch_size;
    std::optional<std::uint64_t> memory_threshold_mb;
    bool operator==(const InferenceConfig&) const = default;
};

//! Lower-case text of a device ("cpu", "gpu", "auto"), as exported.
std::string_view to_text(InferenceDevice device);
//! Lower-case text of a mode ("serial", "parallel", "auto"), as exported.
std::string_view to_text(ProcessingMode mode);
//! The mode's name as logged ("Serial", "Parallel", "Auto").
std::string_view to_name(ProcessingMode mode);

//! The user's locale as a language tag such as "zh-CN", none when it cannot be determined.
std::optional<std::string> system_locale();

struct Config {
    std::optional<std::string> data_dir;
    std::optional<std::uint32_t> image_size_min;
    std::optional<std::vector<std::string>> image_formats;
    std::optional<FaceConfig> face;
    std::optional<bool> auto_refresh_index;
    std::optional<bool> auto_update;
    std::optional<bool> auto_delete_missing;
    std::optional<bool> auto_resume_index;
    std::optional<TaggerConfig> tagger_config;
    std::optional<std::vector<OpenerConfig>> opener;
    std::optional<ScanConfig> scan_option;
    std::optional<ClusteringConfig> clustering_option;
    std::optional<InferenceConfig> inference;
    //! Whether shared albums are also served on public addresses, not only on private,
    //! link-local ones; read at start. Read from the object form only, so that records stored
    //! as arrays keep their length.
    std::optional<bool> share_on_public_addresses;
    bool operator==(const Config&) const = default;

    //! The built-in record handed out while nothing has been loaded.
    static Config defaults();
    //! Reads a record from a JSON object (by key) or array (by position); the first problem
    //! fails the whole reading.
    static utils::Result<Config> from_json(const nlohmann::json& value);
    //! Reads the key/value row "config", exports it, stores it process-wide and rewrites the
    //! inference ".env" file. Fails, changing nothing, when the row is missing or unreadable.
    //! Blocking (database read); call from a worker, not an I/O thread.
    static utils::Result<void> load();
    //! `load`, with a missing row (a new library, no settings saved yet) as false and nothing
    //! changed instead of a failure; true once loaded.
    static utils::Result<bool> load_if_stored();

    //! Stores and exports an already read record, as a successful `load` does.
    static void apply(const Config& config);

    //! Sets the TESVANI_ configuration variables; never removes one.
    void set_env() const;
    //! The scan format list: the image formats of the scan section, else the top-level ones,
    //! else the built-in ones; then the raw formats in lower case.
    std::vector<std::string> formats() const;
    //! The scan pattern "*.{...}" of `formats`.
    std::string exts() const;
    //! The effective tagger settings (the system locale as language when the section is absent).
    TaggerConfig tagger() const;
};

//! A copy of the stored record, or `Config::defaults()` while none was loaded. Never fails.
Config cfg();

//! Forgets the stored record, so that `cfg()` gives the defaults again; exported variables and
//! files stay. For processes that load several libraries one after another (the tests).
void forget_stored();

//! Rewrites ".env" in the data directory from `cfg()`, keeping its other keys.
utils::Result<void> save_inference_env_to_file();

//! The inference ".env" text: `existing` with the two inference keys set from `config`.
std::string merge_inference_env(std::string_view existing, const Config& config);

//! The shortest text that reads back as the same float, without exponent ("1", "0.2").
std::string format_float(float value);

}  // namespace tesvani::config
