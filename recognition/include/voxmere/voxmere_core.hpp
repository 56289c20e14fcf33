// The recognition core (module voxmere_core): owns the speech model and the settings of every
// transcription, transcribes one dictation, formats it and carries out the result.
//
// Usage (what the dictation controller does):
//
//   VoxmereCore core(BASE_DIR, MODEL_NAME, LANGUAGE, "int8", BEAM_SIZE, true, INITIAL_PROMPT,
//                    on_state);                          // back-end thread; blocks while loading
//   ...
//   PendingAudio audio = core.take_samples(samples, 1, 16000);   // hook thread, at the release
//   std::thread([&core, a = std::move(audio)]() mutable {
//       core.transcribe_and_inject(std::move(a));        // worker thread
//   }).detach();
//
// Threads: the constructor runs once, on any thread, and may block for a long time (model
// files can be downloaded). take_audio() may be called from any thread. transcribe_and_inject()
// may be called from several threads at once: the calls are served one after another, so the
// texts of two dictations never reach the focused window interleaved. Every report happens on
// the thread that makes it.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmere/speech_types.hpp"

namespace voxmere::recognition {

// The audio of one dictation, read as soon as it was saved: either the samples or the failure
// of reading them, which transcribe_and_inject() reports like any other failure.
struct PendingAudio {
    std::optional<Audio> audio;
    std::exception_ptr error;
};

// Where a dictated text ended up.
enum class TextDestination {
    focused_window,  // typed (or pasted) into it
    clipboard,       // the window would have dropped our input (it runs elevated), or the
                     // formatting failed: the text waits on the clipboard for the user to paste
    nowhere,         // the formatting failed and the clipboard refused the text too
};

// Where the core's results go. Each function throws when its output cannot be delivered.
struct CoreOutput {
    std::function<void()> send_ctrl_z;
    std::function<void()> send_backspace;
    std::function<TextDestination(std::string_view text, bool add_trailing_space)>
        inject_text_with_fallback;
    // Puts text on the clipboard for the user to paste, typing nothing.
    std::function<void(std::string_view text)> leave_on_clipboard;
};

// A dictation's outcome: the delivered text without its trailing space (empty after an action
// or for an empty transcript), and where it went.
struct DeliveredText {
    std::string text;
    TextDestination destination = TextDestination::focused_window;
    // What the dictation took, for the log: the recording's length, the recognition (the
    // speech model and the formatter) and the typing (or the action's keystrokes), in seconds.
    double recording_seconds = 0;
    double recognition_seconds = 0;
    double typing_seconds = 0;
    // The formatter's failure (its error description), when it failed: text is then the
    // recognised text unformatted, left on the clipboard (or nowhere), never typed.
    std::string format_error;
    // An action name that the core does not carry out; nothing was typed for it.
    std::string unknown_action;
    // The formatter's files that were present but unusable, one line each (see _load_json).
    std::vector<std::string> file_problems;
    // Speech the voice filter left out as too quiet to be the user's (none when spans is 0).
    QuietSpeech quiet_speech;
};

// Binds CoreOutput to voxmere::output's send_ctrl_z, send_backspace and
// inject_text_with_fallback on the system's input and clipboard facilities.
CoreOutput system_output();

class VoxmereCore {
  public:
    // Creates base_dir and base_dir/"models" (with parents), then loads the model with
    // {model_name, "cpu", compute_type, models_dir, on_progress}; reports no state meanwhile.
    // Throws when a folder cannot be created or the model cannot be loaded.
    VoxmereCore(std::filesystem::path base_dir, std::string model_name = MODEL_NAME,
                std::string language = LANGUAGE, std::string compute_type = COMPUTE_TYPE,
                int beam_size = BEAM_SIZE, bool vad_filter = true,
                std::string initial_prompt = INITIAL_PROMPT,
                std::function<void(const std::string&)> on_state = {},
                std::function<void(const std::string&)> on_progress = {},
                ModelLoader loader = default_model_loader(), CoreOutput output = system_output());

    VoxmereCore(const VoxmereCore&) = delete;
    VoxmereCore& operator=(const VoxmereCore&) = delete;

    // Decodes the file now, so that a newer recording saved under the same name later does not
    // change what this dictation transcribes. Never throws: a failure is kept for
    // transcribe_and_inject().
    PendingAudio take_audio(const std::string& wav_path) noexcept;
    // The same for a recording in memory (frames x channels, interleaved): the dictation does
    // not depend on the WAV file being written.
    static PendingAudio take_samples(std::vector<float> interleaved, int channels,
                                     int sample_rate) noexcept;

    // Reports "transcribing", transcribes, formats (postprocess with base_dir) and carries out
    // the result: Ctrl+Z for the action "UNDO", Backspace for "BACKSPACE", nothing for any
    // other action, else the text followed by one space. Reports "done" and returns the
    // delivered text without the space (empty after an action or for an empty transcript).
    // When the formatting fails, the recognised text is left on the clipboard instead, and the
    // result says so (format_error); that is reported as "error" but returns. Any other
    // failure, including a held read failure, is reported as "error" and rethrown unchanged.
    // Blocks while another call is being served.
    std::string transcribe_and_inject(PendingAudio audio);
    std::string transcribe_and_inject(const std::string& wav_path);
    // The same, telling also where the text went.
    DeliveredText transcribe_and_deliver(PendingAudio audio);

    // Calls on_state with the code when it is set; a failure of the callback is ignored.
    void _set_state(const std::string& st) noexcept;

    const std::filesystem::path base_dir;
    const std::filesystem::path models_dir;
    const std::string language;
    const int beam_size;
    const bool vad_filter;
    const std::string initial_prompt;
    const std::function<void(const std::string&)> on_state;
    // Set once by the constructor; owned for the life of the core.
    std::unique_ptr<SpeechModel> model;

  private:
    DeliveredText _transcribe_guarded(PendingAudio& audio);

    CoreOutput _output;
    std::mutex _serve;
};

}  // namespace voxmere::recognition
