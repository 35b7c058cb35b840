#include "server/route/auth.h"

#include "server/auth/argon.h"
#include "server/auth/claims.h"
#include "server/auth/jwt.h"
#include "server/auth/settings.h"
#include "server/cookies.h"
#include "server/read/chain.h"
#include "server/read/json.h"
#include "utils/log.h"

namespace tesvani::server::route::auth {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::auth";
constexpr std::string_view TOKEN_COOKIE = "authorization";
constexpr std::chrono::seconds TOKEN_LIFETIME{7 * 24 * 3600};
constexpr std::string_view WRONG_CREDENTIALS = "账号或密码错误!";

}  // namespace

void from_json(const nlohmann::json& j, LoginInfo& info) {
    if (j.is_array()) {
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

error::HandlerResult login(Request& request) {
    auto info = read::json_body<LoginInfo>(request);
    // Refused as every route's body reader refuses: in plain text.
    if (!info) return read::refuse(info.error());
    auto username = server::auth::settings::username();
    auto hash = server::auth::argon::hash_password(server::auth::settings::password());
    if (!hash) return std::move(hash).error();
    utils::log::info(LOG_TARGET, "login attempt for user {}", username);
    if (info->username != username) return utils::Error(std::string(WRONG_CREDENTIALS));
    auto matches = server::auth::argon::verify(*hash, info->password);
    if (!matches || !*matches) return utils::Error(std::string(WRONG_CREDENTIALS));

    server::auth::Claims claims;
    claims.roles = std::vector<std::string>{"admin"};
    claims.user_id = 1;
    auto token = server::auth::jwt::Jwt::encode(server::auth::jwt::signing_secret(), claims,
                                                TOKEN_LIFETIME);
    if (!token) return std::move(token).error();

    nlohmann::ordered_json body;
    body["message"] = "登陆成功";
    body["token"] = *token;
    auto reply = Reply::json(body.dump());
    reply.headers.push_back({"Set-Cookie", cookies::session_cookie(TOKEN_COOKIE, *token)});
    return reply;
}

error::HandlerResult logout(Request& request) {
    nlohmann::ordered_json body;
    body["message"] = "退出成功";
    auto reply = Reply::json(body.dump());
    if (cookies::has_cookie(request, TOKEN_COOKIE)) {
        reply.headers.push_back({"Set-Cookie", cookies::removal_cookie(TOKEN_COOKIE)});
    }
    return reply;
}

}  // namespace tesvani::server::route::auth
