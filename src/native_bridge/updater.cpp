/*
 * Finds a newer release and swaps it in for the program file. The feed's document is fetched into
 * memory, parsed and its version compared with the running one; check stops there, while
 * download_and_install goes on to stream the package into a new file beside the program, verify it
 * and rename it over the old one. It all runs on the calling thread, with libcurl calling back
 * into collect and on_progress through one Transfer. A failure before the rename leaves the
 * program as it was. Installing does not restart: the restart mark and restart are separate steps
 * for the caller.
 */
#include "native_bridge/updater.h"

#include "utils/base64.h"
#include "utils/log.h"
#include "utils/loopback.h"
#include "utils/semver.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <utility>

namespace tesvani::native_bridge::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "tesvani_lib::native_bridge::updater";
// 1 MiB, the most a release document may take in memory; collect aborts the transfer beyond it.
constexpr std::size_t MAX_DOCUMENT = 1 << 20;
// 1 GiB. It also bounds memory, since read_descriptor later loads the whole package for the
// signature check.
constexpr std::uint64_t MAX_PACKAGE = std::uint64_t(1) << 30;
// Both decoded blobs begin with a two-byte algorithm tag and this id, so a key is 2 + 8 + 32 = 42
// bytes and a signature 2 + 8 + 64 = 74.
constexpr std::size_t KEY_ID_BYTES = 8;
constexpr std::size_t PUBLIC_KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

std::atomic<bool> RESTART{false};

struct Entry {
    std::string url;
    std::string signature;
};

// `entry` stays empty when the document has no usable url for the platform. That is no parse
// error, so check can still report such a release, while download_and_install refuses it.
struct Release {
    Update update;
    std::optional<Entry> entry;
};

// The release document: {"version", "notes", "pub_date", "platforms": {KEY: {"url",
// "signature"}}}; a "v" before the version is allowed.
utils::Result<Release> parse_release(std::string_view text, const Source& source) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so ends in the same error as a missing version.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
        return utils::Error("the release document is not readable: no version");
    }
    Release release;
    std::string version = doc["version"];
    if (version.starts_with('v')) version.erase(0, 1);
    release.update.version = version;
    release.update.current_version = source.current_version;
    if (doc.contains("notes") && doc["notes"].is_string()) release.update.body = doc["notes"];
    if (doc.contains("pub_date") && doc["pub_date"].is_string()) release.update.date = doc["pub_date"];
    if (doc.contains("platforms") && doc["platforms"].is_object() && doc["platforms"].contains(source.platform)) {
        const auto& found = doc["platforms"][source.platform];
        if (found.is_object() && found.contains("url") && found["url"].is_string()) {
            Entry entry{found["url"], ""};
            // A missing signature is kept as an empty string here and refused later by verify.
            if (found.contains("signature") && found["signature"].is_string()) entry.signature = found["signature"];
            release.entry = std::move(entry);
        }
    }
    return release;
}

// Strictly greater, so the running version is not offered again. A version that cannot be parsed
// is an error rather than "not newer", which keeps a broken feed from looking like an up-to-date
// program.
utils::Result<bool> is_newer(const std::string& version, const std::string& current) {
    auto offered = utils::semver::Version::parse(version);
    if (!offered) return std::move(offered).error().context("read the offered version");
    auto running = utils::semver::Version::parse(current);
    if (!running) return std::move(running).error().context("read the running version");
    return *offered > *running;
}

// State of one download in one of two modes: with `fd` below 0 the bytes gather in `body` up to
// `limit`; with a descriptor they go to the file, `limit` is ignored and MAX_PACKAGE applies. The
// descriptor and `progress` are borrowed and must outlive the transfer.
struct Transfer {
    std::string body;
    std::size_t limit = 0;
    int fd = -1;
    std::uint64_t written = 0;
    const Progress* progress = nullptr;
    // Tells a failed disk write from a network error, as libcurl reports only that the callback
    // refused the data.
    bool failed_write = false;
};

