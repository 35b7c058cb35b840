#include "nn/ocr/ocr.h"

#include "image_ops/resize.h"
#include "nn/inference/graph_rewrite.h"
#include "nn/ocr/models.h"
#include "nn/ocr/ocr_detect_ppocr.h"
#include "nn/ocr/ocr_detect_ppocr/ppocr.h"
#include "nn/ocr/ocr_recognition_ppocr.h"
#include "nn/ocr/saturate.h"
#include "utils/cpus.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace tesvani::nn::ocr {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::nn::ocr";

using inference::FloatArray;
using inference::engine::ort_inference::InputTensor;
using inference::engine::ort_inference::Session;

// One model run, its time added to `times` when given.
utils::Result<std::vector<std::optional<FloatArray>>> run_session(const Session& session,
                                                                  const FloatArray& input,
                                                                  RunTimes* times) {
    if (session.input_names().empty() || session.output_names().empty()) {
        return utils::Error("model declares no input or no output");
    }
    const auto start = std::chrono::steady_clock::now();
    auto outputs = session.run({InputTensor::floats(session.input_names().front(), input)},
                               {session.output_names().front()});
    if (times != nullptr) {
        times->session_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        times->session_runs += 1;
    }
    return outputs;
}

// 32-pixel multiple nearest to v, at least 32.
uint32_t round_to_32(double v) {
    return std::max<uint32_t>(32, saturate_cast<uint32_t>(std::round(v / 32.0)) * 32);
}

// The model with its exported step-by-step activations in the forms the runtime fuses (a fifth
// to a quarter less time per run for both models), held in `keep`; the model as given when it
// does not parse.
std::span<const uint8_t> fused_for_cpu(std::span<const uint8_t> model, std::vector<uint8_t>& keep) {
    auto rewritten = inference::graph_rewrite::fuse_for_cpu(model);
    if (!rewritten) {
        utils::log::warn(LOG_TARGET, "model read as exported: {}", rewritten.error().describe());
        return model;
    }
    keep = std::move(rewritten->model);
    return keep;
}

}  // namespace

std::vector<std::string> character_list(std::string_view dictionary) {
    std::vector<std::string> list{"blank"};
    size_t start = 0;
    while (start < dictionary.size()) {
        size_t end = dictionary.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = dictionary.size();
        std::string_view line = dictionary.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        list.emplace_back(line);
        start = end + 1;
    }
    list.emplace_back(" ");
    return list;
}

DetectorSize detector_input_size(uint32_t width, uint32_t height) {
    const float side = std::max(width, height) < 1920 ? 736.0f : 960.0f;
    // A picture smaller than that is read at its own size: enlarging it adds no detail for the
    // detector, only time (a 224-pixel-high page became 2,848 x 736).
    if (float(std::min(width, height)) <= side) {
        return {round_to_32(double(std::min(width, MAX_DETECTOR_SIDE))),
                round_to_32(double(std::min(height, MAX_DETECTOR_SIDE)))};
    }
    const auto follow = [side](uint32_t shorter, uint32_t longer) {
        const float scaled = std::round(side / float(shorter) * float(longer));
        return std::max(32.0f, std::floor(scaled * 0.03125f) * 32.0f);
    };
    DetectorSize size;
    if (height >= width) {
        size = {saturate_cast<uint32_t>(side), saturate_cast<uint32_t>(follow(width, height))};
    } else {
        size = {saturate_cast<uint32_t>(follow(height, width)), saturate_cast<uint32_t>(side)};
    }
    // A tall screenshot would need gigabytes at full scale; beyond the cap the whole input
    // shrinks, keeping its aspect.
    if (size.height > MAX_DETECTOR_SIDE && size.height >= size.width) {
        size = {round_to_32(double(size.width) * MAX_DETECTOR_SIDE / size.height),
                MAX_DETECTOR_SIDE};
    } else if (size.width > MAX_DETECTOR_SIDE) {
        size = {MAX_DETECTOR_SIDE,
                round_to_32(double(size.height) * MAX_DETECTOR_SIDE / size.width)};
    }
    return size;
}

