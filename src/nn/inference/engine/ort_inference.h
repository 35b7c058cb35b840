#pragma once

#include "nn/inference/engine/engine.h"
#include "nn/inference/models.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// ONNX Runtime sessions behind our own types: the runtime's headers stay in the .cpp.
namespace tesvani::nn::inference::engine::ort_inference {

//! Element types of the inputs we hand to the runtime.
enum class ElementType { Float, Int64 };

//! A borrowed input tensor; `data` holds `count` elements of `type` and must outlive the run.
struct InputTensor {
    std::string name;
    ElementType type = ElementType::Float;
    std::vector<int64_t> shape;
    const void* data = nullptr;
    size_t count = 0;

    static InputTensor floats(std::string name, const FloatArray& array);
    static InputTensor int64s(std::string name, std::vector<int64_t> shape,
                              const std::vector<int64_t>& values);
};

//! One ONNX Runtime session. Runs may overlap on several threads.
class Session {
public:
    struct Impl;
    explicit Session(std::unique_ptr<Impl> impl);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    //! Declared inputs and outputs, in model order.
    const std::vector<std::string>& input_names() const;
    const std::vector<std::string>& output_names() const;
    //! Declared shape of each output, in model order; -1 marks an axis of no fixed size.
    const std::vector<std::vector<int64_t>>& output_shapes() const;

    //! Runs the model. One entry per requested output name, in request order (a name may be
    //! requested twice); an entry is absent when that output does not hold 32-bit floats.
    utils::Result<std::vector<std::optional<FloatArray>>> run(
        const std::vector<InputTensor>& inputs, const std::vector<std::string>& outputs) const;

    //! A custom metadata value of the model, absent when the key is not there.
    utils::Result<std::optional<std::string>> custom_metadata(const std::string& key) const;

private:
    std::unique_ptr<Impl> impl_;
};

//! One execution provider given to every session.
struct ExecutionProvider {
    std::string name;
    bool memory_arena = false;
};

//! The inference-device setting, lower-cased: "cpu", "gpu" or "auto".
std::string inference_device();

//! The providers of every session (the CPU provider without memory arena); logs the device.
std::vector<ExecutionProvider> get_execution_providers();

//! How far the runtime rewrites a graph before running it: `Extended` fuses operators, `All`
//! also changes the memory layout of convolutions (slower to build, faster to run for
//! convolution-heavy models).
enum class GraphOptimisation { Extended, All };

//! What a session is built with besides the execution providers.
struct SessionSettings {
    GraphOptimisation optimisation = GraphOptimisation::Extended;
    //! Threads one run may use.
    int threads = 2;
    //! Whether the run's helper threads keep polling for work between its steps instead of
    //! sleeping: quicker on an idle machine, processor time taken from others on a busy one.
    bool spinning = true;
    //! Keeps the runtime's working blocks between runs, in the arena the sessions that ask for
    //! it share, instead of asking the system for each one: for models run again and again on
    //! a few input sizes.
    bool memory_arena = false;
};

//! A session over a whole model held in memory.
utils::Result<Session> new_session_by_buff(std::span<const uint8_t> model,
                                           const SessionSettings& settings = {});

//! The sessions that take their working blocks from the shared arena now; the arena is handed
//! back to the system when none does.
size_t shared_arena_holders();

//! Where a model comes from: a file path or borrowed bytes of a whole model.
struct ModelSource {
    std::variant<std::string, std::span<const uint8_t>> value;
    //! The model's file name for compiled-in bytes, so that its load is recorded under it.
    std::string file_name;

    static ModelSource path(std::string path) { return {std::move(path), {}}; }
    static ModelSource bytes(std::span<const uint8_t> bytes, std::string file_name = {}) {
        return {bytes, std::move(file_name)};
    }
};

//! The engine over one session and its configuration. Without a session (its model failed to
//! load) every call fails with "onnx 初始化失败".
class OrtEngine final : public InferenceEngineTrait {
public:
    OrtEngine(models::ModelConfig model_config, std::optional<Session> session);

    //! A session over the source: the model file or the bytes.
    static utils::Result<Session> load(const ModelSource& source);
    //! An engine over the source; a failed load is logged once and leaves no session.
    static OrtEngine create(models::ModelConfig model_config, const ModelSource& source);

    bool has_session() const { return session_.has_value(); }
    const models::ModelConfig& model_config() const { return model_config_; }

    utils::Result<std::vector<float>> extract_features(const RgbImage& image) const override;
    utils::Result<std::vector<FloatArray>> inference(const RgbImage& image) const override;
    utils::Result<std::vector<std::vector<float>>> batch_extract_features(
        const std::vector<RgbImage>& images) const override;
    utils::Result<std::vector<FloatArray>> batch_inference(
        const std::vector<RgbImage>& images) const override;

private:
    //! Every declared output, then the chosen one again.
    std::vector<std::string> output_request() const;
    utils::Result<std::vector<std::optional<FloatArray>>> run(const FloatArray& input) const;

    models::ModelConfig model_config_;
    std::optional<Session> session_;
};

//! The error text of every call on an engine without session.
inline constexpr const char* NOT_INITIALISED = "onnx 初始化失败";

}  // namespace tesvani::nn::inference::engine::ort_inference
