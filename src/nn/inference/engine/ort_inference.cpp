/*
 * Runs ONNX models through ONNX Runtime and turns images into float arrays with them. make_session
 * builds each session on one process-wide environment, made at first need, and can take a hold on
 * a memory arena whose users are counted under the same mutex. Session::run feeds borrowed tensors
 * and copies the requested outputs out; OrtEngine puts the image transform before it and the
 * choice of float outputs after it. Exceptions thrown while building or running a session become
 * Result errors. An engine without a session answers an image with NOT_INITIALISED.
 */
#include "nn/inference/engine/ort_inference.h"

#include "nn/inference/runtime.h"
#include "nn/model_registry.h"
#include "utils/env.h"
#include "utils/log.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tesvani::nn::inference::engine::ort_inference {
struct Session::Impl {
    //! The shared arena this session takes its blocks from (declared first: it outlives the session).
    std::shared_ptr<void> arena;
    std::unique_ptr<Ort::Session> session;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    // Parallel to outputs: entry i belongs to the output named outputs[i], and is empty when that
    // output is not a tensor.
    std::vector<std::vector<int64_t>> output_shapes;
};

namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::nn::inference::engine::ort_inference";

// The runtime environment is created once, after the library is loaded, and lives as long as
// the process: sessions refer to it. It holds the arena that the sessions keeping their working
// blocks share while one of them lives.
struct Environment {
    // Not recursive: environment, hold_shared_arena, the release of a hold and
    // shared_arena_holders each lock it, so none of them may be entered while it is held.
    std::mutex mutex;
    Ort::Env* env = nullptr;      // guarded by mutex; never freed (sessions may outlive main)
    size_t arena_holders = 0;     // guarded by mutex
};

// Never destroying the state matters at exit: a session in a static object may release its arena
// hold late, and that release still locks this mutex.
Environment& ENVIRONMENT() {
    static Environment* state = new Environment();  // never freed, like the environment
    return *state;
}

// A failure is not stored: env stays null, so the next session tries again. The lock is kept
// during creation so that two first callers cannot make two environments.
utils::Result<Ort::Env*> environment() {
    auto& state = ENVIRONMENT();
    std::lock_guard lock(state.mutex);
    if (state.env != nullptr) return state.env;
    auto api = runtime::api();
    if (!api) return std::move(api).error();
    try {
        state.env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "tesvani");
    } catch (const std::exception& e) {
        return utils::Error(e.what()).context("create inference environment");
    }
    return state.env;
}

// A hold on the shared arena, made with the first holder and handed back to the system with the
// last, so that a finished pass keeps none of it; none when it cannot be made (the session then
// keeps an arena of its own). The arena grows by what a run asks: grown by doubling, as the
// sessions' own arenas grow, it held twice what the runs in flight used.
std::shared_ptr<void> hold_shared_arena(Ort::Env& env) {
    // Registration happens under the lock, so a second session cannot count itself in before the
    // arena exists, nor can a last release unregister it halfway.
    auto& state = ENVIRONMENT();
    std::lock_guard lock(state.mutex);
    const auto info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    if (state.arena_holders == 0) {
        try {
            // The 1 selects growth by the requested size; 0 and the two -1 values leave the size
            // limit, the first chunk and the allowed waste per chunk to the runtime's defaults.
            Ort::ArenaCfg arena(0, /*kSameAsRequested*/ 1, -1, -1);
            env.CreateAndRegisterAllocator(info, arena);
        } catch (const std::exception& e) {
            utils::log::warn(LOG_TARGET, "shared inference arena not made: {}", e.what());
            return nullptr;
        }
    }
    // Counted only after a successful registration, so a failed attempt leaves 0 and the next
    // session tries to register again. Two sessions bring the count to 2; the first release lowers
    // it to 1 and returns, the second reaches 0 and unregisters.
    ++state.arena_holders;
    // The shared_ptr owns no memory of the environment: its deleter only gives up the hold. The
    // raw pointer stays valid because the environment is never freed.
    return {&env, [](Ort::Env* held) {
                auto& state = ENVIRONMENT();
                std::lock_guard lock(state.mutex);
                if (--state.arena_holders > 0) return;
                const auto info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
                // A deleter must not throw, so this uses the C call, which returns a status
                // instead of raising an exception. A non-null status belongs to the caller and has
                // to be released after its message is read.
                if (auto* status = Ort::GetApi().UnregisterAllocator(*held, info)) {
                    utils::log::warn(LOG_TARGET, "shared inference arena not released: {}",
                                     Ort::GetApi().GetErrorMessage(status));
                    Ort::GetApi().ReleaseStatus(status);
                }
            }};
}

