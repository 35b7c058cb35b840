// The self-update against a feed on loopback, with a key pair made here: what is installed, and
// that nothing changes when the signature, the platform or the download is wrong.
#include "native_bridge/updater.h"

#include "support/feed_server.h"
#include "support/temp_dir.h"
#include "utils/base64.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace tesvani::native_bridge::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string b64(std::string_view bytes) {
    return utils::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// An Ed25519 key pair with the key files' forms: the public key setting and signatures.
class Signer {
public:
    explicit Signer(std::string key_id) : key_id_(std::move(key_id)), key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

    std::string pubkey() const {
        std::string raw(32, '\0');
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
        return b64("untrusted comment: test public key\n" + b64("Ed" + key_id_ + raw) + "\n");
    }

    //! The signature setting of `data` made for `version` (none: a comment without one);
    //! `prehashed` signs its BLAKE2b-512 digest.
    std::string signature(std::string_view data, bool prehashed = false,
                          std::optional<std::string> version = "1.2.0") const {
        std::string message(data);
        if (prehashed) {
            unsigned char digest[64];
            unsigned int length = 0;
            EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
            message.assign(reinterpret_cast<const char*>(digest), length);
        }
        const std::string sig = sign(message);
        std::string trusted = "timestamp:1700000000\tfile:tesvani";
        if (version) trusted += "\tversion:" + *version;
        return b64("untrusted comment: signature\n" + b64(std::string("E") + (prehashed ? "D" : "d") + key_id_ + sig) +
                   "\ntrusted comment: " + trusted + "\n" + b64(sign(sig + trusted)) + "\n");
    }

private:
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        std::string out(64, '\0');
        std::size_t size = out.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return out;
    }

    std::string key_id_;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

const std::string OLD_PROGRAM = "\x7f" "ELF the installed program";
const std::string NEW_PROGRAM = "\x7f" "ELF the program of 1.2.0, " + std::string(200000, 'x');

