#pragma once

#include "nn/face/yolov8n_face_with_landmarks.h"
#include "nn/inference/engine/ort_inference.h"
#include "nn/inference/float_array.h"
#include "nn/rgb_image.h"
#include "utils/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The light face detector the program carries (a 320 x 240 single-shot network of receptive-field
// blocks) with its 68-point landmark network. The detector sees a photo in tiles of a few scales,
// so that a face of a fiftieth of the photo's short side is as large as the network's smallest
// prior; the landmark network then places the five points the alignment takes.
namespace tesvani::nn::face::rfb {

inline constexpr uint32_t INPUT_WIDTH = 320;
inline constexpr uint32_t INPUT_HEIGHT = 240;
//! Faces scored at or below this are dropped.
inline constexpr float SCORE_THRESHOLD = 0.7f;
//! Boxes overlapping a better one by more than this are the same face.
inline constexpr float NMS_IOU = 0.4f;
//! The smallest face searched for, as a share of the photo's short side.
inline constexpr float SMALLEST_FACE = 0.02f;

//! One face in the pixels of the image searched.
struct Box {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float score = 0;
};

//! Intersection over union; 0 for boxes without area.
float iou(const Box& a, const Box& b);

//! The boxes no better box overlaps by more than `threshold`, best first.
std::vector<Box> suppress(std::vector<Box> boxes, float threshold);

//! The faces of one network run: `scores` (1 x n x 2, background and face) and `boxes` (1 x n x 4,
//! corners as shares of the input), scored strictly above `threshold`, in input pixels of a
//! `width` x `height` input. Fails for outputs of another form or a value that is not finite.
utils::Result<std::vector<Box>> decode(const inference::FloatArray& scores, const inference::FloatArray& boxes,
                                       float width, float height, float threshold);

//! One network input: the photo scaled by `scale`, the window at (x, y) of it.
struct Tile {
    float scale = 1;
    uint32_t x = 0, y = 0;
};

//! The windows searched over a width x height photo: the whole photo fitted into one input, then
//! each scale doubling up to the one where a face of `SMALLEST_FACE` of the short side reaches the
//! network's smallest size (the photo enlarged twice at most), cut into overlapping inputs. Empty
//! for an empty photo.
std::vector<Tile> plan(uint32_t width, uint32_t height);

//! A box found at one scale of the plan, in photo pixels.
struct Found {
    Box box;
    float scale = 1;
};

//! The faces among the boxes found: the best of each overlapping set (`suppress`), kept when boxes
//! overlapping it were found at two scales or more, or when it is smaller than `small` photo
//! pixels (too small to be seen at a coarser scale). The network takes some round or patterned
//! things for faces at one size only; a face it finds at every size where it is large enough.
std::vector<Box> confirm(const std::vector<Found>& found, float small);

//! The eye centres, the nose tip and the mouth corners (x, y each, the photo's left one first) of
//! 68 points laid out in the usual 68-point scheme (x, y pairs).
std::array<float, 10> five_points(std::span<const float> points);

class Detector {
public:
    //! Over the given models; none, or one that fails to load, leaves it without that session.
    static Detector create(const std::optional<inference::engine::ort_inference::ModelSource>& detector,
                           const std::optional<inference::engine::ort_inference::ModelSource>& landmarks);

    bool has_session() const { return detector_.has_value(); }
    bool has_landmarks() const { return landmarks_.has_value(); }

    //! The faces of the photo, best first, as detection rows in its pixels; without the landmark
    //! network the points are left at the box's centre and marked not visible. Fails without the
    //! detector or when a run fails.
    utils::Result<std::vector<yolov8n_face_with_landmarks::DetectionRow>> detect(const RgbImage& photo) const;

private:
    Detector(std::optional<inference::engine::ort_inference::Session> detector,
             std::optional<inference::engine::ort_inference::Session> landmarks);

    utils::Result<std::array<float, 10>> place_points(const RgbImage& photo, const Box& box) const;

    std::optional<inference::engine::ort_inference::Session> detector_;
    std::optional<inference::engine::ort_inference::Session> landmarks_;
};

//! The error of every detection without the detector's model.
inline constexpr const char* NOT_INITIALISED = "face detector model is not initialized";

}  // namespace tesvani::nn::face::rfb
