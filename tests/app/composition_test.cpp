// The real composition's wiring: the core made through the controller's seam reports through
// the controller's callbacks and hands its failures back through the transcription job.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "os_test_support.hpp"
#include "test_support.hpp"
#include "voxmere/diagnostic_log.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/speech_types.hpp"
#include "voxmere/text.hpp"
#include "voxmere/voxmere_tray.hpp"

using namespace voxmere;
using voxmere::testing::TempDir;
namespace fs = std::filesystem;

namespace {

class SilentModel : public recognition::SpeechModel {
  public:
    std::vector<recognition::Segment> transcribe(const recognition::Audio& audio,
                                                 const recognition::TranscribeOptions&) override {
        heard = audio.samples;
        return {};
    }
    std::vector<float> heard;
};

}  // namespace

TEST(Composition, CoreSeamReportsThroughTheControllerAndPassesSettings) {
    TempDir tmp("vx-compose");
    recognition::ModelRequest seen;
    tray::Backend b = tray::system_backend([&](const recognition::ModelRequest& r) {
        seen = r;
        if (r.on_progress) r.on_progress("modell letoltese 37%");
        return std::make_unique<SilentModel>();
    });
    std::vector<voxmere::dictation::Stage> states;
    std::vector<std::string> progress;
    auto core = b.make_core(
        {tmp.path(), "small", "hu", 8}, [&](voxmere::dictation::Stage s) { states.push_back(s); },
        [&](const std::string& p) { progress.push_back(p); });
    EXPECT_EQ(seen.model_name, "small");
    EXPECT_EQ(seen.compute_type, "int8");
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(progress, std::vector<std::string>{"modell letoltese 37%"});

    // A recording that cannot be used fails the dictation, after "transcribing" and "error".
    EXPECT_ANY_THROW(core->transcribe(tray::Recording{}));
    using voxmere::dictation::Stage;
    EXPECT_EQ(states, (std::vector<Stage>{Stage::transcribing, Stage::error}));
}

// settings.json's model reaches the loader and names the core; an invalid value fails the
// start before any model is loaded.
TEST(Composition, SettingsFileChoosesTheModelOrFailsTheStart) {
    TempDir tmp("vx-compose");
    voxmere::testing::write_file(tmp.path() / "settings.json",
                                 R"({"model": "SubZtep/whisper-small-hu-ct2"})");
    std::string seen;
    tray::Backend b = tray::system_backend([&](const recognition::ModelRequest& r) {
        seen = r.model_name;
        return std::make_unique<SilentModel>();
    });
    auto core = b.make_core({tmp.path(), "small", "hu", 8}, {}, {});
    EXPECT_EQ(seen, "SubZtep/whisper-small-hu-ct2");
    EXPECT_EQ(core->model_label(), "SubZtep/whisper-small-hu-ct2");

    voxmere::testing::write_file(tmp.path() / "settings.json", R"({"model": "small"})");
    EXPECT_EQ(b.make_core({tmp.path(), "small", "hu", 8}, {}, {})->model_label(), "");
    EXPECT_TRUE(b.make_core({tmp.path(), "small", "hu", 8}, {}, {})->file_problems().empty());
    // Catches an unusable file's problem being lost on its way to the controller.
    voxmere::testing::write_file(tmp.path() / "settings.json", "{\"model\": \"x/y\",}");
    const auto problems = b.make_core({tmp.path(), "small", "hu", 8}, {}, {})->file_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("settings.json: not valid JSON: line 1"), std::string::npos)
        << problems[0];
    voxmere::testing::write_file(tmp.path() / "settings.json", R"({"threads": 0})");
    seen.clear();
    try {
        b.make_core({tmp.path(), "small", "hu", 8}, {}, {});
        ADD_FAILURE() << "an invalid setting was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), voxmere::ErrorKind::settings);
        EXPECT_NE(std::string(e.what()).find("settings.json: \"threads\""), std::string::npos);
    }
    EXPECT_EQ(seen, "");
}

