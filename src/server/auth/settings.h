#pragma once

#include "utils/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The installation's credential settings. Each has a built-in default or a value of the
// installation's own, and an environment variable that replaces it.
namespace tesvani::server::auth::settings {

constexpr std::string_view USERNAME_VARIABLE = "TESVANI_LOGIN_USERNAME";
constexpr std::string_view PASSWORD_VARIABLE = "TESVANI_LOGIN_PASSWORD";
constexpr std::string_view HASHING_KEY_VARIABLE = "SECRET_KEY";
constexpr std::string_view TOKEN_SECRET_VARIABLE = "TESVANI_TOKEN_SECRET";

constexpr std::string_view DEFAULT_USERNAME = "admin";
constexpr std::string_view DEFAULT_PASSWORD = "tesvanipic";
constexpr std::string_view DEFAULT_HASHING_KEY = "tesvanik20240901";
//! The file in the data folder that holds the installation's token secret.
constexpr std::string_view TOKEN_SECRET_FILE = "token_secret";
constexpr std::size_t TOKEN_SECRET_BYTES = 32;

//! The login user name (read on every call).
std::string username();
//! The login password (read on every call). Never log it.
std::string password();
//! Whether login is enforced: both login variables are set (an empty value counts as set).
bool login_enforced();
//! The hashing key as configured (before padding). Never log it.
std::string hashing_key();

//! The installation's token secret kept in `folder`: read from its file, or, at first use, 32
//! random bytes of the operating system written there with mode 0600. A file of another size is
//! replaced. Blocks on file I/O. Never log the result.
utils::Result<std::string> installation_secret(const std::filesystem::path& folder);
//! The token-signing secret: TESVANI_TOKEN_SECRET, else the installation's (in the data folder),
//! else, when that cannot be stored, a secret of this process alone. Read once per process
//! (until `reset_token_secret`). Never log it.
std::string token_secret();
//! Forgets the secret read so far, so that the next use reads it again (for tests).
void reset_token_secret();

//! The key of this process that the desktop window puts in the query (`authorization`) of the
//! addresses it loads as images and links: those requests come marked cross-site without an
//! Origin, and the key lets them pass the cross-site gate. It opens nothing else. Never log it.
const std::string& window_key();

}  // namespace tesvani::server::auth::settings
