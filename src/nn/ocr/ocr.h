#pragma once

#include "image_ops/image.h"
#include "nn/inference/engine/ort_inference.h"
#include "nn/inference/float_array.h"
#include "nn/ocr/ocr_recognition_prep.h"
#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Text recognition: a text detector finds the regions, a CTC recogniser reads them, and the
// text comes back laid out in rows.
namespace tesvani::nn::ocr {

//! The error of a call on an engine that lacks a model.
inline constexpr const char* NOT_INITIALISED = "OCR 模型未初始化";
//! The error of a call on an image without pixels.
inline constexpr const char* EMPTY_IMAGE = "图片宽高不能为0";
//! The longest side the detector is given; longer inputs are scaled down to it.
inline constexpr uint32_t MAX_DETECTOR_SIDE = 8192;

//! The recogniser's class labels: "blank", each dictionary line in order (a line feed ends a
//! line, a carriage return before it is dropped, a last line without line feed counts), " ".
std::vector<std::string> character_list(std::string_view dictionary);

//! Width and height of the detector input for an image: the shorter side becomes 736 (960 when
//! the longer side is 1920 or more), the longer one follows the aspect ratio, rounded down to a
//! multiple of 32; a longer side beyond MAX_DETECTOR_SIDE scales both down to it. An image whose
//! shorter side is within that target is not enlarged: each side goes to its nearest multiple
//! of 32 (at least 32, at most MAX_DETECTOR_SIDE).
struct DetectorSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const DetectorSize&) const = default;
};
DetectorSize detector_input_size(uint32_t width, uint32_t height);

//! (v - mean) / std per channel of an (n, 3, h, w) tensor: mean and std 0.5 with `symmetric`,
//! else the ImageNet statistics. Other shapes come back unchanged.
inference::FloatArray input_normalize(inference::FloatArray tensor, bool symmetric);

//! How detector runs share `cpus` processors: at most `runs` at once, each on `threads` threads.
//! A run on a photo holds about a hundred megabytes of working memory, so one run per processor
//! held gigabytes on a large machine; fewer runs with more threads each keep the processors as
//! busy: about a quarter of the processors' count runs (at least two, at most the processors),
//! each with the threads that together cover the processors (at least two). Each run has a
//! session of its own, so that the runs' threads add up instead of sharing one pool.
struct DetectorShare {
    size_t runs = 1;
    int threads = 2;
    bool operator==(const DetectorShare&) const = default;
};
DetectorShare detector_share(size_t cpus);

//! Where a call's time went: the model runs' share, for measurements.
struct RunTimes {
    //! Time during which a model run was going on (runs side by side count once).
    double session_seconds = 0.0;
    size_t session_runs = 0;
};

//! The text-recognition engine: the detector and recogniser sessions and the character list.
//! Read only after construction; the callers decide how threads share it.
class OCR {
    //! The detector's turns and the pictures' places, shared by the threads that call the engine.
    struct Turns;

public:
    //! The engine over the models and dictionary compiled into the program.
    static OCR create();
    //! The engine over given model bytes and dictionary text (borrowed for the call only). A model
    //! that fails to load leaves its session absent; every call then fails with NOT_INITIALISED.
    //! A recogniser whose class count differs from the character list is logged here and makes
    //! every call fail with that mismatch.
    static OCR create(std::span<const uint8_t> detector, std::span<const uint8_t> recogniser,
                      std::string_view dictionary);
    //! The same with the detector's share of the processors given (else that of the processors
    //! this thread may run on).
    static OCR create(std::span<const uint8_t> detector, std::span<const uint8_t> recogniser,
                      std::string_view dictionary, DetectorShare share);

    bool has_detector() const { return !detectors_.empty(); }
    bool has_recogniser() const { return rec_.has_value(); }
    //! The recogniser's class labels.
    const std::vector<std::string>& character_list() const { return characters_; }

