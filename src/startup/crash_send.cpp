/*
 * Turns the crash files a dying process left in a queue folder into JSON events and posts them
 * with libcurl. One pass of `flush` lists the folder, removes partial, outdated and surplus files,
 * then takes the rest oldest first: `read_report` parses the file, `event_json` builds the event
 * with secrets and paths filtered, `post` sends it. A report is deleted after a 2xx answer, while
 * a refused one stays for a later pass and a failed transfer ends the pass. The caller supplies
 * the secrets, which `known_secrets` can collect, and bounds the blocking time with a deadline and
 * a stop token.
 */
#include "startup/crash_send.h"

#include "startup/crash_report.h"
#include "startup/crash_scrub.h"
#include "startup/crash_signal.h"
#include "utils/env.h"
#include "utils/log.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <t1ha/t1ha.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

namespace tesvani::startup::crash_send {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "tesvani_lib::startup::crash_report";
constexpr std::string_view REPORT_SUFFIX = ".crash";
constexpr std::string_view PARTIAL_SUFFIX = ".part";

// These are the Linux numbers of the five signals that crash_signal handles. Another number is
// still reported, so 15 gives "signal 15", and a report whose signal line was torn gives "signal
// 0".
std::string signal_name(int signal) {
    switch (signal) {
        case 4: return "SIGILL";
        case 6: return "SIGABRT";
        case 7: return "SIGBUS";
        case 8: return "SIGFPE";
        case 11: return "SIGSEGV";
        default: return fmt::format("signal {}", signal);
    }
}

// The text without the secrets, then without the paths of the user's files and folders.
std::string scrubbed(std::string text, const std::vector<std::string>& secrets) {
    // Secrets go before the paths, so that a secret containing a slash is still found whole. An
    // empty secret has to be skipped, because `find` would match it at each position.
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), "[Filtered]");
            // The search resumes behind the marker, so a secret that is itself part of
            // "[Filtered]" cannot match its own replacement forever. With the secret "abc", "x abc
            // y" becomes "x [Filtered] y" and the search goes on at 12.
            at += std::strlen("[Filtered]");
        }
    }
    return crash_scrub::without_paths(text);
}

std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

