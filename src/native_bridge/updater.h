#pragma once

#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The window's self-update: the release document of the feed, the program file it names for
// this platform, its signature checked with the installation's public key before anything is
// replaced, the atomic replacement, and the restart into the new program.
namespace tesvani::native_bridge::updater {

//! The platform key of this build in the release document.
constexpr std::string_view PLATFORM = "linux-x86_64";

//! What the page's update dialog shows ("Shell update").
struct Update {
    bool available = true;
    std::string current_version;
    std::string version;
    //! The release date as the document gives it; empty when it gives none.
    std::string date;
    //! Release notes, Markdown.
    std::string body;
};

//! Where and how updates are looked for and checked.
struct Source {
    //! The release documents, tried in order until one answers.
    std::vector<std::string> endpoints;
    //! The public key: base64 of a two-line key file (a comment line and the key line).
    std::string pubkey;
    std::string current_version;
    std::string platform = std::string(PLATFORM);
};

//! Reads the release document and compares versions: the update when it is newer than the
//! running version, none when it is not. Fails when no endpoint answers a readable document.
//! Blocks.
utils::Result<std::optional<Update>> check(const Source& source);

//! Called while a package downloads: bytes so far and the whole size (0 while unknown).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

//! Downloads this platform's package of the newer release into a new file of an unguessable
//! name beside `program` (never following or reusing an entry found there), checks through that
//! same descriptor its signature with the public key and that the signature names the offered
//! version, and only then replaces `program` with that file in one rename, the old file kept
//! until the new one is in place. A wrong or missing signature, a wrong platform, an interrupted download or a
//! program that cannot be replaced changes nothing and fails saying why. Blocks.
utils::Result<Update> download_and_install(const Source& source, const std::filesystem::path& program,
                                           const Progress& progress = {});

//! Checks `signature` (base64 of a signature file: comment line, signature line, trusted
//! comment line, global signature line) of `data` against `pubkey` (base64 of a key file), and
//! that its signed trusted comment names `version` ("version:1.2.0", a leading "v" ignored).
utils::Result<void> verify(std::string_view data, std::string_view signature, std::string_view pubkey,
                           std::string_view version);

//! Whether `program` can be replaced in place: a regular file in a folder this user may write.
//! Fails naming the form it is installed in otherwise.
utils::Result<void> replaceable(const std::filesystem::path& program);

//! The running program's file.
std::filesystem::path running_program();

//! Marks that the process starts its program again when it ends; `take_restart` reads and
//! clears the mark. Any thread.
void request_restart();
bool take_restart();

//! Replaces this process with `program` started with `args`; returns only on failure.
utils::Error restart(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tesvani::native_bridge::updater
