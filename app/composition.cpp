// The program's composition: the controller's seams bound to the real microphone recorder,
// recognition core and chord detector, and the program's run from start to its end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <type_traits>

#include "tray_internal.hpp"
#include "voxmere/ctranslate2_model.hpp"
#include "voxmere/desktop_shell.hpp"
#include "voxmere/diagnostic_log.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/hotkey_manager.hpp"
#include "voxmere/input_devices.hpp"
#include "voxmere/instance_lock.hpp"
#include "voxmere/mic_recorder.hpp"
#include "voxmere/model_settings.hpp"
#include "voxmere/text.hpp"
#include "voxmere/text_injector.hpp"
#include "voxmere/user_choices.hpp"
#include "voxmere/voxmere_core.hpp"
#include "voxmere/voxmere_tray.hpp"

namespace voxmere::tray {

static_assert(std::is_same_v<SpeechModelLoader, recognition::ModelLoader>,
              "ProgramOptions carries the recognition module's own loader type");

namespace {

class MicRecorderSeam : public Recorder {
  public:
    MicRecorderSeam(const std::filesystem::path& base_dir, int preroll_ms)
        : device_(std::make_shared<Synchronized<std::string>>()),
          recorder_(16000, 1, path_to_utf8(base_dir), "last_dictation.wav", preroll_ms,
                    // Every open, the watch's reopening too, takes the device chosen last.
                    [device = device_](int rate, int channels, audio::StreamCallback callback,
                                       bool reopen) {
                        return audio::open_portaudio_device_stream(device->load(), rate, channels,
                                                                   callback, reopen);
                    }) {
        // Lost audio is rare and worth knowing of when a dictation comes out short.
        recorder_.set_on_overflow([](std::uint64_t blocks, std::uint64_t frames) {
            log("Mikrofon: a hangpuffer megtelt, " + std::to_string(blocks) + " blokk (" +
                std::to_string(frames * 1000 / 16000) + " ms) elveszett");
        });
    }
    void start_stream() override { recorder_.start_stream(); }
    void start_recording() override { recorder_.start_recording(); }
    std::optional<Recording> stop_recording() override {
        // The recorder's own value, moved into the dictation's.
        std::optional<audio::MicRecorder::Recording> r = recorder_.stop_recording();
        if (!r) return std::nullopt;
        return Recording{std::move(r->samples), r->sample_rate, r->channels};
    }
    void save_wav(const Recording& r) override { recorder_.save_wav(r.samples); }
    void close() override { recorder_.close(); }
    bool stream_ok() const override { return recorder_.stream_ok(); }
    void watch_stream(std::function<void(std::exception_ptr)> on_lost,
                      std::function<void()> on_restored) override {
        recorder_.set_on_stream_lost(std::move(on_lost));
        recorder_.set_on_stream_restored(std::move(on_restored));
    }
    void use_device(const std::string& id) override {
        const std::string previous = device_->load();
        if (id == previous) return;
        device_->store(id);
        try {
            recorder_.reopen_stream();
        } catch (...) {
            // The previous device stays in use; should it not open either, the watch reports the
            // loss and goes on trying it.
            device_->store(previous);
            try {
                recorder_.reopen_stream();
            } catch (...) {
            }
            throw;
        }
    }

  private:
    std::shared_ptr<Synchronized<std::string>> device_;  // the opener's; "" the default
    audio::MicRecorder recorder_;
};

class VoxmereCoreSeam : public DictationCore {
  public:
    VoxmereCoreSeam(std::unique_ptr<dictation::VoxmereCore> core, std::string model_label)
        : core_(std::move(core)), model_label_(std::move(model_label)) {}
    DeliveredText transcribe(Recording recording) override {
        return core_->transcribe_and_deliver(std::move(recording));
    }
    std::string model_label() const override { return model_label_; }
    std::vector<std::string> file_problems() const override { return start_problems_; }

    std::vector<std::string> start_problems_;

  private:
    std::unique_ptr<dictation::VoxmereCore> core_;
    std::string model_label_;
};

// The chord and mode chosen in settings.json, each checked; an invalid one names its setting.
hotkey::Hotkey chosen_hotkey(const std::filesystem::path& base_dir) {
    const model_store::UserChoices choices = model_store::read_user_choices(base_dir);
    hotkey::Hotkey chosen;
    try {
        if (choices.hotkey) chosen.keys = hotkey::parse_chord(*choices.hotkey);
    } catch (const Error& e) {
        model_store::invalid_setting("hotkey", e.what());
    }
    try {
        if (choices.hotkey_mode) chosen.mode = hotkey::parse_mode(*choices.hotkey_mode);
    } catch (const Error& e) {
        model_store::invalid_setting("hotkey_mode", e.what());
    }
    return chosen;
}

class ChordSeam : public ChordDetector {
  public:
    ChordSeam(hotkey::Hotkey chosen, std::function<void()> on_start, std::function<void()> on_stop,
              std::function<void(std::exception_ptr)> on_error)
        : ptt_(std::move(on_start), std::move(on_stop), std::move(on_error), nullptr,
               std::move(chosen)) {}
    void start() override { ptt_.start(); }
    void stop() override { ptt_.stop(); }
    void restart() override { ptt_.restart(); }
    std::string hotkey_text() const override {
        std::string text = hotkey::hotkey_text_hu(ptt_.hotkey().keys);
        if (ptt_.hotkey().mode == hotkey::HotkeyMode::toggle) text += TOGGLE_MODE_TEXT;
        return text;
    }