FloatArray input_normalize(FloatArray tensor, bool symmetric) {
    if (tensor.ndim() != 4 || tensor.shape[1] != 3) return tensor;
    const float mean_symmetric[3] = {0.5f, 0.5f, 0.5f};
    const float std_symmetric[3] = {0.5f, 0.5f, 0.5f};
    const float mean_imagenet[3] = {0.485f, 0.456f, 0.406f};
    const float std_imagenet[3] = {0.229f, 0.224f, 0.225f};
    const float* mean = symmetric ? mean_symmetric : mean_imagenet;
    const float* deviation = symmetric ? std_symmetric : std_imagenet;
    const size_t plane = size_t(std::max<int64_t>(tensor.shape[2], 0)) *
                         size_t(std::max<int64_t>(tensor.shape[3], 0));
    if (plane == 0) return tensor;
    // Plane by plane: a division per value to find its channel cost as much as the arithmetic.
    for (size_t start = 0, k = 0; start < tensor.data.size(); start += plane, ++k) {
        const size_t c = k % 3;
        const size_t end = std::min(start + plane, tensor.data.size());
        for (size_t i = start; i < end; ++i) tensor.data[i] = (tensor.data[i] - mean[c]) / deviation[c];
    }
    return tensor;
}

namespace {

// The detector's input value of each byte of each channel: a byte has 256 values, a picture
// hundreds of thousands, so each is worked out once, by the same arithmetic as a whole tensor.
const std::array<float, 3 * 256>& detector_levels() {
    static const std::array<float, 3 * 256> LEVELS = [] {
        FloatArray bytes;
        bytes.shape = {1, 3, 1, 256};
        bytes.data.resize(3 * 256);
        for (size_t c = 0; c < 3; ++c) {
            for (size_t v = 0; v < 256; ++v) bytes.data[c * 256 + v] = float(v) / 255.0f;
        }
        bytes = input_normalize(std::move(bytes), true);
        std::array<float, 3 * 256> out{};
        std::copy(bytes.data.begin(), bytes.data.end(), out.begin());
        return out;
    }();
    return LEVELS;
}

}  // namespace

DetectorShare detector_share(size_t cpus) {
    cpus = std::max<size_t>(cpus, 1);
    const size_t runs = std::min(cpus, std::max<size_t>((cpus + 1) / 4, 2));
    return {runs, std::max(2, int((cpus + runs - 1) / runs))};
}

// Detector runs wait here for one of the engine's turns, in no set order; a turn is the use of
// one of the detector's sessions.
struct OCR::Turns {
    explicit Turns(size_t limit)
        : limit(std::max<size_t>(limit, 1)), place_limit(this->limit + (this->limit + 1) / 2) {
        for (size_t slot = this->limit; slot > 0; --slot) free_slots.push_back(slot - 1);
    }

    class Held {
    public:
        explicit Held(Turns& turns) : turns_(turns) {
            std::unique_lock lock(turns_.mutex);
            turns_.freed.wait(lock, [this] { return !turns_.free_slots.empty(); });
            slot_ = turns_.free_slots.back();
            turns_.free_slots.pop_back();
            turns_.peak = std::max(turns_.peak, turns_.limit - turns_.free_slots.size());
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            {
                std::lock_guard lock(turns_.mutex);
                turns_.free_slots.push_back(slot_);
            }
            turns_.freed.notify_one();
        }
        //! The session this turn runs on.
        size_t slot() const { return slot_; }

    private:
        Turns& turns_;
        size_t slot_ = 0;
    };

    const size_t limit;
    const size_t place_limit;
    mutable std::mutex mutex;
    std::condition_variable freed;
    std::condition_variable place_freed;
    std::vector<size_t> free_slots;  // guarded by mutex
    size_t peak = 0;                 // guarded by mutex
    size_t placed = 0;               // guarded by mutex
    size_t place_waiting = 0;        // guarded by mutex
};

