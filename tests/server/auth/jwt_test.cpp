/*
 * Checks that tokens made by the encoder decode to the same claims and that altered, expired or
 * foreign tokens are refused. Helper functions take tokens apart without verifying them, and build
 * tokens directly with the JWT library for payloads the encoder does not produce. The refusal
 * cases start from valid input and change one thing, so each failure can be traced to a single
 * rule.
 */
#include "server/auth/jwt.h"

#include "server/auth/base64.h"

#include <gtest/gtest.h>
#include <jwt.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tesvani::server::auth::jwt {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view SECRET = "secret";

std::string part(std::string_view token, int index) {
    // Each pass drops one part and its dot: for "a.b.c" and index 1, "b.c" remains and "b" is
    // returned. The last part has no dot after it, so find gives npos and substr takes the rest.
    for (int i = 0; i < index; ++i) token.remove_prefix(token.find('.') + 1);
    return std::string(token.substr(0, token.find('.')));
}

nlohmann::json payload_of(const std::string& token) {
    // Reads the payload without checking the signature, so it shows what was written whether or
    // not decode would accept it.
    return nlohmann::json::parse(*base64::decode(part(token, 1), base64::Alphabet::Url));
}

// A token signed by the library directly, for payloads and algorithms our encoder never makes.
std::string signed_with(jwt_alg_t alg, std::string_view grants, std::string_view secret = SECRET) {
    jwt_t* raw = nullptr;
    jwt_new(&raw);
    jwt_set_alg(raw, alg, reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()));
    jwt_add_grants_json(raw, std::string(grants).c_str());
    char* text = jwt_encode_str(raw);
    // The library allocates the text and the caller must free it, so it is copied first.
    std::string out(text);
    std::free(text);
    jwt_free(raw);
    return out;
}

std::string future_exp() {
    // One hour ahead in whole seconds, as digits that can be placed in a JSON text as a number.
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch() + 1h)
                              .count());
}

TEST(ServerAuthJwt, EncodeThenDecodeGivesTheClaims) {
    Claims claims;
    claims.roles = std::vector<std::string>{"admin"};
    claims.user_id = 1;
    auto token = Jwt::encode(SECRET, claims, std::chrono::hours(24 * 7));
    ASSERT_TRUE(token) << token.error().describe();
    auto payload = payload_of(*token);
    // Seven days are 7 x 24 x 3600 = 604800 seconds.
    EXPECT_EQ(payload["exp"].get<std::int64_t>() - payload["iat"].get<std::int64_t>(), 604800);
    EXPECT_TRUE(payload["plf"].is_null());
    // Two tokens of the same claims in the same second differ by their id.
    EXPECT_EQ(payload["jti"].get<std::string>().size(), 32u);
    auto again = Jwt::encode(SECRET, claims, std::chrono::hours(24 * 7));
    ASSERT_TRUE(again);
    EXPECT_NE(payload_of(*again)["jti"], payload["jti"]);
    // Comparing parsed JSON ignores the order of the members and the spacing.
    EXPECT_EQ(nlohmann::json::parse(*base64::decode(part(*token, 0), base64::Alphabet::Url)),
              nlohmann::json::parse(R"({"alg":"HS256","typ":"JWT"})"));
    auto decoded = Jwt::decode(SECRET, *token);
    ASSERT_TRUE(decoded) << decoded.error().describe();
    EXPECT_EQ(*decoded, claims);

    // Unknown members are ignored, a null roles counts as not set, and the other claims may be
    // absent. Of the members left out here, none is required.
    auto bare = Jwt::decode(SECRET, signed_with(JWT_ALG_HS256, R"({"user_id":7,"exp":)" + future_exp() +
                                                                  R"(,"roles":null,"extra":1})"));
    ASSERT_TRUE(bare) << bare.error().describe();
    EXPECT_EQ(bare->user_id, 7);
    EXPECT_FALSE(bare->roles);
}

TEST(ServerAuthJwt, DecodeRefusesBadTokens) {
    Claims claims;
    claims.user_id = 1;
    auto good = *Jwt::encode(SECRET, claims, 1h);
    auto exp = future_exp();
    std::string head = part(good, 0), body = part(good, 1), sig = part(good, 2);
    struct Case {
        const char* name;
        std::string token;
    };
    // The HS512 token is signed with the right secret, so it is refused for its algorithm alone. A
    // lifetime of 0 seconds makes exp equal to the time of issue, and this must fail too: a token
    // is valid only while exp is still ahead. The last changes to the signature use padding and a
    // character of standard Base64, neither of which belongs in the URL form.
    const Case cases[] = {
        {"two parts", head + "." + body},
        {"four parts", good + ".x"},
        {"other secret", *Jwt::encode("other", claims, 1h)},
        {"HS512", signed_with(JWT_ALG_HS512, R"({"user_id":1,"exp":)" + exp + "}")},
        {"no user_id", signed_with(JWT_ALG_HS256, R"({"exp":)" + exp + "}")},
        {"no exp", signed_with(JWT_ALG_HS256, R"({"user_id":1})")},
        {"expired", *Jwt::encode(SECRET, claims, -1s)},
        {"expires this second", *Jwt::encode(SECRET, claims, 0s)},
        {"padding", head + "." + body + "." + sig + "="},
        {"standard alphabet", head + "." + body + "." + sig.substr(0, sig.size() - 1) + "+"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(Jwt::decode(SECRET, c.token).has_error());
    }
    // The unaltered token still decodes, so the refusals above come from the changes and not from
    // the secret or the claims.
    EXPECT_TRUE(Jwt::decode(SECRET, good).has_value());
}

}  // namespace
}  // namespace tesvani::server::auth::jwt
