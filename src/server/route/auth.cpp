/*
 * Exchanges the configured user name and password for a signed token and takes such tokens back. A
 * login passes the throttle and then the Argon2 check; only after both is a token encoded, marked
 * as allowed and sent in the body and as a cookie. Logout looks for a token in the request and
 * revokes it if it decodes. Both share the signing secret, the record of revoked tokens and
 * `TOKEN_LIFETIME`.
 */
#include "server/route/auth.h"

#include "server/auth/argon.h"
#include "server/auth/claims.h"
#include "server/auth/jwt.h"
#include "server/auth/revoked.h"
#include "server/auth/settings.h"
#include "server/cookies.h"
#include "server/middleware/auth.h"
#include "server/read/chain.h"
#include "server/read/json.h"
#include "server/route/public/album.h"
#include "server/route/public/throttle.h"
#include "utils/log.h"

namespace tesvani::server::route::auth {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::auth";
constexpr std::string_view TOKEN_COOKIE = "authorization";
// Seven days, or 604800 seconds. It sets the life of a new token and the end time of a revocation,
// so both change together.
constexpr std::chrono::seconds TOKEN_LIFETIME{7 * 24 * 3600};
constexpr std::string_view WRONG_CREDENTIALS = "账号或密码错误!";
constexpr std::string_view TOO_MANY_FAILURES = "Too many failed logins; try again later";
constexpr std::string_view LOGIN = "login";

}  // namespace

void from_json(const nlohmann::json& j, LoginInfo& info) {
    if (j.is_array()) {
        // The array form must hold all three values, `client` included: `["user", "pw", null]` is
        // accepted and leaves `client` empty, while two values are refused.
        if (j.size() != 3) throw read::FieldError("expected an array of three values");
        read::convert(j[0], "username", info.username);
        read::convert(j[1], "password", info.password);
        if (j[2].is_null()) {
            info.client.reset();
        } else {
            bool client = false;
            read::convert(j[2], "client", client);
            info.client = client;
        }
        return;
    }
    read::field(j, "username", info.username);
    read::field(j, "password", info.password);
    read::optional_field(j, "client", info.client);
}

public_::PasswordThrottle& login_throttle() {
    static public_::PasswordThrottle cell;
    return cell;
}

error::HandlerResult login(Request& request) {
    // Guessing is slowed per caller: after a few wrong logins the caller waits, growing longer.
    const auto caller = public_::album::peer_address(request);
    // Read before the throttle is asked, so a malformed body is refused without counting as an
    // attempt.
    auto info = read::json_body<LoginInfo>(request);
    // Refused as every route's body reader refuses: in plain text.
    if (!info) return read::refuse(info.error());
    // Taken before the slow check, so that attempts sent at once are counted as they arrive.
    if (login_throttle().admit(LOGIN, caller, public_::PasswordThrottle::Clock::now())) {
        return error::status(429, TOO_MANY_FAILURES);
    }
    auto username = server::auth::settings::username();
    auto hash = server::auth::argon::hash_password(server::auth::settings::password());
    if (!hash) return std::move(hash).error();
    utils::log::info(LOG_TARGET, "login attempt for user {}", username);
    auto matches = server::auth::argon::verify(*hash, info->password);
    // One message covers a wrong name, a wrong password and a failed verification, so the reply
    // does not tell which it was. Returning here skips `success`, so the attempt stays counted.
    if (info->username != username || !matches || !*matches) {
        return utils::Error(std::string(WRONG_CREDENTIALS));
    }
    login_throttle().success(LOGIN, caller);

    server::auth::Claims claims;
    claims.roles = std::vector<std::string>{"admin"};
    claims.user_id = 1;
    auto token = server::auth::jwt::Jwt::encode(server::auth::jwt::signing_secret(), claims,
                                                TOKEN_LIFETIME);
    if (!token) return std::move(token).error();
    server::auth::revoked::tokens().allow(*token);

    nlohmann::ordered_json body;
    body["message"] = "登陆成功";
    body["token"] = *token;
    auto reply = Reply::json(body.dump());
    reply.headers.push_back({"Set-Cookie", cookies::session_cookie(TOKEN_COOKIE, *token)});
    return reply;
}

error::HandlerResult logout(Request& request) {
    // The token given back is refused from now on, wherever a copy of it is kept.
    if (auto token = middleware::auth::find_token(request)) {
        // A string that does not decode under the signing secret is not recorded; the reply is the
        // same either way.
        if (server::auth::jwt::Jwt::decode(server::auth::jwt::signing_secret(), *token)) {
            // The end time is a full lifetime from now, so it is not before the token's own
            // expiry: a token issued two days ago has five days left and is revoked for seven.
            server::auth::revoked::tokens().revoke(*token, std::chrono::system_clock::now() + TOKEN_LIFETIME);
        }
    }
    nlohmann::ordered_json body;
    body["message"] = "退出成功";
    auto reply = Reply::json(body.dump());
    if (cookies::has_cookie(request, TOKEN_COOKIE)) {
        reply.headers.push_back({"Set-Cookie", cookies::removal_cookie(TOKEN_COOKIE)});
    }
    return reply;
}

}  // namespace tesvani::server::route::auth
