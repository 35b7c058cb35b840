#pragma once

#include "utils/error.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The ".env" file read at process start.
namespace tesvani::entry::dotenv {

//! The first ".env" in `start` or one of its parents, or none.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

//! Parses ".env" text: KEY=VALUE lines, "#" comments, an optional "export " prefix, single
//! quotes (literal) and double quotes (escapes, ${VAR}); unquoted values end at " #".
//! `lookup` resolves ${VAR} for names not defined earlier in the text.
utils::Result<std::vector<std::pair<std::string, std::string>>> parse(
    std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& lookup);

//! Loads the nearest ".env" from `start` upwards into the environment; variables already set
//! keep their values. A missing, unreadable or malformed file is ignored silently.
void load(const std::filesystem::path& start);

}  // namespace tesvani::entry::dotenv
