/*
 * Builds the fixed replies and the not-found error of the record routes, and turns a record sent
 * as a JSON array into an object before `from_json` reads it.
 */
#include "server/route/record.h"

namespace tesvani::server::route::record {

Reply ok() { return Reply::json(R"({"message":"ok"})"); }

error::Error not_found(std::string_view what) {
    return error::Error(utils::Error(fmt::format("RecordNotFound Error: {}", what)));
}

Reply json_reply(const nlohmann::ordered_json& value) {
    return Reply::json(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<nlohmann::json> array_as_object(const nlohmann::json& array, std::initializer_list<const char*> names) {
    if (array.size() != names.size()) return std::nullopt;
    nlohmann::json out = nlohmann::json::object();
    std::size_t i = 0;
    // Pairing is by position: names {"id", "name"} with [7, "a"] give {"id":7,"name":"a"}.
    for (const char* name : names) out[name] = array[i++];
    return out;
}

}  // namespace tesvani::server::route::record