// libcurl's write callback: returning anything but the full byte count aborts the transfer. Both
// size checks come before the bytes are stored, so neither limit is ever passed, not even by one
// block.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.fd < 0) {
        if (t.body.size() + n > t.limit) return 0;
        t.body.append(data, n);
        return n;
    }
    if (t.written + n > MAX_PACKAGE) return 0;
    std::size_t done = 0;
    // A write may take only part of the block: if 10000 of 16384 bytes go out, the next round
    // starts at data + 10000 with 6384 left. An interrupted call is simply repeated.
    while (done < n) {
        const ssize_t w = ::write(t.fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t.failed_write = true;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    t.written += n;
    return n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    // The second test covers an empty std::function, the default argument of download_and_install,
    // whose call would throw. Rounds before the first byte are not reported.
    if (t.progress != nullptr && *t.progress && now > 0) {
        (*t.progress)(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0)));
    }
    // Zero lets the transfer go on; libcurl would abort on another value, so a progress callback
    // has no way to cancel through its result.
    return 0;
}

// One GET into `transfer`; fails on a transport error or a status other than 2xx.
utils::Result<void> get(const std::string& url, Transfer& transfer, long total_ms) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return utils::Error("could not build the HTTP client");
    const std::string protocols = utils::loopback::allowed_protocols(url);
    char message[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    // A redirect may only lead to https.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Makes a status of 400 or above fail the transfer, so that an error page is not taken for a
    // release document or a package.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // Bounds the whole transfer, not a single wait: 30 seconds for a document, 30 * 60 * 1000 ms
    // or half an hour for a package.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // libcurl calls the progress function only when this option is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        if (transfer.failed_write) return utils::Error(fmt::format("write the download: {}", std::strerror(errno)));
        // The buffer may stay empty even on failure; then the general text for the code is used.
        return utils::Error(fmt::format("download {}: {}", url, message[0] != '\0' ? message : curl_easy_strerror(rc)));
    }
    return utils::ok();
}

// The first endpoint that both answers and parses wins, even if a later one lists a higher
// version. When all fail, the caller gets the error of the last one tried.
utils::Result<Release> fetch_release(const Source& source) {
    if (source.endpoints.empty()) return utils::Error("no update feed is configured");
    utils::Error last("no update feed is configured");
    for (const auto& endpoint : source.endpoints) {
        // A fresh Transfer for each endpoint, so part of a body from a failed attempt cannot end
        // up in front of the next document.
        Transfer transfer;
        transfer.limit = MAX_DOCUMENT;
        auto got = get(endpoint, transfer, 30000);
        if (!got) {
            last = std::move(got).error();
            continue;
        }
        auto release = parse_release(transfer.body, source);
        if (!release) {
            last = std::move(release).error();
            continue;
        }
        return release;
    }
    return last;
}

