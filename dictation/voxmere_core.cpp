// The recognition core: one dictation from its audio to the focused window.
#include "voxmere/voxmere_core.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::dictation {

namespace {

// Hands the folder back so that the constructor can create it while initialising a const member. A
// folder that already exists is no error.
std::filesystem::path created(std::filesystem::path dir) {
    std::filesystem::create_directories(dir);
    return dir;
}

using Clock = std::chrono::steady_clock;

// The steady clock keeps durations right when the system time is changed meanwhile.
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// Members are initialised in the order of their declaration, so _base_dir is ready when
// _models_dir is built from it. Both folders exist before the loader runs.
VoxmereCore::VoxmereCore(std::filesystem::path base_dir, std::string model_name,
                         std::string language, std::string compute_type, int beam_size,
                         bool vad_filter, std::string initial_prompt, StageCallback on_state,
                         std::function<void(const std::string&)> on_progress, ModelLoader loader,
                         CoreOutput output,
                         std::optional<recognition::EncoderWindow> encoder_window)
    : _base_dir(created(std::move(base_dir))),
      _models_dir(created(_base_dir / "models")),
      _options{std::move(language),       vad_filter,    beam_size, 0.0,
               std::move(initial_prompt), encoder_window},
      _on_state(std::move(on_state)),
      _output(std::move(output)) {
    // No report here: the controller shows its loading state until the model is loaded.
    if (!loader) throw Error(ErrorKind::speech_engine, "no speech model loader was given");
    _model = loader(recognition::ModelRequest{std::move(model_name), "cpu", std::move(compute_type),
                                              _models_dir, std::move(on_progress)});
    // The dictation methods use _model without a test, so a null model has to stop construction
    // here.
    if (!_model) throw Error(ErrorKind::speech_engine, "the speech model loader returned no model");
}

// The dictation methods call this with _serve held, so the callback must not call back into them:
// the mutex is not recursive.
void VoxmereCore::_set_state(Stage st) noexcept {
    if (!_on_state) return;
    try {
        _on_state(st);
    } catch (...) {
        // A broken display must never stop a dictation.
    }
}

std::string VoxmereCore::transcribe_and_inject(const std::string& wav_path) {
    // Taken before the file is read, so a waiting call neither reports a stage nor loads audio
    // until its turn comes.
    std::lock_guard serve(_serve);
    _set_state(Stage::transcribing);
    try {
        const Audio audio = recognition::load_audio(path_from_utf8(wav_path));
        DeliveredText delivered = _deliver(audio);
        _set_state(delivered.format_error.empty() ? Stage::done : Stage::error);
        // A member of a local is not moved implicitly on return, hence the explicit move.
        return std::move(delivered.text);
    } catch (...) {
        _set_state(Stage::error);
        throw;
    }
}

DeliveredText VoxmereCore::transcribe_and_deliver(Recording recording) {
    std::lock_guard serve(_serve);
    _set_state(Stage::transcribing);
    try {
        // The conversion sits inside the try so that unusable samples are also reported as an
        // error before the exception leaves.
        const Audio audio = recognition::audio_from_samples(
            std::move(recording.samples), recording.channels, recording.sample_rate);
        DeliveredText delivered = _deliver(audio);
        _set_state(delivered.format_error.empty() ? Stage::done : Stage::error);
        return delivered;
    } catch (...) {
        _set_state(Stage::error);
        throw;
    }
}

DeliveredText VoxmereCore::transcribe_and_deliver(const Audio& audio) {
    std::lock_guard serve(_serve);
    _set_state(Stage::transcribing);
    try {
        DeliveredText delivered = _deliver(audio);
        _set_state(delivered.format_error.empty() ? Stage::done : Stage::error);
        return delivered;
    } catch (...) {
        _set_state(Stage::error);
        throw;
    }
}

Recognised VoxmereCore::recognise(const Audio& audio) {
    std::lock_guard serve(_serve);
    return _recognise(audio);
}

// The caller must hold _serve, as the model is shared by all calls.
Recognised VoxmereCore::_recognise(const Audio& audio) {
    Recognised r;
    const Clock::time_point start = Clock::now();
    recognition::TranscribeOptions options = _options;
    // The settings are copied for each call because the filter's findings go into this call's own
    // result, while _options stays constant.
    options.quiet_speech = &r.quiet_speech;
    r.segments = _model->transcribe(audio, options);
    r.model_seconds = since(start);
    std::string joined;
    for (const recognition::Segment& segment : r.segments) joined += segment.text;
    // Trimming comes after joining, so spaces between segments survive: " Hello" and " world" give
    // "Hello world". Malformed UTF-8 throws here, outside the try, and so is not held as a
    // formatter failure.
    r.transcript = trim_utf8(joined);
    try {
        r.result = formatting::postprocess(r.transcript, _base_dir, &r.file_problems);
    } catch (...) {
        r.format_error = std::current_exception();
    }
    r.seconds = since(start);
    return r;
}

DeliveredText VoxmereCore::_deliver(const Audio& audio) {
    DeliveredText delivered;
    // The audio is already mono at the model's rate, so samples count time directly: 48000 at 16
    // kHz are 3 seconds. The cast keeps the fraction.
    delivered.recording_seconds =
        static_cast<double>(audio.samples.size()) / recognition::SAMPLE_RATE;
    Recognised r = _recognise(audio);
    delivered.recognition_seconds = r.seconds;
    delivered.file_problems = std::move(r.file_problems);
    delivered.quiet_spans = r.quiet_speech.spans;
    delivered.quiet_loudest_dbfs = r.quiet_speech.loudest_dbfs;
    delivered.quiet_floor_dbfs = r.quiet_speech.floor_dbfs;
    delivered.only_quiet_speech = r.quiet_speech.nothing_kept;

    if (r.format_error) {
        // One bad entry in a user's file must not cost what was said: the user pastes it.
        delivered.format_error = describe_error(r.format_error);
        delivered.text = r.transcript;
        // Holds until the clipboard call has returned without throwing; an empty transcript is not
        // offered to the clipboard and stays here.
        delivered.destination = Destination::nowhere;
        if (!r.transcript.empty()) {
            try {
                _output.leave_on_clipboard(r.transcript);
                delivered.destination = Destination::clipboard;
            } catch (...) {
                // A clipboard failure is added to the formatter's message instead of thrown, so
                // the caller still receives the text.
                delivered.format_error +=
                    "; the clipboard: " + describe_error(std::current_exception());
            }
        }
        return delivered;
    }
    const Clock::time_point typing = Clock::now();
    // An action takes precedence over text. It leaves delivered.text empty and the destination at
    // its default, focused_window.
    if (const std::optional<formatting::Action> action = r.result.action_kind()) {
        switch (*action) {
            case formatting::Action::undo:
                _output.send_ctrl_z();
                break;
            case formatting::Action::backspace:
                _output.send_backspace();
                break;
            case formatting::Action::unknown:
                delivered.unknown_action = *r.result.action;
                break;
        }
    } else if (!r.result.text.empty()) {
        // The flag asks for the trailing space, which delivered.text does not include. The text is
        // moved only after the call, which still needs it.
        delivered.destination = _output.inject_text_with_fallback(r.result.text, true);
        delivered.text = std::move(r.result.text);
    }
    delivered.typing_seconds = since(typing);
    return delivered;
}

}  // namespace voxmere::dictation