// Builds a session from a path or from bytes, then reads its names and shapes once so that the
// accessors need no runtime call. Failures come back without the model's name; callers such as
// OrtEngine::create add it when they log.
utils::Result<Session> make_session(const ModelSource& source,
                                    const SessionSettings& settings = {}) {
    auto env = environment();
    if (!env) return std::move(env).error();
    const auto providers = get_execution_providers();
    try {
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(settings.optimisation == GraphOptimisation::All
                                              ? GraphOptimizationLevel::ORT_ENABLE_ALL
                                              : GraphOptimizationLevel::ORT_ENABLE_EXTENDED);
        options.SetInterOpNumThreads(1);
        options.SetIntraOpNumThreads(settings.threads);
        if (!settings.spinning) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        std::shared_ptr<void> arena;
        if (settings.memory_arena) {
            arena = hold_shared_arena(**env);
            // Registering the arena is not enough: a session uses the environment's allocators
            // only with this entry set. Without a hold it is left out, and the session works from
            // its own arena.
            if (arena) options.AddConfigEntry("session.use_env_allocators", "1");
            // Without the one block planned for all of a run's tensors, each is taken when made
            // and given back after its last use: runs side by side hold what they use at the
            // moment, not their largest need each.
            options.DisableMemPattern();
        }
        for (const auto& provider : providers) {
            // The CPU provider is always there; only its arena setting is ours to choose.
            if (provider.name == "CPUExecutionProvider" && !provider.memory_arena && !settings.memory_arena) {
                // Skipped when the shared arena was asked for, because the session's own arena is
                // the fallback if no hold could be made.
                options.DisableCpuMemArena();
            }
        }
        // The options are read during construction, so every setting has to be made before this
        // point. Declared after arena on purpose: if a later step throws, locals are destroyed in
        // reverse order and the session goes before the arena it draws from.
        std::unique_ptr<Ort::Session> session;
        if (const auto* path = std::get_if<std::string>(&source.value)) {
            session = std::make_unique<Ort::Session>(**env, path->c_str(), options);
        } else {
            const auto bytes = std::get<std::span<const uint8_t>>(source.value);
            session = std::make_unique<Ort::Session>(**env, bytes.data(), bytes.size(), options);
        }
        auto impl = std::make_unique<Session::Impl>();
        Ort::AllocatorWithDefaultOptions allocator;
        for (size_t i = 0; i < session->GetInputCount(); ++i) {
            // The runtime returns an owning pointer that frees the name at the end of this
            // statement; emplace_back copies the text before that.
            impl->inputs.emplace_back(session->GetInputNameAllocated(i, allocator).get());
        }
        for (size_t i = 0; i < session->GetOutputCount(); ++i) {
            impl->outputs.emplace_back(session->GetOutputNameAllocated(i, allocator).get());
            auto type = session->GetOutputTypeInfo(i);
            // A sequence or map output has no tensor shape to ask for. The empty entry keeps the
            // list in step with the names.
            impl->output_shapes.push_back(type.GetONNXType() == ONNX_TYPE_TENSOR
                                              ? type.GetTensorTypeAndShapeInfo().GetShape()
                                              : std::vector<int64_t>{});
        }
        impl->session = std::move(session);
        impl->arena = std::move(arena);
        return Session(std::move(impl));
    } catch (const std::exception& e) {
        return utils::Error(e.what());
    }
}

}  // namespace