std::string release(const std::string& version, const std::string& platform, const std::string& url,
                    const std::optional<std::string>& signature) {
    json entry{{"url", url}};
    if (signature) entry["signature"] = *signature;
    return json{{"version", version}, {"notes", "Faster *grouping*"}, {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms", {{platform, entry}}}}
        .dump();
}

std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
}

TEST(Updater, InstallsOnlyASignedPackageForThisPlatform) {
    const Signer signer("\x01\x02\x03\x04\x05\x06\x07\x08");
    const Signer stranger("\x11\x12\x13\x14\x15\x16\x17\x18");
    const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string interrupted = "HTTP/1.1 200 OK\r\nContent-Length: 500000\r\nConnection: close\r\n\r\n" +
                                    NEW_PROGRAM.substr(0, 1000);
    struct Case {
        const char* name;
        std::string version;
        std::string platform;
        std::optional<std::string> signature;
        std::string package_reply;
        //! Empty: installed; else part of the failure's text.
        std::string failure;
    };
    const Case cases[] = {
        {"good", "1.2.0", "linux-x86_64", signer.signature(NEW_PROGRAM), test::FeedServer::ok(NEW_PROGRAM, "application/octet-stream"), ""},
        {"good, signed over the digest", "v1.2.0", "linux-x86_64", signer.signature(NEW_PROGRAM, true),
         test::FeedServer::ok(NEW_PROGRAM, "application/octet-stream"), ""},
        {"signature of other bytes", "1.2.0", "linux-x86_64", signer.signature(OLD_PROGRAM),
         test::FeedServer::ok(NEW_PROGRAM), "the update's signature does not match its file"},
        {"signed with another key", "1.2.0", "linux-x86_64", stranger.signature(NEW_PROGRAM),
         test::FeedServer::ok(NEW_PROGRAM), "the update was signed with another key"},
        {"no signature", "1.2.0", "linux-x86_64", std::nullopt, test::FeedServer::ok(NEW_PROGRAM),
         "the update has no signature"},
        {"other platform only", "1.2.0", "darwin-aarch64", signer.signature(NEW_PROGRAM),
         test::FeedServer::ok(NEW_PROGRAM), "release 1.2.0 has no package for platform linux-x86_64"},
        {"interrupted download", "1.2.0", "linux-x86_64", signer.signature(NEW_PROGRAM), interrupted,
         "nothing was changed"},
        {"missing package", "1.2.0", "linux-x86_64", signer.signature(NEW_PROGRAM), missing, "nothing was changed"},
        {"not newer", "1.1.16", "linux-x86_64", signer.signature(NEW_PROGRAM), test::FeedServer::ok(NEW_PROGRAM),
         "1.1.16 is the latest version"},
        // The feed's version is not signed; the signed comment is, and it must name the same one,
        // or an older signed program could be offered as newer.
        {"an older signed program offered as newer", "1.2.0", "linux-x86_64",
         signer.signature(NEW_PROGRAM, false, "1.1.0"), test::FeedServer::ok(NEW_PROGRAM),
         "the signature is of version 1.1.0, not of the offered 1.2.0"},
        {"a signature that names no version", "1.2.0", "linux-x86_64", signer.signature(NEW_PROGRAM, true, std::nullopt),
         test::FeedServer::ok(NEW_PROGRAM), "the signature names no version"},
        {"a version named with a v", "1.2.0", "linux-x86_64", signer.signature(NEW_PROGRAM, false, "v1.2.0"),
         test::FeedServer::ok(NEW_PROGRAM, "application/octet-stream"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        const fs::path program = folder / "tesvani";
        test::write_file(program, OLD_PROGRAM);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        // The package on a server of its own, which the feed's document names.
        test::FeedServer packages(c.package_reply);
        const std::string url = packages.base() + "/download/tesvani-1.2.0";
        test::FeedServer feed(std::map<std::string, std::string>{
            {"/application/release.json", test::FeedServer::ok(release(c.version, c.platform, url, c.signature))}});
        const Source source{{feed.base() + "/application/release.json"}, signer.pubkey(), "1.1.16"};

        auto found = check(source);
        ASSERT_TRUE(found) << found.error().describe();
        if (c.version == "1.1.16") {
            EXPECT_FALSE(*found);
        } else {
            ASSERT_TRUE(*found);
            EXPECT_TRUE((*found)->available);
            EXPECT_EQ((*found)->current_version, "1.1.16");
            EXPECT_EQ((*found)->version, "1.2.0");
            EXPECT_EQ((*found)->date, "2026-12-01T00:00:00Z");
            EXPECT_EQ((*found)->body, "Faster *grouping*");
        }

        std::uint64_t last_done = 0, last_total = 0;
        auto installed = download_and_install(source, program, [&](std::uint64_t done, std::uint64_t total) {
            EXPECT_GE(done, last_done);
            last_done = done;
            last_total = total;
        });
        if (c.failure.empty()) {
            ASSERT_TRUE(installed) << installed.error().describe();
            EXPECT_EQ(installed->version, "1.2.0");
            EXPECT_EQ(test::read_file(program), NEW_PROGRAM);
            EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
            EXPECT_EQ(last_done, NEW_PROGRAM.size());
            EXPECT_EQ(last_total, NEW_PROGRAM.size());
        } else {
            ASSERT_FALSE(installed);
            EXPECT_NE(installed.error().describe().find(c.failure), std::string::npos) << installed.error().describe();
            EXPECT_EQ(test::read_file(program), OLD_PROGRAM);
        }
        // No partial download is left beside the program.
        EXPECT_EQ(files_in(folder.path()), std::vector<std::string>{"tesvani"});
    }
}

// In a folder another user may write, the names beside the program are not this program's own:
// an entry planted at a name the download could take is never followed or truncated, and a
// download swapped for another file before the rename is not installed.
TEST(Updater, TheDownloadIsANewFileOfItsOwn) {
    const Signer signer("\x01\x02\x03\x04\x05\x06\x07\x08");
    test::FeedServer packages(test::FeedServer::ok(NEW_PROGRAM, "application/octet-stream"));
    const std::string url = packages.base() + "/download/tesvani-1.2.0";
    test::FeedServer feed(std::map<std::string, std::string>{
        {"/application/release.json", test::FeedServer::ok(release("1.2.0", "linux-x86_64", url, signer.signature(NEW_PROGRAM)))}});
    const Source source{{feed.base() + "/application/release.json"}, signer.pubkey(), "1.1.16"};

    test::TempDir outside;
    const fs::path victim = outside / "victim";
    test::write_file(victim, "someone else's file");
    {
        test::TempDir folder;
        const fs::path program = folder / "tesvani";
        test::write_file(program, OLD_PROGRAM);
        // Links at the names a download of this process would take if they could be foreseen.
        fs::create_symlink(victim, folder / fmt::format(".tesvani.update-{}", ::getpid()));
        fs::create_symlink(victim, folder / ".tesvani.update");
        auto installed = download_and_install(source, program);
        ASSERT_TRUE(installed) << installed.error().describe();
        EXPECT_EQ(test::read_file(victim), "someone else's file");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(program)));
        EXPECT_EQ(test::read_file(program), NEW_PROGRAM);
    }
    {
        test::TempDir folder;
        const fs::path program = folder / "tesvani";
        test::write_file(program, OLD_PROGRAM);
        // While it downloads, the file is moved away and another one put at its name.
        bool swapped = false;
        auto installed = download_and_install(source, program, [&](std::uint64_t, std::uint64_t) {
            if (swapped) return;
            for (const auto& name : files_in(folder.path())) {
                if (name == "tesvani") continue;
                fs::rename(folder / name, outside / "moved");
                test::write_file(folder / name, "\x7f" "ELF planted");
                swapped = true;
            }
        });
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().describe().find("was replaced by another file"), std::string::npos)
            << installed.error().describe();
        EXPECT_EQ(test::read_file(program), OLD_PROGRAM);
    }
}