// Guards that the recogniser hears the recording from memory: no WAV file exists at all, and a
// stereo recording is mixed down to mono.
TEST(Composition, TheRecordingReachesTheModelFromMemory) {
    TempDir tmp("vx-compose");
    SilentModel* model = nullptr;
    tray::Backend b = tray::system_backend([&](const recognition::ModelRequest&) {
        auto m = std::make_unique<SilentModel>();
        model = m.get();
        return m;
    });
    auto core = b.make_core({tmp.path(), "small", "hu", 8}, {}, {});
    core->transcribe(tray::Recording{{0.5f, -0.25f, 0.125f}, 16000, 1});
    EXPECT_EQ(model->heard, (std::vector<float>{0.5f, -0.25f, 0.125f}));
    core->transcribe(tray::Recording{{0.5f, 0.25f, -1.0f, 0.0f}, 16000, 2});
    EXPECT_EQ(model->heard, (std::vector<float>{0.375f, -0.5f}));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "last_dictation.wav"));
}

TEST(Composition, ModelLoadFailureLeavesTheIdleReportAndThrows) {
    TempDir tmp("vx-compose");
    tray::Backend b = tray::system_backend(
        [](const recognition::ModelRequest&) -> std::unique_ptr<recognition::SpeechModel> {
            throw Error(voxmere::ErrorKind::model, "no model");
        });
    std::vector<voxmere::dictation::Stage> states;
    EXPECT_THROW(b.make_core({tmp.path(), "small", "hu", 8},
                             [&](voxmere::dictation::Stage s) { states.push_back(s); }, {}),
                 Error);
    EXPECT_TRUE(states.empty());
}

// A failure before the tray loop is shown and ends the program with a non-zero status; a base
// folder that cannot be made fails before the log exists.
TEST(RunVoxmere, StartFailuresAreShownAndReturnNonZero) {
    TempDir tmp("vx-run");
    const std::string home = voxmere::path_to_utf8(tmp.path() / "base");
    std::optional<voxmere::testing::ScopedEnv> env;
    env.emplace("VOXMERE_HOME", home);
    // The instance lock of this run only, not that of a Voxmere of this user.
    const voxmere::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", voxmere::path_to_utf8(tmp.path()));
    tray::ProgramOptions options;
    options.make_tray = [](std::string, tray::Image, std::string,
                           std::vector<tray::MenuItem>) -> std::unique_ptr<tray::TrayIcon> {
        throw Error(voxmere::ErrorKind::tray, "no notification area");
    };
    voxmere::testing::ShownErrors shown("Voxmere hiba");
    EXPECT_EQ(tray::run_voxmere(options), 1);
    EXPECT_NE(shown.take().find("TrayError: no notification area"), std::string::npos);
    const std::string log = voxmere::testing::read_file(tmp.path() / "base" / "tray_debug.log");
    EXPECT_NE(log.find("] voxmere_tray start\r\n"), std::string::npos);
    EXPECT_EQ(log.find("TrayApp init"), std::string::npos);

    voxmere::testing::write_file(tmp.path() / "file", "x");
    const std::string blocked = voxmere::path_to_utf8(tmp.path() / "file" / "base");
    env.reset();
    env.emplace("VOXMERE_HOME", blocked);
    EXPECT_EQ(tray::run_voxmere(options), 1);
    EXPECT_NE(shown.take().find("FileSystemError: "), std::string::npos);
    env.reset();
    tray::set_log_file({});
}

