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

//! What `load` made of the ".env" files from its start upwards.
struct LoadReport {
    //! The file whose variables were taken; none when no file was taken.
    std::optional<std::filesystem::path> loaded;
    //! "<path>: <why>" for each file passed over (another user could have written it) or
    //! refused (unreadable, malformed), nearest first.
    std::vector<std::string> passed_over;
};

//! The first ".env" in `start` or one of its parents that the user alone controls, or none.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

//! Parses ".env" text: KEY=VALUE lines, "#" comments, an optional "export " prefix, single
//! quotes (literal) and double quotes (escapes, ${VAR}); unquoted values end at " #".
//! `lookup` resolves ${VAR} for names not defined earlier in the text.
utils::Result<std::vector<std::pair<std::string, std::string>>> parse(
    std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& lookup);

//! Loads the nearest ".env" from `start` upwards into the environment; variables already set
//! keep their values. A file another user owns (root aside), that others or its group may
//! write, that lies in a folder others or its group may write into without the sticky bit, or
//! that is a link of another user is passed over: it could turn login on with someone else's
//! credentials. An unreadable or malformed file sets nothing and
//! ends the search.
LoadReport load(const std::filesystem::path& start);

}  // namespace tesvani::entry::dotenv
