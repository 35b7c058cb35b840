/*
 * Issues and checks signed login tokens: header, payload and signature as base64url parts joined
 * by dots, signed with HMAC-SHA256. Issuing builds the payload and signs it directly with OpenSSL.
 * Checking tests the shape and the algorithm first, leaves the signature to the token library and
 * reads the claims only once that has passed. Expiry is compared last, so a malformed claim is
 * reported even on an expired token. Both directions take the secret as a parameter, and it must
 * be the same in each.
 */
#include "server/auth/jwt.h"

#include "server/auth/base64.h"
#include "server/auth/settings.h"
#include "utils/json.h"

#include <fmt/core.h>
#include <jwt.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace tesvani::server::auth::jwt {
namespace {

struct JwtFree {
    void operator()(jwt_t* p) const { jwt_free(p); }
};
using JwtHandle = std::unique_ptr<jwt_t, JwtFree>;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives none for bad base64url, for nesting the depth check refuses (tested before the parser
// runs), for invalid JSON and for JSON that is not an object.
std::optional<nlohmann::json> parse_part(std::string_view part) {
    auto bytes = base64::decode(part, base64::Alphabet::Url);
    if (!bytes) return std::nullopt;
    if (!utils::json::check_depth(*bytes)) return std::nullopt;
    try {
        auto value = nlohmann::json::parse(*bytes);
        if (!value.is_object()) return std::nullopt;
        return value;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Missing and null both mean absent; a value of another type is an error, so callers can tell a
// malformed claim from one left out.
utils::Result<std::optional<std::string>> optional_text(const nlohmann::json& payload,
                                                        const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return utils::Error(fmt::format("malformed payload: `{}`", key));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string signing_secret() { return settings::token_secret(); }

utils::Result<std::string> Jwt::encode(std::string_view secret, const Claims& claims,
                                       std::chrono::seconds lifetime) {
    auto now = now_seconds();
    // The ordered type keeps the claims in the order they are set here; the plain one would sort
    // them by name.
    nlohmann::ordered_json payload;
    payload["exp"] = now + lifetime.count();
    payload["iat"] = now;
    // An absent claim is written as null, which `decode` reads back as absent; an empty role list
    // stays an empty array and so differs from no roles.
    payload["roles"] = claims.roles ? nlohmann::ordered_json(*claims.roles) : nullptr;
    payload["user_id"] = claims.user_id;
    payload["plf"] = claims.plf ? nlohmann::ordered_json(*claims.plf) : nullptr;
    payload["plf_id"] = claims.plf_id ? nlohmann::ordered_json(*claims.plf_id) : nullptr;
    // Each login its own token: two in one second would otherwise be the same text, and the
    // logout of one, which revokes that text, would end the other.
    unsigned char id[16];
    if (RAND_bytes(id, sizeof id) != 1) return utils::Error("create token: no random bytes");
    std::string jti;
    // Two digits per byte, with a leading zero where needed (10 gives "0a"), so the text has 32
    // characters.
    for (const unsigned char byte : id) jti += fmt::format("{:02x}", static_cast<unsigned>(byte));
    payload["jti"] = jti;

    // Signed here rather than by the token library, which writes the claims sorted by name.
    std::string text = base64::encode(R"({"alg":"HS256","typ":"JWT"})", base64::Alphabet::Url) + "." +
                       base64::encode(payload.dump(), base64::Alphabet::Url);
    unsigned char signature[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The signature covers the encoded header, the dot and the encoded payload, so `text` must be
    // complete by now. `length` comes back as 32, which encodes to 43 characters.
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), signature, &length) == nullptr) {
        return utils::Error("create token: signing failed");
    }
    text += "." + base64::encode(std::string_view(reinterpret_cast<const char*>(signature), length),
                                 base64::Alphabet::Url);
    return text;
}

utils::Result<Claims> Jwt::decode(std::string_view secret, std::string_view token) {
    std::vector<std::string_view> parts;
    std::string_view rest = token;
    while (true) {
        auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // An empty part still counts: "a.b" is refused here, while a token that ends in its second dot
    // gets past this and fails as an empty signature.
    if (parts.size() != 3) return utils::Error("malformed token: expected three parts");
    // Strict unpadded base64url everywhere: the library below is more lenient.
    for (auto part : parts) {
        if (!base64::decode(part, base64::Alphabet::Url)) {
            return utils::Error("malformed token: a part is not unpadded base64url");
        }
    }
    if (parts[2].empty()) return utils::Error("invalid signature");
    auto header = parse_part(parts[0]);
    if (!header) return utils::Error("malformed token header");
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string()) return utils::Error("malformed token header: no alg");
    // The algorithm is fixed: the header may not choose another one.
    if (alg->get<std::string>() != "HS256") return utils::Error("wrong algorithm");

    jwt_t* raw = nullptr;
    // The library takes a C string, so the view is copied to end it with a null character. The
    // alphabet check above has ruled out one inside, which would cut the text short.
    std::string text(token);
    int rc = jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size()));
    // Takes ownership before the result is tested, so the early return frees the object too.
    JwtHandle verified(raw);
    if (rc != 0 || !verified || jwt_get_alg(verified.get()) != JWT_ALG_HS256) {
        return utils::Error("invalid signature");
    }

    // Read only after the signature holds, so the claims below are the ones signed with this
    // secret. `iat` and `jti` are not looked at here.
    auto payload = parse_part(parts[1]);
    if (!payload) return utils::Error("malformed token payload");
    Claims claims;
    auto user_id = payload->find("user_id");
    if (user_id == payload->end()) return utils::Error("malformed payload: missing `user_id`");
    // The JSON type decides, not the value: 7 is accepted, 7.0 and "7" are refused.
    if (!user_id->is_number_integer()) return utils::Error("malformed payload: `user_id`");
    claims.user_id = user_id->get<std::int64_t>();
    if (auto roles = payload->find("roles"); roles != payload->end() && !roles->is_null()) {
        if (!roles->is_array()) return utils::Error("malformed payload: `roles`");
        std::vector<std::string> list;
        for (const auto& role : *roles) {
            if (!role.is_string()) return utils::Error("malformed payload: `roles`");
            list.push_back(role.get<std::string>());
        }
        claims.roles = std::move(list);
    }
    auto plf = optional_text(*payload, "plf");
    if (!plf) return std::move(plf).error();
    claims.plf = std::move(*plf);
    auto plf_id = optional_text(*payload, "plf_id");
    if (!plf_id) return std::move(plf_id).error();
    claims.plf_id = std::move(*plf_id);

    auto exp = payload->find("exp");
    if (exp == payload->end() || !exp->is_number()) return utils::Error("malformed payload: missing `exp`");
    // Valid strictly before `exp`: with 1000 the token passes at 999 and is expired at 1000.
    // Comparing as double lets `exp` carry a fraction.
    if (!(static_cast<double>(now_seconds()) < exp->get<double>())) return utils::Error("expired token");
    return claims;
}

}  // namespace tesvani::server::auth::jwt
