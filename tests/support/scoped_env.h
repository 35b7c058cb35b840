#pragma once

#include "utils/env.h"

#include <optional>
#include <string>
#include <string_view>

namespace tesvani::test {

//! Sets (or, with none, removes) an environment variable for one scope and restores it after.
class ScopedEnv {
public:
    ScopedEnv(std::string_view name, std::optional<std::string_view> value)
        : name_(name), old_(utils::env::get(name)) {
        if (value) {
            utils::env::set(name_, *value);
        } else {
            utils::env::remove(name_);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            utils::env::set(name_, *old_);
        } else {
            utils::env::remove(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tesvani::test
