// The speech engine: Whisper run by CTranslate2 behind our WhisperGenerator, and the loader
// that puts the model files, the engine and our pipeline together.
//
// In a build without CTranslate2 (VOXMERE_WITH_CTRANSLATE2 off or the package not found) both
// functions throw Error(ErrorKind::speech_engine) that says how to build with the engine, before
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

// The most CPU threads of one generate call (encoder and decoder alike): on a machine with
// many free cores, 8 threads were slower than 4 in every run.
inline constexpr int CTRANSLATE2_THREADS = 4;

// The default thread count on a machine with this many cores (logical processors): one thread
// per core, at most CTRANSLATE2_THREADS. Measured with the engine's own pool and Ruy without
// spinning (bench/engine_threads.sh: whisper-small int8, a 5 s dictation, pinned cores, two
// runs): on 4 cores 4 threads 3.2-4.1 s idle against 3.8-4.2 s for 2, and with 4 busy loops on
// those cores about twice the idle time for both; on 2 cores 2 threads beat 1 idle and loaded.
// With spinning threads (GNU OpenMP's default, Ruy's 2 ms) as many threads as cores had
// collapsed to 5-15 times slower; without them one thread per core no longer does.
constexpr int default_engine_threads(int cores) {
    return cores < 1 ? 1 : (cores > CTRANSLATE2_THREADS ? CTRANSLATE2_THREADS : cores);
}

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
