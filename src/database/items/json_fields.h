#pragma once

#include "database/entity/types.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reading records from JSON request bodies: required keys must be present with the right type,
// optional keys may be missing or null (both absent), unknown keys are ignored.
namespace tesvani::database::items::json_fields {

//! Reads the fields of one JSON object; the first failure is kept and reported by `finish`.
class Reader {
public:
    //! `body` must stay alive while the reader is used.
    explicit Reader(const nlohmann::json& body);

    void required(std::string_view key, std::string& out);
    void required(std::string_view key, std::int32_t& out);
    //! Any JSON value, null included; only a missing key fails.
    void required(std::string_view key, entity::Json& out);

    void optional(std::string_view key, std::optional<std::string>& out);
    void optional(std::string_view key, std::optional<std::int32_t>& out);
    void optional(std::string_view key, std::optional<bool>& out);
    //! Any JSON value but null.
    void optional(std::string_view key, std::optional<entity::Json>& out);

    //! Success, or the first failure met ("missing field `name`", "invalid type ...").
    utils::Result<void> finish() &&;

private:
    // The key's value when it should be read; null when missing or already failed.
    const nlohmann::json* find(std::string_view key, bool required);
    void fail(std::string message);

    const nlohmann::json& body_;
    std::optional<std::string> failure_;
};

}  // namespace tesvani::database::items::json_fields
