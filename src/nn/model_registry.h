#pragma once

#include "utils/error.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The one list of the models the program can use: their file names, the folders they are looked
// up in, whether a file (or compiled-in copy) is there now and how its last load went. Features
// that need a model ask here first, so that a missing model is reported by name, never as an empty
// success. Presence is looked up anew on every call: a file added later is picked up at once.
namespace tesvani::nn::model_registry {

enum class Model {
    ImageEmbedding,
    TextEmbedding,
    Tokenizer,
    Tagger,
    ImageFeature,
    BlurDetector,
    FaceDetector,
    FaceEmbedder,
    FaceVerifier,
    TextRecognition,
};

//! Every model, in the order the diagnostics list them.
std::span<const Model> all();

//! The stable id of a model ("face_detector"), used by the web interface to name it.
std::string_view id(Model model);
//! The model's name in messages ("face detector").
std::string_view name(Model model);
//! The file names looked up, in the order tried; empty for a model that is only compiled in.
std::span<const std::string_view> files(Model model);
//! The file name to suggest for a model that is missing.
std::string_view suggested_file(Model model);

//! How the last load of a model went in this process.
enum class Load { NotTried, Loaded, Failed };

//! A model's state now.
struct Status {
    Model model;
    //! The file found, as the lookup gives it; none when only compiled in or missing.
    std::optional<std::string> path = std::nullopt;
    //! The program carries the model itself.
    bool built_in = false;
    //! How the last load of what is found now (this very file, else the compiled-in copy) went: a
    //! file replaced or added since counts as not tried.
    Load load = Load::NotTried;
    //! Why the last load failed (empty unless `load` is Failed).
    std::string load_error = {};
    //! The file name of what is used (the file found, else the compiled-in model's name); none
    //! when missing. The face detector's tells the named detector from the light one.
    std::optional<std::string> in_use = std::nullopt;

    bool present() const { return path.has_value() || built_in; }
};

//! The state of one model; blocking file-system lookups.
Status status(Model model);

//! The folders searched for model files, in order (the work directory's "weights" first).
std::vector<std::string> folders();
//! The folder to put a missing model file in: the work directory's "weights" folder.
std::string install_folder();

//! Ok when the model is present and loads; else the error "<feature> needs the <name> model
//! (<file>), which is not installed: put it in <folder>", or, for a model that is there but does
//! not load, "<feature> needs the <name> model (<file>), which failed to load from <path>: <why>".
//! What is found now and was never loaded is loaded once here (blocking), so that work is refused
//! before it is queued rather than dropped by its workers.
utils::Result<void> require(Model model, std::string_view feature);
//! `require` over several models: the first missing or broken one is reported.
utils::Result<void> require(std::initializer_list<Model> models, std::string_view feature);

//! Records a load of the model file at `path` (matched by its file name); `error` is null when it
//! loaded. Paths that are no model of the list are ignored. Any thread may call.
void note_load(std::string_view path, const utils::Error* error);
//! Records a load of a model's compiled-in copy, named by its file name.
void note_built_in_load(std::string_view file_name, const utils::Error* error);

//! Forgets every recorded load (tests).
void reset();

}  // namespace tesvani::nn::model_registry