// A momentary count, which may change once the lock is released. A session that asked for the
// arena but got no hold is not included.
size_t shared_arena_holders() {
    auto& state = ENVIRONMENT();
    std::lock_guard lock(state.mutex);
    return state.arena_holders;
}

// Copies the shape but only points at the values, so the array must be neither destroyed nor
// resized before the run ends.
InputTensor InputTensor::floats(std::string name, const FloatArray& array) {
    return {std::move(name), ElementType::Float, array.shape, array.data.data(), array.data.size()};
}

InputTensor InputTensor::int64s(std::string name, std::vector<int64_t> shape,
                                const std::vector<int64_t>& values) {
    return {std::move(name), ElementType::Int64, std::move(shape), values.data(), values.size()};
}

// These members are defined here because destroying the unique_ptr needs the complete Impl, which
// the header only declares. A moved-from session holds no Impl, so it may only be destroyed or
// assigned to.
Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const std::vector<std::string>& Session::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Session::output_names() const { return impl_->outputs; }
const std::vector<std::vector<int64_t>>& Session::output_shapes() const {
    return impl_->output_shapes;
}

// Works in three steps: reduce the request to distinct names, run and copy the float tensors out,
// then lay the results out in request order. For the request a, b, a, unique is {a, b} and slot is
// {0, 1, 0}.
utils::Result<std::vector<std::optional<FloatArray>>> Session::run(
    const std::vector<InputTensor>& inputs, const std::vector<std::string>& outputs) const {
    // Each distinct name is fetched once and handed out again where it was asked twice.
    std::vector<std::string> unique;
    std::vector<size_t> slot;
    for (const auto& name : outputs) {
        auto it = std::find(unique.begin(), unique.end(), name);
        // For a new name the distance to end() equals the index it is about to get. It has to be
        // taken before push_back, which invalidates the iterator.
        slot.push_back(size_t(it - unique.begin()));
        if (it == unique.end()) unique.push_back(name);
    }
    try {
        // Only describes the callers' buffers as CPU memory. The tensors made with it borrow those
        // buffers and copy nothing.
        auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
        std::vector<Ort::Value> values;
        std::vector<const char*> input_names;
        for (const auto& input : inputs) {
            // The runtime only reads input buffers; its API takes them as mutable.
            if (input.type == ElementType::Float) {
                values.push_back(Ort::Value::CreateTensor<float>(
                    memory, const_cast<float*>(static_cast<const float*>(input.data)), input.count,
                    input.shape.data(), input.shape.size()));
            } else {
                values.push_back(Ort::Value::CreateTensor<int64_t>(
                    memory, const_cast<int64_t*>(static_cast<const int64_t*>(input.data)),
                    input.count, input.shape.data(), input.shape.size()));
            }
            input_names.push_back(input.name.c_str());
        }
        std::vector<const char*> output_names;
        // The pointers refer to the strings in unique, which must not change from here until the
        // run returns.
        for (const auto& name : unique) output_names.push_back(name.c_str());
        auto results = impl_->session->Run(Ort::RunOptions{nullptr}, input_names.data(),
                                           values.data(), values.size(), output_names.data(),
                                           output_names.size());
        std::vector<std::optional<FloatArray>> fetched;
        for (auto& value : results) {
            // Checked first because element type and shape can only be asked of a tensor. The
            // absent entry holds the place, so fetched keeps the same indices as unique.
            if (!value.IsTensor()) {
                fetched.emplace_back();
                continue;
            }
            auto info = value.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
                fetched.emplace_back();
                continue;
            }
            FloatArray array;
            array.shape = info.GetShape();
            const float* data = value.GetTensorData<float>();
            // The runtime's buffer is freed with results, so the values have to be copied into our
            // own vector.
            array.data.assign(data, data + info.GetElementCount());
            fetched.emplace_back(std::move(array));
        }
        // An output asked once is handed over, not copied (a recogniser's is megabytes).
        std::vector<size_t> last_use(fetched.size(), 0);
        // Later positions overwrite earlier ones: slot {0, 1, 0} gives last_use {2, 1}. Below,
        // position 0 is then copied while positions 1 and 2 are moved; moving at position 0 would
        // leave position 2 with an emptied array.
        for (size_t i = 0; i < slot.size(); ++i) last_use[slot[i]] = i;
        std::vector<std::optional<FloatArray>> ordered;
        ordered.reserve(slot.size());
        for (size_t i = 0; i < slot.size(); ++i) {
            auto& value = fetched[slot[i]];
            ordered.push_back(last_use[slot[i]] == i ? std::move(value) : value);
        }
        return ordered;
    } catch (const std::exception& e) {
        return utils::Error(e.what());
    }
}

