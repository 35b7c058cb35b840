#pragma once

#include "utils/error.h"

#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Lookup of the files an installation places beside the program: model files, the inference
// runtime, helper programs. Blocking file-system calls; any thread may call.
namespace tesvani::utils::resource {

//! The fixed installation folder searched last.
constexpr std::string_view SYSTEM_LIBRARY_FOLDER = "/usr/lib/Tesvani";

//! Candidate file names of each model role, the first existing one winning within a folder.
constexpr std::array<std::string_view, 3> IMAGE_EMBEDDING_NAMES = {
    "image_embedding.bin", "image_embedding.onnx", "siglip_vision_patch16_256_multilingual.onnx"};
constexpr std::array<std::string_view, 3> TEXT_EMBEDDING_NAMES = {
    "text_embedding.bin", "text_embedding.onnx", "siglip_text_patch16_256_multilingual.onnx"};
constexpr std::array<std::string_view, 2> TOKENIZER_NAMES = {"tokenizer.bin", "tokenizer.json"};
constexpr std::array<std::string_view, 4> TAGGER_NAMES = {
    "tagger.bin", "tagger.onnx", "wd-vit-tagger-v3.onnx", "wd-vit-tagger-v3_quantized.onnx"};

//! The model files found, one optional path text per role; absent when no candidate exists.
struct Checkout {
    std::optional<std::string> image;
    std::optional<std::string> text;
    std::optional<std::string> tokenizer;
    std::optional<std::string> tagger;
};

//! The folders `try_path` searches, in order: work directory, "./", program folder, system
//! folder. None when there is no work directory.
std::optional<std::vector<std::filesystem::path>> resource_folders();
//! The folders `try_weights_path` searches: "weights" under each of the above ("weights"
//! relative for the current directory). None when there is no work directory.
std::optional<std::vector<std::filesystem::path>> weights_folders();

//! The first existing `folder/name`, folders outer and names inner; none when nothing exists.
std::optional<std::string> search(std::span<const std::filesystem::path> folders,
                                  std::span<const std::string_view> names);

//! The first existing candidate in the resource folders; none without a work directory.
std::optional<std::string> try_path(std::span<const std::string_view> names);
std::optional<std::string> try_path(std::initializer_list<std::string_view> names);

//! The first existing candidate in the weights folders; fails with "can not get work dir" or
//! "path not found".
Result<std::string> try_weights_path(std::span<const std::string_view> names);
Result<std::string> try_weights_path(std::initializer_list<std::string_view> names);

//! The vector store folder ("arroy" of the data directory) in slash form; not created.
std::string arroy();

//! Logs which embedding model files are missing. Never fails.
void check();

//! The model files found for the four roles.
Checkout checkout();

}  // namespace tesvani::utils::resource