  private:
    hotkey::RightCtrlRightShiftPTT ptt_;
};

}  // namespace

Backend system_backend(SpeechModelLoader model_loader) {
    Backend b;
    b.make_recorder = [](const std::filesystem::path& base_dir, int preroll_ms) {
        return std::make_unique<MicRecorderSeam>(base_dir, preroll_ms);
    };
    b.make_core = [model_loader](const CoreSettings& s, StageCallback on_state,
                                 ProgressCallback on_progress) -> std::unique_ptr<DictationCore> {
        // The user's model and thread count, read once per start; an invalid value fails the
        // start like a model that cannot be loaded.
        const model_store::ModelSettings chosen = model_store::read_model_settings(
            s.base_dir,
            {recognition::MODEL_NAME,
             recognition::default_engine_threads(model_store::machine_threads())},
            model_store::machine_threads());
        recognition::ModelLoader loader = model_loader;
        if (!loader)
            loader = [threads = chosen.threads](const recognition::ModelRequest& request) {
                return recognition::load_whisper_model(request, {}, threads);
            };
        // Compute type, voice-activity filter and prompt stay at the core's own defaults.
        auto core = std::make_unique<dictation::VoxmereCore>(
            s.base_dir, chosen.default_model ? s.model_name : chosen.model, s.language,
            recognition::COMPUTE_TYPE, s.beam_size, true, recognition::INITIAL_PROMPT,
            std::move(on_state), std::move(on_progress), loader);
        auto seam = std::make_unique<VoxmereCoreSeam>(std::move(core),
                                                      chosen.default_model ? "" : chosen.model);
        if (!chosen.problem.empty()) seam->start_problems_.push_back(chosen.problem);
        return seam;
    };
    b.make_detector = [](const std::filesystem::path& base_dir, std::function<void()> on_start,
                         std::function<void()> on_stop,
                         std::function<void(std::exception_ptr)> on_error) {
        return std::make_unique<ChordSeam>(chosen_hotkey(base_dir), std::move(on_start),
                                           std::move(on_stop), std::move(on_error));
    };
    b.copy_text = [](const std::string& text) {
        output::system_clipboard().set_text(utf8_to_utf16(text),
                                            output::ClipboardHistory::excluded);
    };
    b.list_microphones = [] {
        std::vector<Microphone> out;
        for (audio::InputDevice& d : audio::list_input_devices())
            out.push_back({std::move(d.id), std::move(d.name), d.is_default});
        return out;
    };
    b.saved_microphone = [](const std::filesystem::path& base_dir) {
        return model_store::read_user_choices(base_dir).microphone.value_or("");
    };
    b.save_microphone = [](const std::filesystem::path& base_dir, const std::string& id) {
        model_store::save_microphone(base_dir, id);
    };
    b.autostart_enabled = [] { return autostart_enabled(this_program()); };
    b.set_autostart = [](bool on) { set_autostart(this_program(), on); };
    return b;
}

int run_voxmere(const ProgramOptions& options) {
    // Never destroyed: the background threads use it until the process ends.
    TrayApp* app = nullptr;
    // Held until the process ends; the system releases it then.
    static std::unique_ptr<InstanceLock> instance;
    auto claim_instance = [] {
        try {
            instance = std::make_unique<InstanceLock>();
            return instance->held();
        } catch (...) {
            // A lock that cannot be made must not keep the user from dictating.
            log("HIBA instance lock: " + describe_error(std::current_exception()));
            return true;
        }
    };
    try {
        Backend backend = system_backend(options.model_loader);
        backend.make_tray = options.make_tray;
        app = _start_program(std::move(backend), app_paths::system_environment(), claim_instance)
                  .release();
    } catch (...) {
        show_startup_error(describe_error(std::current_exception()));
        return 1;
    }
    int status = 0;
    if (app != nullptr) {
        try {
            app->run();
        } catch (...) {
            show_startup_error(describe_error(std::current_exception()));
            status = 1;
        }
    }
    // Detached threads may still run and use the controller, the core and the recorder:
    // end without running destructors.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    end_process(status);
}

}  // namespace voxmere::tray