utils::Result<std::optional<std::string>> Session::custom_metadata(const std::string& key) const {
    try {
        Ort::AllocatorWithDefaultOptions allocator;
        auto metadata = impl_->session->GetModelMetadata();
        auto value = metadata.LookupCustomMetadataMapAllocated(key.c_str(), allocator);
        // The lookup gives a null pointer for an unknown key, and a std::string must not be built
        // from null.
        if (!value) return std::optional<std::string>();
        return std::optional<std::string>(value.get());
    } catch (const std::exception& e) {
        return utils::Error(e.what()).context(fmt::format("read model metadata {}", key));
    }
}

// Case is ignored, so "GPU" gives "gpu"; any value other than the two known ones, such as "fast",
// gives "auto".
std::string inference_device() {
    std::string value = utils::env::get_or("TESVANI_INFERENCE_DEVICE", "auto");
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (value == "cpu" || value == "gpu") return value;
    return "auto";
}

// The device setting goes to the log and does not alter the returned list.
std::vector<ExecutionProvider> get_execution_providers() {
    utils::log::info(LOG_TARGET, "ONNX 推理设备配置: {}", inference_device());
    return {ExecutionProvider{"CPUExecutionProvider", false}};
}

// Unlike OrtEngine::load, this leaves no record in the model registry.
utils::Result<Session> new_session_by_buff(std::span<const uint8_t> model,
                                           const SessionSettings& settings) {
    return make_session(ModelSource::bytes(model), settings);
}

OrtEngine::OrtEngine(models::ModelConfig model_config, std::optional<Session> session)
    : model_config_(std::move(model_config)), session_(std::move(session)) {}

// Builds with the default session settings and records the outcome either way, a null error
// meaning success. The pointer refers into the local result, so it is valid only during the
// registry call.
utils::Result<Session> OrtEngine::load(const ModelSource& source) {
    auto session = make_session(source);
    const utils::Error* error = session ? nullptr : &session.error();
    if (const auto* path = std::get_if<std::string>(&source.value)) model_registry::note_load(*path, error);
    else model_registry::note_built_in_load(source.file_name, error);
    return session;
}

OrtEngine OrtEngine::create(models::ModelConfig model_config, const ModelSource& source) {
    auto session = load(source);
    if (!session) {
        // Logged before the configuration is moved into the engine, since the move takes the name
        // with it.
        utils::log::warn(LOG_TARGET, "model {} not loaded: {}", model_config.name,
                         session.error().describe());
        return OrtEngine(std::move(model_config), std::nullopt);
    }
    return OrtEngine(std::move(model_config), std::move(*session));
}

// Needs a session. With outputs a and b the request is a, b, a; with the feature layer x it is a,
// b, x.
std::vector<std::string> OrtEngine::output_request() const {
    std::vector<std::string> request = session_->output_names();
    if (model_config_.feature_layer) {
        request.push_back(*model_config_.feature_layer);
    } else if (!request.empty()) {
        request.push_back(request.front());
    }
    return request;
}

// Callers check session_ first, as it is dereferenced here unchecked. Only the model's first
// declared input is fed.
utils::Result<std::vector<std::optional<FloatArray>>> OrtEngine::run(const FloatArray& input) const {
    if (session_->input_names().empty() || session_->output_names().empty()) {
        return utils::Error("model declares no input or no output");
    }
    return session_->run({InputTensor::floats(session_->input_names().front(), input)},
                         output_request());
}