    //! The detection pass: the image's text regions in reading order, cut out and batched by
    //! width. An image without text gives no batches.
    utils::Result<std::vector<ocr_recognition_prep::Batch>> detect(const image_ops::Image& image,
                                                                   RunTimes* times = nullptr) const;

    //! The text of the image: pieces of a row joined by their separators, rows by line feeds;
    //! "" when there is none. The regions are read on the calling thread and one it starts. A batch that fails is left out unless every batch fails, which
    //! fails the call with the first error.
    utils::Result<std::string> inference(const image_ops::Image& image,
                                         RunTimes* times = nullptr) const;

    //! The detector runs that may go on at once, and the most that went on at once so far.
    size_t detector_runs() const;
    size_t detector_runs_peak() const;

    //! A caller's place for a picture this engine is to read, taken before the picture is
    //! decoded and let go once it has been read (or once the detector's input is made, see
    //! below): callers waiting for the detector held a decoded photo each. There are half as
    //! many places again as detector runs (3 for 2, 6 for 4): a photo holds its place only while
    //! it is decoded and fitted, and while its text regions are cut out and read.
    class Place {
    public:
        Place(Place&&) noexcept = default;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

    private:
        friend class OCR;
        explicit Place(std::shared_ptr<Turns> turns);
        std::shared_ptr<Turns> turns_;
    };
    //! Waits for a place and takes it.
    Place take_place() const;
    //! The places, and the callers waiting for one now.
    size_t places() const;
    size_t places_waiting() const;

    //! Gives the photo being read back, decoded again, when the detector found text in it.
    using Reopen = std::function<utils::Result<image_ops::Image>()>;
    //! The text of a photo that can be decoded again, read as `inference` reads it: the photo
    //! and the caller's place go once the detector's input is made, so that a caller waiting for
    //! the detector holds only that input; the photo is asked for again (with a place taken
    //! anew) only when the detector found text, to cut the regions out of. A reopened photo of
    //! another size fails the call.
    utils::Result<std::string> inference(image_ops::Image photo, Place place, const Reopen& again,
                                         RunTimes* times = nullptr) const;

private:
    //! The detector's input of a picture: the picture at the detector's size, and the picture's
    //! own size, which the regions are given in.
    struct DetectorInput {
        //! The picture resized or converted, when it had to be.
        std::optional<image_ops::Image> made;
        //! The caller's picture, read as it is when `made` is absent.
        const image_ops::Image* given = nullptr;
        uint32_t width = 0;
        uint32_t height = 0;
        const image_ops::Image& picture() const { return made ? *made : *given; }
    };
    static utils::Result<DetectorInput> detector_input(const image_ops::Image& image);
    //! The detector's regions of the image, laid out in rows.
    utils::Result<std::vector<ocr_detect_ppocr::DetectFinding>> find(const image_ops::Image& image,
                                                                     RunTimes* times) const;
    utils::Result<std::vector<ocr_detect_ppocr::DetectFinding>> find(const DetectorInput& input,
                                                                     RunTimes* times) const;
    //! The text of the regions found in the image.
    utils::Result<std::string> read(const std::vector<ocr_detect_ppocr::DetectFinding>& findings,
                                    const image_ops::Image& image, RunTimes* times) const;

    OCR(std::vector<inference::engine::ort_inference::Session> detectors,
        std::optional<inference::engine::ort_inference::Session> rec,
        std::vector<std::string> characters);

    //! A detector session for each run that may go on at once; empty when the model failed.
    std::vector<inference::engine::ort_inference::Session> detectors_;
    std::optional<inference::engine::ort_inference::Session> rec_;
    std::vector<std::string> characters_;
    //! The detector's turns (one per session), shared by the threads that call this engine.
    std::shared_ptr<Turns> turns_;
    //! Set when the recogniser's class axis is known and differs from the character list.
    bool class_mismatch_ = false;
};

}  // namespace tesvani::nn::ocr