// Only a plain program file is replaced in place; a link (as a package manager lays out) is
// refused before anything is downloaded.
TEST(Updater, ReplacesOnlyAPlainProgramFile) {
    test::TempDir folder;
    test::write_file(folder / "tesvani", OLD_PROGRAM);
    EXPECT_TRUE(replaceable(folder / "tesvani"));
    fs::create_symlink(folder / "tesvani", folder / "linked");
    auto linked = replaceable(folder / "linked");
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().message().find("update it the way it was installed"), std::string::npos);
    EXPECT_FALSE(replaceable(folder / "absent"));
    const Source source{{"http://127.0.0.1:1/application/release.json"}, "key", "1.1.16"};
    auto refused = download_and_install(source, folder / "linked");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("cannot replace"), std::string::npos);
}

// Plain http only to this machine: a feed elsewhere must be https.
TEST(Updater, PlainHttpOnlyToALoopbackFeed) {
    const Source source{{"http://updates.example.net/application/release.json"}, "key", "1.1.16"};
    auto refused = check(source);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().describe().find("updates.example.net"), std::string::npos);
}

// The restart replaces the process with the program named, with its arguments.
TEST(Updater, RestartStartsTheProgramInThisProcess) {
    test::TempDir folder;
    const fs::path script = folder / "tesvani";
    test::write_file(script, "#!/bin/sh\necho \"$1 $$\" > \"$(dirname \"$0\")/started\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)restart(script, {"again"});
        ::_exit(9);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::read_file(folder / "started"), fmt::format("again {}\n", child));
    EXPECT_FALSE(take_restart());
    request_restart();
    EXPECT_TRUE(take_restart());
    EXPECT_FALSE(take_restart());
}

}  // namespace
}  // namespace tesvani::native_bridge::updater
