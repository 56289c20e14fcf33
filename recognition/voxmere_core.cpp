// The recognition core: one dictation from its audio to the focused window.
#include "voxmere/voxmere_core.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "voxmere/dictation_formatter.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::recognition {

namespace {

// The two actions the core carries out; any other action name does nothing.
enum class CoreAction { undo, backspace };

// An empty optional compares unequal to both names, so a result without an action and one with an
// unknown action both give nullopt; the caller tells them apart by looking at the optional name
// itself.
std::optional<CoreAction> core_action(const std::optional<std::string>& name) noexcept {
    if (name == "UNDO") return CoreAction::undo;
    if (name == "BACKSPACE") return CoreAction::backspace;
    return std::nullopt;
}

// Returns the path so that the directory can be made inside a member initializer. An existing
// directory is accepted, missing parents are created, and a failure throws and so ends the
// construction.
std::filesystem::path created(std::filesystem::path dir) {
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

// models_dir is built from base_dir, so base_dir must stay declared before it in the class:
// members are initialised in declaration order, not in the order of this list.
VoxmereCore::VoxmereCore(std::filesystem::path base_dir_, std::string model_name,
                         std::string language_, std::string compute_type, int beam_size_,
                         bool vad_filter_, std::string initial_prompt_,
                         std::function<void(const std::string&)> on_state_,
                         std::function<void(const std::string&)> on_progress, ModelLoader loader,
                         CoreOutput output)
    : base_dir(created(std::move(base_dir_))),
      models_dir(created(base_dir / "models")),
      language(std::move(language_)),
      beam_size(beam_size_),
      vad_filter(vad_filter_),
      initial_prompt(std::move(initial_prompt_)),
      on_state(std::move(on_state_)),
      _output(std::move(output)) {
    // No report here: the controller shows its loading state until the model is loaded.
    if (!loader) throw Error(ErrorKind::speech_engine, "no speech model loader was given");
    model = loader(ModelRequest{std::move(model_name), "cpu", std::move(compute_type), models_dir,
                                std::move(on_progress)});
    if (!model) throw Error(ErrorKind::speech_engine, "the speech model loader returned no model");
}

// Also runs inside a catch block just before the rethrow, where an exception escaping from the
// callback would hide the real failure.
void VoxmereCore::_set_state(const std::string& st) noexcept {
    if (!on_state) return;
    try {
        on_state(st);
    } catch (...) {
        // A broken display must never stop a dictation.
    }
}

// A load failure is stored rather than thrown, and _transcribe_guarded rethrows it, so it reaches
// the caller and the "error" state the same way as a failed recognition.
PendingAudio VoxmereCore::take_audio(const std::string& wav_path) noexcept {
    PendingAudio pending;
    try {
        pending.audio = load_audio(path_from_utf8(wav_path));
    } catch (...) {
        pending.error = std::current_exception();
    }
    return pending;
}

PendingAudio VoxmereCore::take_samples(std::vector<float> interleaved, int channels,
                                       int sample_rate) noexcept {
    PendingAudio pending;
    try {
        pending.audio = audio_from_samples(std::move(interleaved), channels, sample_rate);
    } catch (...) {
        pending.error = std::current_exception();
    }
    return pending;
}

std::string VoxmereCore::transcribe_and_inject(const std::string& wav_path) {
    return transcribe_and_inject(take_audio(wav_path));
}

std::string VoxmereCore::transcribe_and_inject(PendingAudio audio) {
    return transcribe_and_deliver(std::move(audio)).text;
}

// The lock is held from the first state report to the last, so two dictations cannot mix their
// states or their typing.
DeliveredText VoxmereCore::transcribe_and_deliver(PendingAudio audio) {
    std::lock_guard serve(_serve);
    _set_state("transcribing");
    try {
        DeliveredText delivered = _transcribe_guarded(audio);
        // A formatting failure comes back as a value, not an exception: the state is "error", yet
        // the caller still receives the raw transcript.
        _set_state(delivered.format_error.empty() ? "done" : "error");
        return delivered;
    } catch (...) {
        _set_state("error");
        throw;
    }
}

DeliveredText VoxmereCore::_transcribe_guarded(PendingAudio& audio) {
    // The stored error goes first: a failed load also leaves the audio empty, and the general
    // message below would hide the cause.
    if (audio.error) std::rethrow_exception(audio.error);
    if (!audio.audio) throw Error(ErrorKind::audio, "the dictation holds no audio");

    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t) {
        return std::chrono::duration<double>(Clock::now() - t).count();
    };
    DeliveredText delivered;
    // The cast comes before the division to keep the fraction: SAMPLE_RATE / 2 samples give 0.5,
    // not 0.
    delivered.recording_seconds = static_cast<double>(audio.audio->samples.size()) / SAMPLE_RATE;
    const Clock::time_point start = Clock::now();

    const TranscribeOptions options{language, vad_filter, beam_size, 0.0, initial_prompt};
    std::string joined;
    // Segments are joined without a separator, so the spacing between them is whatever their texts
    // carry; only the outer ends are trimmed.
    for (const Segment& segment : model->transcribe(*audio.audio, options)) joined += segment.text;
    const std::string transcript = trim_utf8(joined);

    formatting::FormatResult result;
    try {
        result = formatting::postprocess(transcript, base_dir, &delivered.file_problems);
    } catch (...) {
        // One bad entry in a user's file must not cost what was said: the user pastes it.
        delivered.recognition_seconds = since(start);
        delivered.format_error = describe_error(std::current_exception());
        delivered.text = transcript;
        // Set before the attempt and raised to clipboard only after the call returns, so a
        // throwing clipboard leaves the destination at nowhere.
        delivered.destination = TextDestination::nowhere;
        if (!transcript.empty()) {
            try {
                _output.leave_on_clipboard(transcript);
                delivered.destination = TextDestination::clipboard;
            } catch (...) {
                // Appended, so the formatting error stays in front of the clipboard one.
                delivered.format_error +=
                    "; the clipboard: " + describe_error(std::current_exception());
            }
        }
        return delivered;
    }
    delivered.recognition_seconds = since(start);
    const Clock::time_point typing = Clock::now();
    // An action wins over text: "UNDO" sends the keystroke and types nothing, while a name such as
    // "SAVE" is only recorded in unknown_action. In both cases delivered.text is left unset, even
    // if the result holds text.
    if (const std::optional<CoreAction> action = core_action(result.action)) {
        switch (*action) {
            case CoreAction::undo:
                _output.send_ctrl_z();
                break;
            case CoreAction::backspace:
                _output.send_backspace();
                break;
        }
    } else if (result.action) {
        delivered.unknown_action = *result.action;
    } else if (!result.text.empty()) {
        // If this throws, the whole dictation fails through transcribe_and_deliver; the clipboard
        // fallback above covers formatting errors only.
        delivered.destination = _output.inject_text_with_fallback(result.text, true);
        delivered.text = result.text;
    }
    delivered.typing_seconds = since(typing);
    return delivered;
}

}  // namespace voxmere::recognition
