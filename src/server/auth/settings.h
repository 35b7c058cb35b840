#pragma once

#include <optional>
#include <string>
#include <string_view>

// The installation's credential settings. Each has a built-in default and an environment
// variable that replaces it.
namespace tesvani::server::auth::settings {

constexpr std::string_view USERNAME_VARIABLE = "TESVANI_LOGIN_USERNAME";
constexpr std::string_view PASSWORD_VARIABLE = "TESVANI_LOGIN_PASSWORD";
constexpr std::string_view HASHING_KEY_VARIABLE = "SECRET_KEY";
constexpr std::string_view TOKEN_SECRET_VARIABLE = "TESVANI_TOKEN_SECRET";

constexpr std::string_view DEFAULT_USERNAME = "admin";
constexpr std::string_view DEFAULT_PASSWORD = "tesvanipic";
constexpr std::string_view DEFAULT_HASHING_KEY = "tesvanik20240901";
constexpr std::string_view DEFAULT_TOKEN_SECRET = "tsvjwt";

//! The login user name (read on every call).
std::string username();
//! The login password (read on every call). Never log it.
std::string password();
//! Whether login is enforced: both login variables are set (an empty value counts as set).
bool login_enforced();
//! The hashing key as configured (before padding). Never log it.
std::string hashing_key();
//! The token-signing secret, read once per process. Never log it.
const std::string& token_secret();

}  // namespace tesvani::server::auth::settings