// Catches a chosen chord or mode that is not read, an invalid one that falls back silently, and
// an error that does not name its setting.
TEST(Composition, TheDetectorUsesTheHotkeyOfSettingsJsonAndNamesAnInvalidOne) {
    TempDir tmp("vx-hotkey");
    const tray::Backend b = tray::system_backend();
    const auto detector_text = [&](const std::string& settings) {
        voxmere::testing::write_file(tmp.path() / "settings.json", settings);
        return b
            .make_detector(
                tmp.path(), [] {}, [] {}, {})
            ->hotkey_text();
    };
    EXPECT_EQ(detector_text("{}"), "jobb Ctrl + jobb Shift");
    EXPECT_EQ(detector_text(R"({"hotkey": ["LeftCtrl", "LeftWin"]})"), "bal Ctrl + bal Windows");
    EXPECT_EQ(detector_text(R"({"hotkey": ["F13"], "hotkey_mode": "toggle"})"),
              "F13" + std::string(tray::TOGGLE_MODE_TEXT));

    const struct {
        const char* settings;
        const char* error;
    } invalid[] = {
        {R"({"hotkey": "F13"})",
         R"(settings.json: "hotkey" must be a list of key names such as ["RightCtrl", "RightShift"], not "F13")"},
        {R"({"hotkey": []})",
         R"(settings.json: "hotkey" must name one to three keys held together, not 0)"},
        {R"({"hotkey": ["LeftShift"]})", R"(settings.json: "hotkey" cannot be LeftShift alone)"},
        {R"({"hotkey": ["F13", "F13"]})", R"(settings.json: "hotkey" names F13 twice)"},
        {R"({"hotkey": ["Menu", "F13"]})",
         R"(settings.json: "hotkey" names an unknown key "Menu")"},
        {R"({"hotkey_mode": "press"})",
         R"(settings.json: "hotkey_mode" must be "hold" or "toggle", not "press")"},
        {R"({"hotkey_mode": true})",
         R"(settings.json: "hotkey_mode" must be "hold" or "toggle", not true)"},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.settings);
        try {
            detector_text(c.settings);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), voxmere::ErrorKind::settings);
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
}

// Catches a non-text choice taken silently or named wrongly, a save that loses the user's other
// settings or their order, and a broken file overwritten (it is the user's to mend) or a
// temporary file left behind.
TEST(Composition, TheMicrophoneIsReadFromAndSavedToSettingsJson) {
    TempDir tmp("vx-mic");
    const tray::Backend b = tray::system_backend();
    const fs::path file = tmp.path() / "settings.json";
    EXPECT_EQ(b.saved_microphone(tmp.path()), "");
    for (const char* settings :
         {R"({"microphone": 3})", R"({"microphone": ["a"]})", R"({"microphone": null})"}) {
        SCOPED_TRACE(settings);
        voxmere::testing::write_file(file, settings);
        try {
            b.saved_microphone(tmp.path());
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), voxmere::ErrorKind::settings);
            EXPECT_EQ(std::string(e.what()).rfind("settings.json: \"microphone\" must be", 0), 0u)
                << e.what();
        }
    }
    voxmere::testing::write_file(file, R"({"microphone": ""})");
    EXPECT_EQ(b.saved_microphone(tmp.path()), "");

    // Made when absent; then the other members stay, in their order.
    fs::remove(file);
    b.save_microphone(tmp.path(), "USB headset");
    EXPECT_EQ(b.saved_microphone(tmp.path()), "USB headset");
    voxmere::testing::write_file(
        file, "\xEF\xBB\xBF{\"threads\": 2, \"microphone\": \"old\", \"hotkey\": [\"Pause\"]}");
    b.save_microphone(tmp.path(), "Mikrofon (Realtek) \xC3\xA9");
    EXPECT_EQ(voxmere::testing::read_file(file),
              "{\n  \"threads\": 2,\n  \"microphone\": \"Mikrofon (Realtek) \xC3\xA9\",\n"
              "  \"hotkey\": [\n    \"Pause\"\n  ]\n}\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "settings.json.tmp"));

    for (const std::string broken :
         {std::string("{\"threads\": 2,}"), std::string("[1]"), std::string("\xFF\xFE{\0}\0", 6)}) {
        voxmere::testing::write_file(file, broken);
        try {
            b.save_microphone(tmp.path(), "x");
            ADD_FAILURE() << "saved over " << broken;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), voxmere::ErrorKind::settings);
            EXPECT_NE(std::string(e.what()).find("the microphone is not saved"), std::string::npos);
        }
        EXPECT_EQ(voxmere::testing::read_file(file), broken);
    }
}
