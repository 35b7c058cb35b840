#pragma once

#include "server/error.h"
#include "server/request.h"
#include "server/router.h"
#include "utils/error.h"

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

// The reader chain of the routes: each reader fills one typed argument of the handler from the
// request; the first failed read is answered with plain text before the handler runs.
namespace tesvani::server::read {

//! The result of one reader.
template <typename T>
using Read = utils::Result<T, error::Error>;

//! The plain-text refusal of a failed read: the status and text it carries.
Reply refuse(const error::Error& error);

//! A route handler that runs `readers` in order on the request, refuses on the first failure,
//! and otherwise calls `handler` with the values read.
template <typename F, typename... Readers>
Handler with(F handler, Readers... readers) {
    return [handler, readers...](Request& request) -> error::HandlerResult {
        std::tuple<std::optional<std::decay_t<decltype(*readers(request))>>...> values;
        std::optional<Reply> refusal;
        auto step = [&](auto& slot, auto reader) {
            if (refusal) return;
            auto value = reader(request);
            if (!value) {
                refusal = refuse(value.error());
                return;
            }
            slot = std::move(*value);
        };
        // Reads run left to right: the body reader is always listed last.
        std::apply([&](auto&... slot) { (step(slot, readers), ...); }, values);
        if (refusal) return std::move(*refusal);
        return std::apply([&](auto&... slot) { return handler(std::move(*slot)...); }, values);
    };
}

}  // namespace tesvani::server::read
