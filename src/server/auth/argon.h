#pragma once

#include "utils/error.h"

#include <string>
#include <string_view>

// Argon2id password hashing with the installation's hashing key as the salt.
namespace tesvani::server::auth::argon {

//! The hashing key of this process: the configured key right-padded with "0" or cut to 32
//! characters, each character outside the Base64 alphabet replaced by one inside it. Computed
//! once.
const std::string& secret_key();
//! The key as `secret_key` derives it from a configured text.
std::string derive_key(std::string_view configured);

//! The PHC hash text of a password under `key` (32 characters of the Base64 alphabet). Fails when
//! the key is no valid salt. Blocks for a full Argon2 computation (~19 MiB).
utils::Result<std::string> hash_password(std::string_view password, std::string_view key);
//! `hash_password` under `secret_key()`.
utils::Result<std::string> hash_password(std::string_view password);

//! Whether `password` matches the PHC text `hash`; fails only when `hash` does not parse.
utils::Result<bool> verify(std::string_view hash, std::string_view password);

}  // namespace tesvani::server::auth::argon
