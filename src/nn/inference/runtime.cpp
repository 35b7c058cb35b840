/*
 * Opens the inference library at run time and hands its function table to the C++ wrapper. The
 * free functions go through one process-wide object whose mutex is held for the whole load, so
 * concurrent first callers wait and then share one table. A failed attempt stores nothing, so a
 * later call may try again with another path.
 */
#include "nn/inference/runtime.h"

#include "utils/env.h"
#include "utils/log.h"

#include <onnxruntime_cxx_api.h>

#include <dlfcn.h>

#include <mutex>

namespace tesvani::nn::inference::runtime {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::nn::inference::runtime";

class Runtime {
public:
    utils::Result<const OrtApi*> load(const std::string& path) {
        std::lock_guard lock(mutex_);
        if (api_ != nullptr) return api_;
        // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL
        // keeps the library's symbols from resolving references in libraries loaded afterwards.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            return utils::Error(fmt::format("load inference runtime {}: {}", path,
                                            why != nullptr ? why : "unknown error"));
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
        if (get_base == nullptr) {
            ::dlclose(handle);
            return utils::Error(fmt::format("{} has no OrtGetApiBase", path));
        }
        const OrtApiBase* base = get_base();
        const OrtApi* api = base->GetApi(ORT_API_VERSION);
        if (api == nullptr) {
            // Copied into a string before `dlclose`, because the text lives in the library about
            // to be unloaded.
            std::string have = base->GetVersionString();
            ::dlclose(handle);
            return utils::Error(fmt::format("inference runtime {} is too old for API version {}",
                                            have, ORT_API_VERSION));
        }
        // Done before `api_` is published, so a caller that receives the table also finds the
        // wrapper initialised.
        Ort::InitApi(api);
        // The library stays loaded for the life of the process: sessions may outlive any owner.
        handle_ = handle;
        api_ = api;
        version_ = base->GetVersionString();
        utils::log::info(LOG_TARGET, "inference runtime {} loaded from {}", version_, path);
        return api_;
    }

    std::string version() {
        std::lock_guard lock(mutex_);
        return version_;
    }

private:
    // guards handle_, api_ and version_
    std::mutex mutex_;
    void* handle_ = nullptr;
    const OrtApi* api_ = nullptr;
    std::string version_;
};

Runtime& RUNTIME() {
    static Runtime instance;
    return instance;
}

}  // namespace

utils::Result<const OrtApi*> load(const std::string& path) { return RUNTIME().load(path); }

utils::Result<const OrtApi*> api() {
    auto path = utils::env::get("ORT_DYLIB_PATH");
    // The bare default name makes `dlopen` search the system's library paths. Once a load has
    // succeeded, the variable no longer has any effect.
    return RUNTIME().load(path ? *path : std::string("libonnxruntime.so"));
}

std::string version() { return RUNTIME().version(); }

}  // namespace tesvani::nn::inference::runtime
