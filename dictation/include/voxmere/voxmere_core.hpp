// The recognition core (module voxmere_core): owns the speech model and the settings of every
// transcription, and carries out one dictation from its samples to the delivered text: the
// speech model (with its voice filter), the formatter, and the keystrokes or the clipboard.
//
// Usage (what the dictation controller does):
//
//   VoxmereCore core(BASE_DIR, MODEL_NAME, LANGUAGE, "int8", BEAM_SIZE, true, INITIAL_PROMPT,
//                    on_stage);                          // back-end thread; blocks while loading
//   ...
//   DeliveredText d = core.transcribe_and_deliver(std::move(recording));   // worker thread
//
// A tool that only wants to see what would be typed calls recognise() on decoded audio: the
// same model, settings and formatter, with nothing reported and nothing delivered.
//
// Threads: the constructor runs once, on any thread, and may block for a long time (model
// files can be downloaded). The dictation calls may be made from several threads at once: they
// are served one after another, so the texts of two dictations never reach the focused window
// interleaved. Every report happens on the thread that makes it.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmere/dictation.hpp"
#include "voxmere/dictation_formatter.hpp"
#include "voxmere/speech_types.hpp"

namespace voxmere::dictation {

using recognition::Audio;
using recognition::ModelLoader;

// Where the core's results go. Each function throws when its output cannot be delivered.
struct CoreOutput {
    std::function<void()> send_ctrl_z;
    std::function<void()> send_backspace;
    std::function<Destination(std::string_view text, bool add_trailing_space)>
        inject_text_with_fallback;
    // Puts text on the clipboard for the user to paste, typing nothing.
    std::function<void(std::string_view text)> leave_on_clipboard;
};

// Binds CoreOutput to voxmere::output's send_ctrl_z, send_backspace and
// inject_text_with_fallback on the system's input and clipboard facilities.
CoreOutput system_output();

// What the speech model and the formatter made of one dictation, before anything is delivered.
struct Recognised {
    std::vector<recognition::Segment> segments;
    // The segments' texts joined as they came, then trimmed.
    std::string transcript;
    // The formatter's result; empty when format_error is set.
    formatting::FormatResult result;
    // The formatter's failure (a bad entry in a user's file), held so that what was said is
    // not lost with it.
    std::exception_ptr format_error;
    // The formatter's files that were present but unusable, one line each.
    std::vector<std::string> file_problems;
    // Wall time of the speech model alone, and of the model and the formatter (seconds).
    double model_seconds = 0;
    double seconds = 0;
    // Speech the voice filter left out as too quiet to be the user's (none when spans is 0).
    recognition::QuietSpeech quiet_speech;
};

class VoxmereCore {
  public:
    using StageCallback = std::function<void(Stage)>;

    // Creates base_dir and base_dir/"models" (with parents), then loads the model with
    // {model_name, "cpu", compute_type, models_dir, on_progress}; reports no state meanwhile.
    // Throws when a folder cannot be created or the model cannot be loaded. encoder_window
    // replaces the model's own (for the accuracy benchmark's tool).
    VoxmereCore(std::filesystem::path base_dir, std::string model_name = recognition::MODEL_NAME,
                std::string language = recognition::LANGUAGE,
                std::string compute_type = recognition::COMPUTE_TYPE,
                int beam_size = recognition::BEAM_SIZE, bool vad_filter = true,
                std::string initial_prompt = recognition::INITIAL_PROMPT,
                StageCallback on_state = {},
                std::function<void(const std::string&)> on_progress = {},
                ModelLoader loader = recognition::default_model_loader(),
                CoreOutput output = system_output(),
                std::optional<recognition::EncoderWindow> encoder_window = std::nullopt);

    VoxmereCore(const VoxmereCore&) = delete;
    VoxmereCore& operator=(const VoxmereCore&) = delete;

    // Reports "transcribing", transcribes, formats (postprocess with base_dir) and carries out
    // the result: Ctrl+Z for the action "UNDO", Backspace for "BACKSPACE", nothing for any
    // other action, else the text followed by one space. Reports "done" and returns the
    // delivered text without the space (empty after an action or for an empty transcript).
    // When the formatting fails, the recognised text is left on the clipboard instead, and the
    // result says so (format_error); that is reported as "error" but returns. Any other
    // failure (samples that cannot be made 16 kHz mono, the model, the output) is reported as
    // "error" and rethrown unchanged. Blocks while another call is being served.
    DeliveredText transcribe_and_deliver(Recording recording);
    DeliveredText transcribe_and_deliver(const Audio& audio);
    // The same for a WAV file, read when the call is served; returns the delivered text.
    std::string transcribe_and_inject(const std::string& wav_path);

    // The model and the formatter alone: no report, nothing typed. Throws what the model
    // throws; a formatter failure is held in the result. Blocks while another call is served.
    Recognised recognise(const Audio& audio);

  private:
    // Calls on_state with the stage; a failure of the callback is ignored.
    void _set_state(Stage st) noexcept;
    Recognised _recognise(const Audio& audio);
    DeliveredText _deliver(const Audio& audio);

    const std::filesystem::path _base_dir;
    const std::filesystem::path _models_dir;
    const recognition::TranscribeOptions _options;
    const StageCallback _on_state;
    // Set once by the constructor; owned for the life of the core.
    std::unique_ptr<recognition::SpeechModel> _model;
    CoreOutput _output;
    std::mutex _serve;
};

}  // namespace voxmere::dictation