OCR::Place::Place(std::shared_ptr<Turns> turns) : turns_(std::move(turns)) {
    std::unique_lock lock(turns_->mutex);
    ++turns_->place_waiting;
    turns_->place_freed.wait(lock, [this] { return turns_->placed < turns_->place_limit; });
    --turns_->place_waiting;
    ++turns_->placed;
}

OCR::Place::~Place() {
    if (!turns_) return;
    {
        std::lock_guard lock(turns_->mutex);
        --turns_->placed;
    }
    turns_->place_freed.notify_one();
}

OCR::Place OCR::take_place() const { return Place(turns_); }

size_t OCR::places() const { return turns_->place_limit; }

size_t OCR::places_waiting() const {
    std::lock_guard lock(turns_->mutex);
    return turns_->place_waiting;
}

size_t OCR::detector_runs() const { return turns_->limit; }

size_t OCR::detector_runs_peak() const {
    std::lock_guard lock(turns_->mutex);
    return turns_->peak;
}

OCR::OCR(std::vector<Session> detectors, std::optional<Session> rec,
         std::vector<std::string> characters)
    : detectors_(std::move(detectors)),
      rec_(std::move(rec)),
      characters_(std::move(characters)),
      turns_(std::make_shared<Turns>(detectors_.size())) {
    if (!rec_ || rec_->output_shapes().empty()) return;
    const auto& shape = rec_->output_shapes().front();
    if (shape.size() == 3 && shape[2] > 0 && size_t(shape[2]) != characters_.size()) {
        class_mismatch_ = true;
        utils::log::error(LOG_TARGET,
                          "{}: the recogniser has {} classes, the character list {} entries",
                          ocr_recognition_ppocr::CLASS_MISMATCH, shape[2], characters_.size());
    }
}

OCR OCR::create() { return create(models::detector(), models::recogniser(), models::dictionary()); }

OCR OCR::create(std::span<const uint8_t> detector, std::span<const uint8_t> recogniser,
                std::string_view dictionary) {
    return create(detector, recogniser, dictionary, detector_share(utils::allowed_cpus()));
}

OCR OCR::create(std::span<const uint8_t> detector, std::span<const uint8_t> recogniser,
                std::string_view dictionary, DetectorShare share) {
    // A model that fails to load leaves its session absent; calls then report it. Both models
    // are convolution networks; the runtime's full rewrite runs them a third faster. Their
    // working blocks (a hundred megabytes for a detector run on a photo) are kept between runs:
    // asked from the system each time, a fifth of a pass went to faulting them in and unmapping
    // them.
    using inference::engine::ort_inference::GraphOptimisation;
    inference::engine::ort_inference::SessionSettings settings{GraphOptimisation::All};
    settings.memory_arena = true;
    settings.threads = share.threads;
    // Helper threads polling for work between the steps of a run took up to a third more
    // processor time than the build before, and slowed the pass by as much when the machine
    // was busy.
    settings.spinning = false;
    std::vector<uint8_t> fused_detector;
    std::vector<uint8_t> fused_recogniser;
    const auto detector_model = fused_for_cpu(detector, fused_detector);
    // A session for each run at once: runs on one session share its thread pool, so two runs
    // of four threads kept five busy.
    std::vector<Session> detectors;
    for (size_t run = 0; run < std::max<size_t>(share.runs, 1); ++run) {
        auto det = inference::engine::ort_inference::new_session_by_buff(detector_model, settings);
        if (!det) {
            if (!detectors.empty()) {
                utils::log::warn(LOG_TARGET, "text detector runs {} at once instead of {}: {}",
                                 detectors.size(), share.runs, det.error().describe());
            }
            break;
        }
        detectors.push_back(std::move(*det));
    }
    // The recogniser's regions run side by side, one thread each (see LANES).
    settings.threads = 1;
    auto rec = inference::engine::ort_inference::new_session_by_buff(
        fused_for_cpu(recogniser, fused_recogniser), settings);
    std::optional<Session> rec_session;
    if (rec) rec_session.emplace(std::move(*rec));
    return OCR(std::move(detectors), std::move(rec_session), ocr::character_list(dictionary));
}

