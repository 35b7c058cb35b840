#include "server/auth/settings.h"

#include "utils/env.h"

namespace tesvani::server::auth::settings {

std::string username() { return utils::env::get_or(USERNAME_VARIABLE, DEFAULT_USERNAME); }

std::string password() { return utils::env::get_or(PASSWORD_VARIABLE, DEFAULT_PASSWORD); }

bool login_enforced() {
    return utils::env::get(USERNAME_VARIABLE).has_value() &&
           utils::env::get(PASSWORD_VARIABLE).has_value();
}

std::string hashing_key() { return utils::env::get_or(HASHING_KEY_VARIABLE, DEFAULT_HASHING_KEY); }

const std::string& token_secret() {
    static const std::string SECRET =
        utils::env::get_or(TOKEN_SECRET_VARIABLE, DEFAULT_TOKEN_SECRET);
    return SECRET;
}

}  // namespace tesvani::server::auth::settings