// The lines of a base64-encoded two- or four-line file.
utils::Result<std::vector<std::string>> lines_of(std::string_view base64, const char* what) {
    auto decoded = utils::base64_decode_buff(base64);
    if (!decoded) return utils::Error(fmt::format("the {} is not base64", what));
    std::istringstream in(std::string(decoded->begin(), decoded->end()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Files with CRLF line ends would otherwise keep a "\r" that spoils the base64 of the key
        // and signature lines. How many lines are needed is left to the caller.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

// Only pointers arrive for the key and the signature: the caller must have checked that they hold
// 32 and 64 bytes.
bool ed25519_verify(const std::uint8_t* key, const std::uint8_t* signature, const std::uint8_t* data,
                    std::size_t size) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, PUBLIC_KEY_BYTES), &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing and takes the message in a single
    // call, not in pieces.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // OpenSSL gives 0 for a mismatch and may give a negative value for other errors, so only
    // exactly 1 counts as verified.
    return EVP_DigestVerify(ctx.get(), signature, SIGNATURE_BYTES, data, size) == 1;
}

std::string_view without_v(std::string_view version) {
    if (version.starts_with('v')) version.remove_prefix(1);
    return version;
}

// The "version:" field of a trusted comment ("timestamp:...\tfile:...\tversion:1.2.0"; fields
// apart by tabs or blanks), without a leading "v".
std::optional<std::string> signed_version(std::string_view comment) {
    // "timestamp:1\tversion:v1.2.0" yields "1.2.0". The first filled field wins, a bare "version:"
    // is passed over, and doubled blanks just make empty fields that match nothing.
    constexpr std::string_view FIELD = "version:";
    std::size_t at = 0;
    while (at < comment.size()) {
        const auto end = comment.find_first_of(" \t", at);
        const auto field = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (field.starts_with(FIELD) && field.size() > FIELD.size()) {
            return std::string(without_v(field.substr(FIELD.size())));
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

// The whole file behind `fd`, read through the descriptor: what was written, whatever the name
// now points at.
utils::Result<std::string> read_descriptor(int fd) {
    std::string out;
    char buffer[1 << 16];
    // pread takes its own offset, so reading starts at the first byte although the writes left the
    // descriptor's position at the end.
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return utils::Error(fmt::format("read the download: {}", std::strerror(errno)));
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Inode numbers repeat between file systems, so the device must match as well.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A name beside the program that nobody can guess, created new: an existing entry (a link another
// user planted) fails the open instead of being followed or truncated.
utils::Result<std::pair<fs::path, int>> create_download(const fs::path& program) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        // For a program "app" the name is ".app.update-" and 16 hexadecimal digits, padded with
        // zeros.
        const fs::path name =
            program.parent_path() / fmt::format(".{}.update-{:016x}", program.filename().string(), random());
        // Opened for reading too, because the same descriptor serves the later check. Until the
        // mode is widened after that check, only the owner has access. The caller takes over the
        // descriptor and must close it.
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd >= 0) return std::pair{name, fd};
        // Only a taken name is worth another try; a missing folder or a full disk would fail the
        // same way each time.
        if (errno != EEXIST) return utils::Error(fmt::format("create {}: {}", name.string(), std::strerror(errno)));
    }
    return utils::Error(fmt::format("create a download beside {}: every name tried was taken", program.string()));
}

}  // namespace

// Goes from form to proof: the shape of key and signature, the key id, the signature over the
// data, the signature over the comment, and last the version the comment names. Success is
// returned only at the end, so a new check must fail by returning an error before it.
utils::Result<void> verify(std::string_view data, std::string_view signature, std::string_view pubkey,
                           std::string_view version) {
    auto key_lines = lines_of(pubkey, "public key");
    if (!key_lines) return std::move(key_lines).error();
    if (key_lines->size() < 2) return utils::Error("the public key is not a key file");
    auto key = utils::base64_decode_buff((*key_lines)[1]);
    if (!key || key->size() != 2 + KEY_ID_BYTES + PUBLIC_KEY_BYTES || (*key)[0] != 'E' || (*key)[1] != 'd') {
        return utils::Error("the public key is not an Ed25519 key");
    }
    if (signature.empty()) return utils::Error("the update has no signature");
    auto sig_lines = lines_of(signature, "signature");
    if (!sig_lines) return std::move(sig_lines).error();
    if (sig_lines->size() < 4 || !(*sig_lines)[2].starts_with("trusted comment: ")) {
        return utils::Error("the signature is not a signature file");
    }
    auto sig = utils::base64_decode_buff((*sig_lines)[1]);
    // The tag's second letter picks the mode: "Ed" signs the file itself, "ED" its digest.
    if (!sig || sig->size() != 2 + KEY_ID_BYTES + SIGNATURE_BYTES || (*sig)[0] != 'E' ||
        ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
        return utils::Error("the signature is not an Ed25519 signature");
    }
    // Comparing ids only gives a clearer message for a mismatched key; the proof is the signature
    // check below.
    if (!std::equal(sig->begin() + 2, sig->begin() + 2 + KEY_ID_BYTES, key->begin() + 2)) {
        return utils::Error("the update was signed with another key");
    }
    const std::uint8_t* public_key = key->data() + 2 + KEY_ID_BYTES;
    const std::uint8_t* signed_bytes = sig->data() + 2 + KEY_ID_BYTES;
    bool good = false;
    if ((*sig)[1] == 'd') {
        good = ed25519_verify(public_key, signed_bytes, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    } else {
        // Signed over the BLAKE2b-512 digest of the file, for files too large to sign whole.
        std::uint8_t digest[64];
        unsigned int length = 0;
        good = EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) == 1 &&
               ed25519_verify(public_key, signed_bytes, digest, length);
    }
    if (!good) return utils::Error("the update's signature does not match its file");
    // The trusted comment is signed too, with the file's signature before it.
    auto global = utils::base64_decode_buff((*sig_lines)[3]);
    if (!global || global->size() != SIGNATURE_BYTES) return utils::Error("the signature's comment is not signed");
    // Built with an explicit length, since the raw signature may contain zero bytes. Having those
    // 64 bytes in front of the comment text ties the comment to this signature: one copied from
    // another release would not verify.
    std::string covered(reinterpret_cast<const char*>(signed_bytes), SIGNATURE_BYTES);
    covered += (*sig_lines)[2].substr(std::strlen("trusted comment: "));
    if (!ed25519_verify(public_key, global->data(), reinterpret_cast<const std::uint8_t*>(covered.data()),
                        covered.size())) {
        return utils::Error("the signature's trusted comment was changed");
    }
    // The feed's version is not signed: the signed comment must name it, or an older signed
    // program could be offered as a newer one.
    auto named = signed_version((*sig_lines)[2].substr(std::strlen("trusted comment: ")));
    if (!named) return utils::Error("the signature names no version");
    // Compared as text after dropping one leading "v": "v1.2.0" matches "1.2.0", but "1.2" does
    // not.
    if (*named != without_v(version)) {
        return utils::Error(fmt::format("the signature is of version {}, not of the offered {}", *named,
                                        without_v(version)));
    }
    return utils::ok();
}

// Three outcomes: an error when no document or version could be read, an empty optional when the
// release is the same or older, and otherwise the update. Nothing is downloaded beyond the
// document.
utils::Result<std::optional<Update>> check(const Source& source) {
    auto release = fetch_release(source);
    if (!release) return std::move(release).error();
    auto newer = is_newer(release->update.version, source.current_version);
    if (!newer) return std::move(newer).error();
    if (!*newer) return std::optional<Update>();
    return std::optional<Update>(release->update);
}

utils::Result<void> replaceable(const fs::path& program) {
    std::error_code ec;
    // Looks at the name without following it. Renaming over a link would replace the link and
    // leave the program it points to unchanged.
    const auto status = fs::symlink_status(program, ec);
    if (ec || !fs::is_regular_file(status)) {
        return utils::Error(fmt::format("cannot replace {}: it is not a plain program file (a link or a package's "
                                        "file); update it the way it was installed",
                                        program.string()));
    }
    const fs::path folder = program.parent_path();
    // Creating the download and renaming it need write and search rights on the folder. The
    // program's own write permission is asked for as well, so a file set read-only is refused.
    if (::access(folder.c_str(), W_OK | X_OK) != 0 || ::access(program.c_str(), W_OK) != 0) {
        return utils::Error(fmt::format("cannot replace {}: its folder is not writable by this user (installed by "
                                        "the system's package manager?); update it the way it was installed",
                                        program.string()));
    }
    return utils::ok();
}

// Refusals that need no network come first, so a missing key or a program that cannot be replaced
// costs no download. A release that is not newer is an error here, where check reports it as no
// update.
utils::Result<Update> download_and_install(const Source& source, const fs::path& program, const Progress& progress) {
    if (source.pubkey.empty()) return utils::Error("no public key is configured to check updates");
    if (auto can = replaceable(program); !can) return std::move(can).error();
    auto release = fetch_release(source);
    if (!release) return std::move(release).error();
    auto newer = is_newer(release->update.version, source.current_version);
    if (!newer) return std::move(newer).error();
    if (!*newer) return utils::Error(fmt::format("{} is the latest version", source.current_version));
    if (!release->entry) {
        return utils::Error(fmt::format("release {} has no package for platform {}", release->update.version,
                                        source.platform));
    }

    // Beside the program, so that the final rename stays on one file system.
    auto created = create_download(program);
    if (!created) return std::move(created).error().context("nothing was changed");
    const fs::path partial = created->first;
    const int fd = created->second;
    // Closes the descriptor on every return below. Holding it until then keeps the inode in use,
    // so its number cannot pass to another file and the same_file checks stay meaningful. Linux
    // refuses to execute a file that is open for writing, so the new program can only be started
    // after this function has returned.
    struct CloseAtEnd {
        int fd;
        ~CloseAtEnd() { ::close(fd); }
    } close_at_end{fd};
    struct stat own {};
    if (::fstat(fd, &own) != 0) {
        // Copied first, because unlink may overwrite errno.
        const std::string why = std::strerror(errno);
        ::unlink(partial.c_str());
        return utils::Error(fmt::format("read {}: {}", partial.string(), why));
    }
    // Only the file this call made is removed: a name that now points elsewhere is left alone.
    const auto discard = [&] {
        // lstat does not follow links, so a link put under this name is compared as itself and not
        // as its target.
        struct stat named {};
        if (::lstat(partial.c_str(), &named) == 0 && same_file(named, own)) ::unlink(partial.c_str());
    };
    Transfer transfer;
    // Setting the descriptor switches collect from memory to the file.
    transfer.fd = fd;
    transfer.progress = &progress;
    auto got = get(release->entry->url, transfer, 30 * 60 * 1000);
    if (!got) {
        discard();
        return std::move(got).error().context("nothing was changed");
    }
    // Brings the contents to storage before the rename; otherwise a crash soon afterwards could
    // leave the program's name on a file with missing data.
    if (::fsync(fd) != 0) {
        discard();
        return utils::Error(fmt::format("write {}: {}", partial.string(), std::strerror(errno)));
    }
    // Checked through the descriptor that wrote it, so what is checked is what was downloaded.
    auto bytes = read_descriptor(fd);
    if (!bytes) {
        discard();
        return std::move(bytes).error();
    }
    // The version passed on is the one from the feed, so that verify can hold it against the
    // signed comment.
    if (auto checked = verify(*bytes, release->entry->signature, source.pubkey, release->update.version); !checked) {
        discard();
        return std::move(checked).error().context("the update was not installed");
    }
    // Catches a package that is correctly signed but is, say, an archive. The literal is in two
    // parts because "\x7fE" would be read as one longer hexadecimal escape, E being a hex digit.
    if (bytes->size() < 4 || bytes->compare(0, 4, "\x7f" "ELF") != 0) {
        discard();
        return utils::Error("the update was not installed: its package is no program for this platform");
    }
    // Set explicitly, as the file was created for its owner alone, and before the rename, so that
    // the program's name does not lead to a file others cannot run.
    if (::fchmod(fd, 0755) != 0) {
        const std::string why = std::strerror(errno);
        discard();
        return utils::Error(fmt::format("replace {}: {}", program.string(), why));
    }
    // The name must still be the checked file, one plain file and nothing else, when it is renamed.
    struct stat named {};
    // A link count other than 1 means that the file has a second name, or none any more, and could
    // be reached by another path after installation.
    if (::lstat(partial.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || !same_file(named, own) ||
        named.st_nlink != 1) {
        discard();
        return utils::Error(fmt::format("the update was not installed: its download {} was replaced by another file",
                                        partial.string()));
    }
    // The rename swaps the name in one step, so at any moment it leads to either the old or the
    // new file. A process still running the old file keeps it until it ends.
    if (::rename(partial.c_str(), program.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        discard();
        return utils::Error(fmt::format("replace {}: {}", program.string(), why));
    }
    struct stat installed {};
    // The old file has already been replaced at this point, so there is nothing to undo and the
    // error can only report it.
    if (::lstat(program.c_str(), &installed) != 0 || !same_file(installed, own)) {
        return utils::Error(fmt::format("{} was replaced by another file while it was installed; check it before "
                                        "starting it",
                                        program.string()));
    }
    utils::log::info(LOG_TARGET, "installed version {} as {}", release->update.version, program.string());
    return release->update;
}

// Gives an empty path when the link cannot be read, so callers must test for that.
fs::path running_program() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // Once replaced, the running file is the old one, which the link names as deleted.
    std::string text = path.string();
    constexpr std::string_view deleted = " (deleted)";
    // "/opt/app (deleted)" becomes "/opt/app", the path where the replacement now lies, which is
    // the one a restart needs.
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return text;
}

void request_restart() { RESTART.store(true); }
// Reads and clears in one atomic step, so two threads asking at once cannot both take the same
// request.
bool take_restart() { return RESTART.exchange(false); }

// On success the process image is replaced, so nothing after the call runs and no destructor does
// either; anything that must be saved or closed has to be done before.
utils::Error restart(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `owned`, so it must be complete before this loop:
    // adding to it later could move them. execv needs the null pointer that follows as the end
    // mark.
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return utils::Error(fmt::format("start {}: {}", program.string(), std::strerror(errno)));
}

}  // namespace tesvani::native_bridge::updater
