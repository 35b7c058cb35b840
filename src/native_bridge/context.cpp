/*
 * Fills the shell's start-up record from settings fixed at compile time, either directly on the
 * calling thread or on a helper thread with its own stack size, which the caller waits for.
 */
#include "native_bridge/context.h"

#include <pthread.h>

#include <optional>

#ifndef TESVANI_UPDATE_HOST
#define TESVANI_UPDATE_HOST ""
#endif
#ifndef TESVANI_UPDATE_PUBKEY
#define TESVANI_UPDATE_PUBKEY ""
#endif

namespace tesvani::native_bridge::context {
namespace {

constexpr std::size_t STACK_BYTES = 8388608;

void* build_into(void* out) {
    *static_cast<std::optional<Context>*>(out) = build();
    return nullptr;
}

}  // namespace

Context build() {
    Context context;
    context.version = TESVANI_VERSION;
    std::string host = TESVANI_UPDATE_HOST;
    // Without a host the list stays empty, so `UpdaterSettings::enabled` returns false whatever
    // the key is.
    if (!host.empty()) context.updater.endpoints.push_back("https://" + host + "/application/release.json");
    context.updater.pubkey = TESVANI_UPDATE_PUBKEY;
    return context;
}

utils::Result<Context> build_on_large_stack() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, STACK_BYTES);
    std::optional<Context> built;
    pthread_t thread;
    int failed = pthread_create(&thread, &attributes, build_into, &built);
    pthread_attr_destroy(&attributes);
    if (failed != 0) return utils::Error("unable to create thread with 8MiB stack");
    // The new thread writes into `built`, which lives in this frame, so the join must come before
    // the read and before the function returns.
    pthread_join(thread, nullptr);
    if (!built) return utils::Error("generated shell context failed during creation");
    return std::move(*built);
}

}  // namespace tesvani::native_bridge::context
