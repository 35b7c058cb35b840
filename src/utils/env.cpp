/*
 * Keeps a copy of the process environment in a map and serves reads and writes from it under one
 * shared mutex. The copy is taken at the first call, so later changes made directly to the C
 * environment are not seen. Writes go to the C environment as well until seal() is called; after
 * that the two may differ, and lines() gives the map's view for a child process.
 */
#include "utils/env.h"
#include "utils/env_switch.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace tesvani::utils::env {
namespace {

class Environment {
public:
    Environment() {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view line(*entry);
            // Cuts at the first '=', so "A=b=c" gives A the value "b=c"; emplace below keeps the
            // first of repeated names.
            auto eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            values_.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        }
    }

    std::optional<std::string> get(std::string_view name) {
        std::shared_lock lock(mutex_);
        auto it = values_.find(std::string(name));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

    void set(std::string_view name, std::string_view value) {
        std::unique_lock lock(mutex_);
        values_[std::string(name)] = std::string(value);
        // Written under the same lock as the map, so both take changes in the same order; setenv
        // copies its arguments, so temporaries will do.
        if (!sealed_) ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
    }

    void remove(std::string_view name) {
        std::unique_lock lock(mutex_);
        values_.erase(std::string(name));
        if (!sealed_) ::unsetenv(std::string(name).c_str());
    }

    bool set_if_absent(std::string_view name, std::string_view value) {
        std::unique_lock lock(mutex_);
        // Test and insertion share one lock, so of several threads setting the same absent name
        // just one gets true.
        auto [it, inserted] = values_.try_emplace(std::string(name), std::string(value));
        if (inserted && !sealed_) ::setenv(it->first.c_str(), it->second.c_str(), 1);
        return inserted;
    }

    std::map<std::string, std::string> snapshot() {
        std::shared_lock lock(mutex_);
        return values_;
    }

    void seal() {
        std::unique_lock lock(mutex_);
        sealed_ = true;
    }

    bool sealed() {
        std::shared_lock lock(mutex_);
        return sealed_;
    }

    // The seam for tests: writes reach the C environment again.
    void unseal() {
        std::unique_lock lock(mutex_);
        // Changes made while sealed are not carried over to the C environment.
        sealed_ = false;
    }

private:
    // guards values_, sealed_ and every write to the C environment
    std::shared_mutex mutex_;
    std::map<std::string, std::string> values_;
    bool sealed_ = false;
};

Environment& ENVIRONMENT() {
    // A function-local static is built once, even when several threads make the first call.
    static Environment instance;
    return instance;
}

}  // namespace

std::optional<std::string> get(std::string_view name) { return ENVIRONMENT().get(name); }

std::string get_or(std::string_view name, std::string_view fallback) {
    auto value = ENVIRONMENT().get(name);
    return value ? *value : std::string(fallback);
}

void set(std::string_view name, std::string_view value) { ENVIRONMENT().set(name, value); }
void remove(std::string_view name) { ENVIRONMENT().remove(name); }
bool set_if_absent(std::string_view name, std::string_view value) {
    return ENVIRONMENT().set_if_absent(name, value);
}
std::map<std::string, std::string> snapshot() { return ENVIRONMENT().snapshot(); }
void seal() { ENVIRONMENT().seal(); }
bool sealed() { return ENVIRONMENT().sealed(); }

std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& [name, value] : snapshot()) out.push_back(name + "=" + value);
    return out;
}

void reset_seal_for_tests() { ENVIRONMENT().unseal(); }

bool is_on(std::string_view name, bool unset) {
    auto value = ENVIRONMENT().get(name);
    if (!value) return unset;
    std::string text;
    for (char c : *value) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !(text.empty() || text == "0" || text == "no" || text == "false");
}

std::int32_t integer(std::string_view name) {
    auto value = ENVIRONMENT().get(name);
    if (!value) return 0;
    std::int32_t out = 0;
    const char* end = value->data() + value->size();
    auto [ptr, ec] = std::from_chars(value->data(), end, out);
    // The whole text must be the number: "12" gives 12, while "12ab", "+12" and the out-of-range
    // "2147483648" give 0.
    return ec == std::errc() && ptr == end ? out : 0;
}

}  // namespace tesvani::utils::env
