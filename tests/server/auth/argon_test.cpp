/*
 * Checks password hashing with Argon2 and the derivation of the key it uses. A configured key of
 * any length is first brought to 32 characters, then serves as the salt, so the same password and
 * key give the same hash text. Verification needs only that text and the password, since the text
 * carries its own parameters. It answers false for a password that does not match and gives an
 * error for text it cannot parse.
 */
#include "server/auth/argon.h"

#include <argon2.h>
#include <gtest/gtest.h>

namespace tesvani::server::auth::argon {
namespace {

constexpr std::string_view KEY = "abcdefghijklmnopqrstuvwxyz012345";

TEST(ServerAuthArgon, KeyIsPaddedOrCutToThirtyTwo) {
    EXPECT_EQ(derive_key("abc"), "abc" + std::string(29, '0'));
    // 44 characters go in and the first 32 are kept, so the tail has no effect.
    EXPECT_EQ(derive_key(std::string(40, 'k') + "tail"), std::string(32, 'k'));
    EXPECT_EQ(derive_key(KEY), KEY);
    EXPECT_EQ(derive_key("abcdefgh12345678"), "abcdefgh12345678" + std::string(16, '0'));
}

TEST(ServerAuthArgon, HashIsStablePhcAndVerifies) {
    auto first = hash_password("hunter2", KEY);
    auto second = hash_password("hunter2", KEY);
    ASSERT_TRUE(first) << first.error().describe();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(KEY) + "$";
    EXPECT_EQ(first->substr(0, prefix.size()), prefix);
    // A 32-byte hash is 256 bits. At 6 bits per Base64 character without padding that takes 43
    // characters.
    EXPECT_EQ(first->size() - prefix.size(), 43u);

    EXPECT_TRUE(verify(*first, "hunter2").value_or(false));
    // The fallback is the opposite of the expected answer, so an error from verify fails the check
    // instead of passing as "no match".
    EXPECT_FALSE(verify(*first, "hunter3").value_or(true));
    EXPECT_FALSE(verify(*first, "").value_or(true));

    // A key outside the Base64 alphabet is no salt: a clear failure, not a crash.
    EXPECT_TRUE(hash_password("x", "not a base64 key! not a base64 k").has_error());
}

TEST(ServerAuthArgon, ConfiguredKeysWithPunctuationStillHash) {
    // These contain characters that the Base64 salt field cannot hold. The test asks that the
    // derived key be 32 bytes and usable, and leaves open what replaces them.
    for (std::string configured : {std::string("my-secret-key"), std::string("a+b/c=d-e"), std::string("x="),
                                   std::string(40, '-'), std::string("clé ünïcode")}) {
        SCOPED_TRACE(configured);
        auto key = derive_key(configured);
        EXPECT_EQ(key.size(), 32u);
        auto hash = hash_password("hunter2", key);
        ASSERT_TRUE(hash) << hash.error().describe();
        EXPECT_TRUE(verify(*hash, "hunter2").value_or(false));
        EXPECT_FALSE(verify(*hash, "hunter3").value_or(true));
    }
    // Keys already in the alphabet are kept as they are.
    EXPECT_EQ(derive_key("abc+/"), "abc+/" + std::string(27, '0'));
}

TEST(ServerAuthArgon, VerifyUsesTheTextsOwnParameters) {
    const char salt[] = "othersaltvalue16";
    char encoded[256];
    // Made by the library itself with another algorithm variant, costs, lane count and hash length
    // than hash_password uses. It verifies only if all of these are read from the text. The length
    // 16 leaves out the salt's closing zero byte.
    ASSERT_EQ(argon2i_hash_encoded(3, 1024, 2, "pw", 2, salt, 16, 24, encoded, sizeof encoded), ARGON2_OK);
    EXPECT_TRUE(verify(encoded, "pw").value_or(false));
    EXPECT_FALSE(verify(encoded, "px").value_or(true));

    std::string other_version(encoded);
    other_version.replace(other_version.find("v=19"), 4, "v=18");
    auto answer = verify(other_version, "pw");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);

    std::string unknown_algorithm(encoded);
    // Replaces the seven characters "argon2i" after the first dollar sign. An unknown algorithm or
    // version in otherwise well-formed text means "no match", not an error.
    unknown_algorithm.replace(1, 7, "scrypt7");
    EXPECT_FALSE(verify(unknown_algorithm, "pw").value_or(true));

    for (std::string broken : {"plain text", "$", "$argon2id$v=x$m=1$salt$hash", "$argon2id$v=19$m=1,t=1,p=1$s$AAAA"}) {
        SCOPED_TRACE(broken);
        auto failed = verify(broken, "pw");
        ASSERT_TRUE(failed.has_error());
        // rfind with start position 0 can match only at the beginning, so this tests for the
        // prefix.
        EXPECT_EQ(failed.error().message().rfind("密码hash解析失败: ", 0), 0u);
    }
}

}  // namespace
}  // namespace tesvani::server::auth::argon