utils::Result<std::vector<FloatArray>> OrtEngine::inference(const RgbImage& image) const {
    if (!session_) return utils::Error(NOT_INITIALISED);
    auto tensor = model_config_.transforms.transform_image(image);
    if (!tensor) return utils::Error("Cannot transform image");
    auto outputs = run(*tensor);
    if (!outputs) return std::move(outputs).error();
    std::vector<FloatArray> result;
    for (auto& output : *outputs) {
        // Absent entries are dropped, so once a model has a non-float output, positions in the
        // result no longer match those of the request.
        if (output) result.push_back(std::move(*output));
    }
    return result;
}

utils::Result<std::vector<float>> OrtEngine::extract_features(const RgbImage& image) const {
    auto outputs = inference(image);
    if (!outputs) return std::move(outputs).error();
    if (outputs->empty()) return utils::Error("model gave no float output");
    return std::move(outputs->front().data);
}

// Stacks the transformed images along axis 0, runs the model once and cuts its first float output
// into one piece per image. One image that cannot be transformed fails the whole batch.
utils::Result<std::vector<FloatArray>> OrtEngine::batch_inference(
    const std::vector<RgbImage>& images) const {
    // Tested before the session, so an empty batch succeeds even on an engine that has none; it
    // also guarantees the front() below.
    if (images.empty()) return std::vector<FloatArray>{};
    if (!session_) return utils::Error(NOT_INITIALISED);
    std::vector<FloatArray> tensors;
    tensors.reserve(images.size());
    for (const auto& image : images) {
        auto tensor = model_config_.transforms.transform_image(image);
        if (!tensor) return utils::Error("Cannot transform image");
        tensors.push_back(std::move(*tensor));
    }
    FloatArray batch;
    batch.shape = tensors.front().shape;
    // The first tensor's leading axis is replaced by the image count: four tensors of 1 x 3 x 224
    // x 224 become 4 x 3 x 224 x 224.
    batch.shape[0] = int64_t(images.size());
    for (const auto& tensor : tensors) {
        batch.data.insert(batch.data.end(), tensor.data.begin(), tensor.data.end());
    }
    // Compares totals: in that example 4 x 150528 = 602112 values must have been gathered, so one
    // tensor of a different size is caught here.
    if (FloatArray::element_count(batch.shape) != batch.data.size()) {
        return utils::Error("Cannot create batch tensor");
    }
    auto outputs = run(batch);
    if (!outputs) return std::move(outputs).error();
    auto first = std::find_if(outputs->begin(), outputs->end(),
                              [](const auto& output) { return output.has_value(); });
    if (first == outputs->end()) return utils::Error("No valid output found");
    const FloatArray& output = **first;
    if (output.shape.empty()) return utils::Error("Cannot reshape single output");
    const std::vector<int64_t> item_shape(output.shape.begin() + 1, output.shape.end());
    const size_t k = FloatArray::element_count(item_shape);
    std::vector<FloatArray> result;
    for (size_t m = 0; m < images.size(); ++m) {
        // The bound is tested before each cut. For an output of 4 x 384, k is 384 and image 2
        // takes values 768 up to 1152; with only three rows, image 3 would need 1536 of 1152
        // values and the call fails.
        if ((m + 1) * k > output.data.size()) return utils::Error("Cannot reshape single output");
        result.push_back(FloatArray{item_shape, std::vector<float>(output.data.begin() + m * k,
                                                                    output.data.begin() + (m + 1) * k)});
    }
    return result;
}

utils::Result<std::vector<std::vector<float>>> OrtEngine::batch_extract_features(
    const std::vector<RgbImage>& images) const {
    auto arrays = batch_inference(images);
    if (!arrays) return std::move(arrays).error();
    std::vector<std::vector<float>> result;
    for (auto& array : *arrays) result.push_back(std::move(array.data));
    return result;
}

}  // namespace tesvani::nn::inference::engine::ort_inference