utils::Result<std::vector<ocr_recognition_prep::Batch>> OCR::detect(const image_ops::Image& image,
                                                                    RunTimes* times) const {
    auto findings = find(image, times);
    if (!findings) return std::move(findings).error();
    return ocr_recognition_prep::batchs_input(*findings, image, ocr_recognition_prep::TARGET_HEIGHT,
                                              ocr_recognition_prep::BASE_WIDTH);
}

utils::Result<OCR::DetectorInput> OCR::detector_input(const image_ops::Image& image) {
    const DetectorSize size = detector_input_size(image.width, image.height);
    DetectorInput input;
    input.given = &image;
    input.width = image.width;
    input.height = image.height;
    // A picture of the detector's size is read as it is, and one in 8-bit RGB (what a resize of
    // a colour picture gives) without a copy.
    if (size.width != image.width || size.height != image.height) {
        auto made = image_ops::resize_image_opts(image, size.width, size.height,
                                                 image_ops::ResizeMode::Exact, 0, false);
        if (!made) return std::move(made).error();
        input.made = std::move(*made);
    }
    if (input.picture().layout != image_ops::PixelLayout::Rgb8) {
        input.made = image_ops::to_rgb8(input.picture());
    }
    return input;
}

utils::Result<std::vector<ocr_detect_ppocr::DetectFinding>> OCR::find(
    const image_ops::Image& image, RunTimes* times) const {
    if (detectors_.empty() || !rec_) return utils::Error(NOT_INITIALISED);
    if (image.width == 0 || image.height == 0) return utils::Error(EMPTY_IMAGE);
    auto input = detector_input(image);
    if (!input) return std::move(input).error();
    return find(*input, times);
}

utils::Result<std::vector<ocr_detect_ppocr::DetectFinding>> OCR::find(const DetectorInput& input,
                                                                     RunTimes* times) const {
    // Taken before the tensor is made: a run waiting for its turn holds none.
    std::optional<Turns::Held> turn(std::in_place, *turns_);
    const image_ops::Image& rgb = input.picture();
    FloatArray tensor;
    tensor.shape = {1, 3, int64_t(rgb.height), int64_t(rgb.width)};
    const size_t plane = size_t(rgb.width) * rgb.height;
    tensor.data.resize(plane * 3);
    // Channel by channel, so that each plane is written in order.
    const auto& levels = detector_levels();
    for (size_t c = 0; c < 3; ++c) {
        float* out = tensor.data.data() + c * plane;
        const float* level = levels.data() + c * 256;
        for (size_t i = 0; i < plane; ++i) out[i] = level[rgb.data[i * 3 + c]];
    }

    auto outputs = run_session(detectors_[turn->slot()], tensor, times);
    turn.reset();
    if (!outputs) return std::move(outputs).error();
    auto first = std::find_if(outputs->begin(), outputs->end(),
                              [](const auto& output) { return output.has_value(); });
    if (first == outputs->end()) return std::vector<ocr_detect_ppocr::DetectFinding>{};
    FloatArray& map = **first;
    if (map.ndim() != 4)
        return utils::Error("incompatible shape: the detector output is not four-dimensional");
    if (map.shape[0] != 1 || map.shape[1] != 1 || map.shape[2] < 0 || map.shape[3] < 0) {
        return utils::Error("incompatible shape: the detector output is not one probability map");
    }
    ocr_detect_ppocr::ppocr::ProbabilityMap probabilities{
        size_t(map.shape[2]), size_t(map.shape[3]), std::move(map.data)};
    auto detections = ocr_detect_ppocr::ppocr::DBPostProcess{}.call(std::move(probabilities),
                                                                    input.height, input.width);
    return ocr_detect_ppocr::relayout(
        ocr_detect_ppocr::output(std::move(detections.boxes), detections.scores));
}

