#pragma once

#include "config/config.h"
#include "image_task/pool/common/preprocessing.h"

#include <cstdint>
#include <future>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

// The per-folder step of a pass: the scan settings, the walk, the ignore rules and the chunk
// tasks.
namespace tesvani::image_task::pool::common::preprocessing {

//! The files of a chunk task.
inline constexpr std::size_t CHUNK_FILES = 200;

//! What the walk takes from the settings.
struct ScanSettings {
    std::uint32_t image_size_min = 144;
    //! The format texts, raw formats appended (lower case).
    std::vector<std::string> formats;
    std::vector<config::IgnoreConfig> ignore;

    //! The scan section's values first, then the top-level ones, then the defaults.
    static ScanSettings from(const config::Config& config);
};

//! The ignore rules, compiled once per folder. An empty content or a bad regular expression
//! makes a rule inert.
class IgnoreRules {
public:
    explicit IgnoreRules(const std::vector<config::IgnoreConfig>& rules);
    //! Whether some rule drops the file with this path text.
    bool matches(const std::string& path) const;

private:
    struct Rule {
        config::IgnoreKind kind;
        std::string content;
        std::optional<std::regex> pattern;
        bool inverted = false;
    };
    std::vector<Rule> rules_;
};

//! The regular expression of a glob (whole-text match): "?" one character, "*" a run within a
//! component, "**" whole components, [..] classes ("!" negates), {a,b} alternatives, "\" escapes,
//! an odd number of leading "!" inverts. None when it does not compile.
struct Glob {
    std::regex pattern;
    bool inverted = false;
};
std::optional<Glob> compile_glob(const std::string& glob);

//! The accepted files below `folder` that no ignore rule drops, in walk order, as path texts.
//! Empty when the folder cannot be read.
std::vector<std::string> collect_files(const std::string& folder, const ScanSettings& settings,
                                       std::stop_token stop = {});

//! The files below `folder` a pass has to read: those `collect_files` gives, less the ones the
//! metadata-hash cache knows (one status read each, on the calling thread).
std::vector<std::string> files_to_read(const std::string& folder, const ScanSettings& settings,
                                       std::stop_token stop = {});

//! Queues one chunk task per 200 of `files` on `workers`; the futures in chunk order. Each chunk
//! is pending (`thumbnails::Pending`) from here until its rows are written. `stop` cuts the
//! tasks' thumbnails short.
std::vector<std::future<std::vector<FileImage>>> submit_chunks(
    const std::vector<std::string>& files, std::uint32_t image_size_min, ChunkWorkers& workers,
    std::stop_token stop = {});

//! `files_to_read` of `folder` with the current settings, then `submit_chunks`.
std::vector<std::future<std::vector<FileImage>>> spawn_directory_processing_tasks(
    const std::string& folder, ChunkWorkers& workers, std::stop_token stop = {});

}  // namespace tesvani::image_task::pool::common::preprocessing
