/*
 * Hands out the model and dictionary bytes linked into the program as non-owning views, each
 * spanning a begin and an end symbol, without copying.
 */
#include "nn/ocr/models.h"

// Defined by the generated assembly that includes the model files.
extern "C" const uint8_t tesvani_ocr_detector_begin[];
// Marks one past the last byte; only its address is used, never its content.
extern "C" const uint8_t tesvani_ocr_detector_end[];
extern "C" const uint8_t tesvani_ocr_recogniser_begin[];
extern "C" const uint8_t tesvani_ocr_recogniser_end[];
extern "C" const char tesvani_ocr_dictionary_begin[];
extern "C" const char tesvani_ocr_dictionary_end[];

namespace tesvani::nn::ocr::models {

std::span<const uint8_t> detector() {
    return {tesvani_ocr_detector_begin,
            size_t(tesvani_ocr_detector_end - tesvani_ocr_detector_begin)};
}

std::span<const uint8_t> recogniser() {
    return {tesvani_ocr_recogniser_begin,
            size_t(tesvani_ocr_recogniser_end - tesvani_ocr_recogniser_begin)};
}

std::string_view dictionary() {
    // The length comes from the symbols, not from a terminating zero, so readers must keep to the
    // view's size.
    return {tesvani_ocr_dictionary_begin,
            size_t(tesvani_ocr_dictionary_end - tesvani_ocr_dictionary_begin)};
}

}  // namespace tesvani::nn::ocr::models
