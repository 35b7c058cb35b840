/*
 * Decides from the command line alone whether the program runs or only answers. No arguments give
 * none; anything else gives an exit code with text for standard output or standard error. Each
 * refusal carries the usage text, so a mistyped option also shows the valid ones. Nothing here
 * prints or exits: the caller does both with the returned answer.
 */
#include "entry/arguments.h"

#include <fmt/core.h>

#include <string_view>

namespace tesvani::entry::arguments {
namespace {

// Exit status of a command line the program does not take, as shells and getopt users have it.
constexpr int USAGE_ERROR = 2;

}  // namespace

std::string usage() {
    return "Usage: tesvani [--version | --help]\n"
           "\n"
           "Starts the photo library of the current folder (its data folder, cache and log beside it)\n"
           "and serves its interface on http://127.0.0.1:10240, in a window when there is a display.\n"
           "\n"
           "Options:\n"
           "  --version  print the version and end\n"
           "  --help     print this text and end\n"
           "\n"
           "Installation settings (environment variables, or lines of a .env file):\n"
           "  TESVANI_SERVER_PORT           port of the local server (default 10240)\n"
           "  TESVANI_DECODE_MEGAPIXELS     pictures declaring more million pixels are refused (default 200)\n"
           "  TESVANI_DECODE_MEMORY_MB      memory the pictures decoded at once share, in MiB\n"
           "  TESVANI_CRASH_REPORT_DSN      where crash reports go (none: nothing is written or sent)\n"
           "  TESVANI_CRASH_REPORT_RELEASE  release name of the crash reports (default tesvani@<version>)\n"
           "  TESVANI_LOGIN_USERNAME        login user; login is on when it and the password are set\n"
           "  TESVANI_LOGIN_PASSWORD        login password\n"
           "  TESVANI_TOKEN_SECRET          key that signs login tokens (default: made at the first start)\n"
           "  SECRET_KEY                    key of the password hashing\n";
}

std::optional<Answer> read(std::span<const char* const> args) {
    // The caller has already skipped the program name, so an empty span is a plain launch.
    if (args.empty()) return std::nullopt;
    const std::string_view first = args.front() == nullptr ? std::string_view() : args.front();
    // Answered only when the option stands alone: `--version --help` gets past both tests and the
    // loop, and ends in the last return with code 2.
    if (args.size() == 1 && first == "--version") return Answer{0, fmt::format("tesvani {}\n", TESVANI_VERSION), {}};
    if (args.size() == 1 && first == "--help") return Answer{0, usage(), {}};
    // Looks for the first argument that is not a known option, so `--version foo` is refused by
    // naming foo.
    for (const char* arg : args) {
        const std::string_view text = arg == nullptr ? std::string_view() : arg;
        if (text == "--version" || text == "--help") continue;
        return Answer{USAGE_ERROR, {}, fmt::format("tesvani: unknown argument '{}'\n\n{}", text, usage())};
    }
    // Known options, but more than one.
    return Answer{USAGE_ERROR, {}, fmt::format("tesvani: give one option at most\n\n{}", usage())};
}

}  // namespace tesvani::entry::arguments
