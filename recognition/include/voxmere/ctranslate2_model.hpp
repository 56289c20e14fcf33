// The speech engine: Whisper run by CTranslate2 behind our WhisperGenerator, and the loader
// that puts the model files, the engine and our pipeline together.
//
// In a build without CTranslate2 (VOXMERE_WITH_CTRANSLATE2 off or the package not found) both
// functions throw Error("SpeechEngineError") that says how to build with the engine, before
// any model file is looked for or downloaded.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "voxmere/model_files.hpp"
#include "voxmere/speech_types.hpp"
#include "voxmere/whisper_pipeline.hpp"

namespace voxmere::recognition {

// How the model store fetches missing files (hub, revision, download on or off), passed through
// the loader as it is.
using model_store::ModelFetchSettings;

// The model store's part of a load: the request's model files, found or downloaded.
inline std::filesystem::path ensure_model_files(const ModelRequest& request,
                                                const ModelFetchSettings& settings = {}) {
    return model_store::ensure_model_files(
        {request.model_name, request.models_dir, request.on_progress}, settings);
}

// CPU threads of one generate call (encoder and decoder alike). Measured with Ruy and GNU
// OpenMP on the small model (one 30 s window, 64 beam steps): 4 threads 3.0-3.5 s at about 1.5
// busy cores per thread, 2 threads 4.9-7 s; 8 threads were slower in every run, and on a
// machine with no free core every OpenMP setting collapsed to minutes.
inline constexpr int CTRANSLATE2_THREADS = 4;

// Loads the CTranslate2 Whisper model in model_dir on device ("cpu") with compute_type
// ("int8" etc.). Throws LibraryError("CTranslate2", ...) when the engine refuses the model.
// The generator serves one generate() call at a time.
std::unique_ptr<WhisperGenerator> make_ctranslate2_generator(const std::filesystem::path& model_dir,
                                                             const std::string& device,
                                                             const std::string& compute_type,
                                                             int threads = CTRANSLATE2_THREADS);

// Finds or downloads the files (ensure_model_files), loads the engine and the tokenizer and
// returns our Whisper pipeline over them. default_model_loader() is this with the defaults.
std::unique_ptr<SpeechModel> load_whisper_model(const ModelRequest& request,
                                                const ModelFetchSettings& settings = {},
                                                int threads = CTRANSLATE2_THREADS);

}  // namespace voxmere::recognition