std::string dump(const nlohmann::ordered_json& value) {
    // Report text can be cut in the middle of a UTF-8 character, and the default handler would
    // throw on that, so bad bytes are replaced instead. The indent of -1 keeps the output on one
    // line, which the line-based envelope relies on.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Seconds since the epoch as UTC text: 0 gives "1970-01-01T00:00:00Z".
std::string utc_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// libcurl prints the answer's body to stdout unless it has a write function. Returning less than
// the full size would abort the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A non-zero return makes libcurl abort, so a stop request surfaces in `post` as a transfer error
// and `flush` keeps the report.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// One POST; the HTTP status, or the transfer's failure.
utils::Result<long> post(const crash_report::Dsn& dsn, const std::string& body, Clock::duration limit,
                         std::stop_token stop) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return utils::Error("could not build the HTTP client");
    const std::string url = crash_report::ingest_url(dsn);
    const std::string auth = "X-Sentry-Auth: " + crash_report::auth_header(dsn);
    curl_slist* raw = nullptr;
    // An empty "Expect:" removes the header libcurl may add by itself, which would make it wait
    // for a "100 Continue" before sending the body. The list copies each string, so the
    // temporaries may go.
    for (const std::string& header : {std::string("Content-Type: application/x-sentry-envelope"), auth,
                                      std::string("Expect:")}) {
        raw = curl_slist_append(raw, header.c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);
    // Zero would mean "no limit" to CURLOPT_TIMEOUT_MS. With 400 microseconds left the cast gives
    // 0, which is raised to 1.
    const long ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    char message[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Both the request and a redirect are confined to the scheme of the DSN, so an https DSN
    // cannot end in a plain http transfer.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, dsn.scheme.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, dsn.scheme.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps only the pointer, so `body` must stay unchanged until the transfer is over.
    // The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    // Timeouts must not be made with signals, which are unsuitable in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    // The progress callback runs only while NOPROGRESS is 0; without this line a stop request
    // would go unnoticed until the transfer ended.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // libcurl does not fill the error buffer for each failure, so an empty one falls back to
        // the general text of the code.
        return utils::Error(fmt::format("send crash report to {}: {}", url,
                                        message[0] != '\0' ? message : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

struct Queued {
    fs::path file;
    fs::file_time_type written;
};

// Lists finished and partial reports alike, because `flush` also has to clear away the partial
// ones; files with other endings are left alone. Sorting by write time is what lets `flush` drop
// the oldest from the front.
std::vector<Queued> queued(const fs::path& queue) {
    std::vector<Queued> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(queue, ec)) {
        const auto name = entry.path().filename().string();
        const bool report = name.ends_with(REPORT_SUFFIX);
        if (!report && !name.ends_with(PARTIAL_SUFFIX)) continue;
        out.push_back({entry.path(), entry.last_write_time(ec)});
    }
    std::sort(out.begin(), out.end(), [](const Queued& a, const Queued& b) { return a.written < b.written; });
    return out;
}

}  // namespace

utils::Result<Report> read_report(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return utils::Error(fmt::format("open {}", file.string()));
    std::string line;
    // The first line must equal the magic text exactly, so a change of format needs a new magic in
    // crash_signal.h, which the writer shares.
    if (!std::getline(in, line) || line != crash_signal::REPORT_MAGIC) {
        return utils::Error(fmt::format("{} is no crash report", file.string()));
    }
    Report report;
    while (std::getline(in, line)) {
        // Only the first blank separates key and value, so values may contain blanks. A line
        // without one is all key with an empty value, which makes the number parsers throw and
        // leaves the default in place. Unknown keys are ignored; "frame" and "crumb" add up, while
        // for the other keys the last line wins.
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        try {
            if (key == "signal") report.signal = std::stoi(value);
            else if (key == "time") report.time = std::stoll(value);
            else if (key == "release") report.release = value;
            else if (key == "user") report.user = value;
            else if (key == "error") report.error = value;
            else if (key == "exe") report.exe = value;
            else if (key == "base") report.base = std::stoull(value, nullptr, 16);
            else if (key == "frame") report.frames.push_back(std::stoull(value, nullptr, 16));
            else if (key == "crumb") report.crumbs.push_back(value);
        } catch (const std::exception&) {
            // A torn field is left out; the rest of the report still tells what happened.
        }
    }
    return report;
}

std::string event_json(const Report& report, const std::string& event_id, const std::vector<std::string>& secrets) {
    nlohmann::ordered_json event;
    event["event_id"] = event_id;
    event["timestamp"] = utc_text(report.time);
    event["platform"] = "native";
    event["level"] = "fatal";
    event["logger"] = "tesvani";
    event["release"] = scrubbed(report.release, secrets);
    if (!report.user.empty()) event["user"] = {{"username", scrubbed(report.user, secrets)}};

    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    // The service wants the outermost caller first.
    for (auto it = report.frames.rbegin(); it != report.frames.rend(); ++it) {
        frames.push_back({{"instruction_addr", hex(*it)}});
    }
    nlohmann::ordered_json exception;
    // A non-empty error text marks an uncaught exception, although the signal is then SIGABRT. The
    // same test picks type, value and mechanism, so the three must stay in step; the signal itself
    // is still given under "meta".
    exception["type"] = report.error.empty() ? signal_name(report.signal) : "uncaught exception";
    exception["value"] = report.error.empty() ? std::string(strsignal(report.signal)) : scrubbed(report.error, secrets);
    exception["mechanism"] = {{"type", report.error.empty() ? "signalhandler" : "terminate"},
                              {"handled", false},
                              {"meta", {{"signal", {{"number", report.signal}, {"name", signal_name(report.signal)}}}}}};
    exception["stacktrace"] = {{"frames", std::move(frames)}};
    event["exception"] = {{"values", nlohmann::ordered_json::array({std::move(exception)})}};

    nlohmann::ordered_json crumbs = nlohmann::ordered_json::array();
    // Splits "<seconds> <level> <target> <message>". `getline` takes the rest of the line with its
    // separating blank, so exactly one blank is removed and further indentation survives. When the
    // seconds do not parse, the stream fails and the crumb goes out with time 0 and empty texts.
    for (const auto& crumb : report.crumbs) {
        std::istringstream in(crumb);
        std::int64_t seconds = 0;
        std::string level, target;
        in >> seconds >> level >> target;
        std::string message;
        std::getline(in, message);
        if (!message.empty() && message.front() == ' ') message.erase(0, 1);
        crumbs.push_back({{"timestamp", utc_text(seconds)},
                          {"level", level},
                          {"category", target},
                          {"message", scrubbed(message, secrets)}});
    }
    event["breadcrumbs"] = {{"values", std::move(crumbs)}};
    // Frames are run-time addresses, so the load address goes along to place them in the
    // executable: frame 0x5010 with base 0x4000 lies at offset 0x1010. Only the file name is sent,
    // not its folder.
    event["debug_meta"] = {
        {"images", nlohmann::ordered_json::array(
                       {{{"type", "elf"}, {"code_file", scrubbed(fs::path(report.exe).filename().string(), secrets)}, {"image_addr", hex(report.base)}}})}};
    return dump(event);
}

// Unset or empty variables and a missing or empty "token_secret" file add nothing, so the list may
// be empty.
std::vector<std::string> known_secrets(const fs::path& data_dir) {
    std::vector<std::string> out;
    for (const char* name : {"TESVANI_LOGIN_PASSWORD", "TESVANI_TOKEN_SECRET", "SECRET_KEY"}) {
        if (auto value = utils::env::get(name); value && !value->empty()) out.push_back(*value);
    }
    std::ifstream in(data_dir / "token_secret", std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!stored.empty()) out.push_back(stored);
    return out;
}

Outcome flush(const crash_report::Dsn& dsn, const fs::path& queue, const Limits& limits,
              const std::vector<std::string>& secrets, Clock::time_point deadline, std::stop_token stop) {
    Outcome outcome;
    auto files = queued(queue);
    // Taken from the file system's own clock, because write times cannot be compared with the
    // steady or system clock.
    const auto now = fs::file_time_type::clock::now();
    std::vector<fs::path> reports;
    for (const auto& q : files) {
        std::error_code ec;
        const bool partial = q.file.filename().string().ends_with(PARTIAL_SUFFIX);
        // A partial file is a dying process's report that it could not finish.
        if (partial || now - q.written > limits.max_age) {
            fs::remove(q.file, ec);
            ++outcome.dropped;
            continue;
        }
        reports.push_back(q.file);
    }
    // The front holds the oldest report, so with 33 reports and a limit of 30 the three oldest go.
    while (reports.size() > limits.max_reports) {
        std::error_code ec;
        fs::remove(reports.front(), ec);
        reports.erase(reports.begin());
        ++outcome.dropped;
    }
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // Measured anew for each report and handed to `post` as its limit, so that one slow
        // transfer cannot run past the deadline. If time is up at index 2 of 5, the remaining 3
        // count as kept.
        const auto left = deadline - Clock::now();
        if (stop.stop_requested() || left <= Clock::duration::zero()) {
            outcome.kept += reports.size() - i;
            break;
        }
        const auto& file = reports[i];
        auto report = read_report(file);
        // A file that cannot be read as a report would fail the same way on each pass, so it is
        // removed rather than kept.
        if (!report) {
            std::error_code ec;
            fs::remove(file, ec);
            ++outcome.dropped;
            continue;
        }
        // The same report keeps its id however often it is tried.
        const std::string name = file.filename().string();
        // Two 64-bit hashes of the file name, the second seeded with the first, give 32 hex
        // digits. If an answer is lost after the service took the event, the retry carries the
        // same id.
        const auto high = t1ha::t1ha0(name.data(), name.size(), 0x63726173ull);
        const auto low = t1ha::t1ha0(name.data(), name.size(), high);
        const std::string event_id = fmt::format("{:016x}{:016x}", high, low);
        const std::string event = event_json(*report, event_id, secrets);
        nlohmann::ordered_json head;
        head["event_id"] = event_id;
        head["dsn"] = crash_report::dsn_text(dsn);
        head["sent_at"] = utc_text(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
        nlohmann::ordered_json item;
        item["type"] = "event";
        // The length counts bytes of the text that follows, so `event` must go into the body
        // exactly as measured here.
        item["length"] = event.size();
        // An envelope is made of lines: its header, the item's header, then the payload.
        const std::string body = dump(head) + "\n" + dump(item) + "\n" + event + "\n";
        auto status = post(dsn, body, left, stop);
        if (status && *status >= 200 && *status < 300) {
            std::error_code ec;
            fs::remove(file, ec);
            ++outcome.sent;
            continue;
        }
        if (!status) {
            // The service cannot be reached: the others would only wait out the same failure.
            outcome.kept += reports.size() - i;
            utils::log::warn(LOG_TARGET, "crash reports kept for later: {}", status.error().describe());
            break;
        }
        // An answer such as 500 concerns this report alone, so the loop goes on to the next one.
        // The file stays until a later pass delivers it or the limits remove it.
        ++outcome.kept;
        utils::log::warn(LOG_TARGET, "crash report kept for later: the service answered {}", *status);
    }
    return outcome;
}

}  // namespace tesvani::startup::crash_send