utils::Result<std::string> OCR::inference(const image_ops::Image& image, RunTimes* times) const {
    if (image.width == 0 || image.height == 0) return utils::Error(EMPTY_IMAGE);
    if (detectors_.empty() || !rec_) return utils::Error(NOT_INITIALISED);
    if (class_mismatch_) return utils::Error(ocr_recognition_ppocr::CLASS_MISMATCH);
    auto findings = find(image, times);
    if (!findings) return std::move(findings).error();
    return read(*findings, image, times);
}

utils::Result<std::string> OCR::inference(image_ops::Image photo, Place place, const Reopen& again,
                                          RunTimes* times) const {
    if (photo.width == 0 || photo.height == 0) return utils::Error(EMPTY_IMAGE);
    if (detectors_.empty() || !rec_) return utils::Error(NOT_INITIALISED);
    if (class_mismatch_) return utils::Error(ocr_recognition_ppocr::CLASS_MISMATCH);
    std::vector<ocr_detect_ppocr::DetectFinding> findings;
    const uint32_t width = photo.width;
    const uint32_t height = photo.height;
    {
        auto input = detector_input(photo);
        if (!input) return std::move(input).error();
        if (!input->made) input->made = std::move(photo);
        // The photo and its place go before the wait for the detector.
        { const image_ops::Image gone = std::move(photo); }
        { const Place gone = std::move(place); }
        auto found = find(*input, times);
        if (!found) return std::move(found).error();
        findings = std::move(*found);
    }
    if (findings.empty()) return ocr_recognition_ppocr::assemble(ocr_recognition_ppocr::Pieces{});
    const Place held = take_place();
    auto reopened = again();
    if (!reopened) return std::move(reopened).error();
    if (reopened->width != width || reopened->height != height) {
        return utils::Error(fmt::format("the photo read again is {} x {}, the detector read {} x {}",
                                        reopened->width, reopened->height, width, height));
    }
    return read(findings, *reopened, times);
}

utils::Result<std::string> OCR::read(const std::vector<ocr_detect_ppocr::DetectFinding>& findings,
                                     const image_ops::Image& image, RunTimes* times) const {
    // The regions' tensors are made on the lanes that read them.
    auto batches = ocr_recognition_prep::batchs_of_crops(
        findings, image, ocr_recognition_prep::TARGET_HEIGHT, ocr_recognition_prep::BASE_WIDTH);

    // Runs overlap, so `times` gets the time during which any run was going on.
    std::mutex timing;
    size_t running = 0;  // guarded by timing
    std::chrono::steady_clock::time_point since;  // guarded by timing
    const ocr_recognition_ppocr::Runner run = [&](const FloatArray& input) {
        if (times != nullptr) {
            std::lock_guard lock(timing);
            if (running++ == 0) since = std::chrono::steady_clock::now();
        }
        auto outputs = run_session(*rec_, input, nullptr);
        if (times != nullptr) {
            std::lock_guard lock(timing);
            times->session_runs += 1;
            if (--running == 0) {
                times->session_seconds +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
            }
        }
        return outputs;
    };
    ocr_recognition_ppocr::Pieces pieces;
    std::optional<utils::Error> first_error;
    size_t failed = 0;
    for (auto& recognised : ocr_recognition_ppocr::recognize_all(run, batches, characters_)) {
        if (!recognised) {
            if (!first_error) first_error = std::move(recognised).error();
            ++failed;
            continue;
        }
        for (auto& piece : *recognised) pieces.push_back(std::move(piece));
    }
    if (!batches.empty() && failed == batches.size()) return std::move(*first_error);
    return ocr_recognition_ppocr::assemble(pieces);
}

}  // namespace tesvani::nn::ocr
