// voxmere-transcribe's logic: what it prints for a scripted model, and that it fails with the
// program's own message when the model cannot be loaded.
#include "transcribe_tool.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "sound_file_support.hpp"
#include "test_support.hpp"
#include "voxmere/ctranslate2_model.hpp"
#include "voxmere/dictation_formatter.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/model_settings.hpp"

using namespace voxmere::recognition;
using voxmere::testing::TempDir;
using voxmere::testing::utf8;

namespace {

// Runs the command-line tool inside the test process and checks its exit status and its two output
// streams. The run helper hands the tool string streams, a default base directory and a callback
// that turns a thread count into a model loader. The loader in turn receives a ModelRequest and
// returns a scripted model, so a test can record the thread count, the request and the transcribe
// options on their way through. Status 0 is success, 1 a failure of settings, model or audio file,
// and 2 a rejected command line.
class FixedModel : public SpeechModel {
  public:
    // The default of 8 is what the tool passes on without --beam-size. A test that gives the
    // option must build the model with the same number, or the check in transcribe fails.
    explicit FixedModel(int beam_size = 8) : beam_size_(beam_size) {}
    std::vector<Segment> transcribe(const Audio& audio, const TranscribeOptions& o) override {
        // The 4000 samples of write_wav must arrive unchanged in number: the file is already 16
        // kHz mono.
        EXPECT_EQ(audio.samples.size(), 4000u);
        EXPECT_EQ(o.language, "hu");
        EXPECT_EQ(o.beam_size, beam_size_);
        EXPECT_EQ(o.initial_prompt, INITIAL_PROMPT);
        // The texts start with a space and spell punctuation as spoken words, so trimming, joining
        // and formatting each leave a visible trace in the output. The times run past the audio's
        // 0.25 s, which the tool prints as they are.
        return {{0.0, 1.5, " Szia vessző"}, {1.5, 3.25, " hogy vagy kérdőjel"}};
    }

  private:
    int beam_size_;
};

// Writes 4000 samples at 16000 Hz, that is 0.25 s of a constant level. The content does not
// matter, because the scripted models never look at the sample values.
void write_wav(const std::filesystem::path& p) {
    voxmere::testing::write_sound_file(p, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                       std::vector<float>(4000, 0.1f));
}

struct Outcome {
    int status;
    std::string out, err;
};

// The default base path does not exist, so a test that gets as far as needing a base directory
// passes --base-dir.
Outcome run(const std::vector<std::string>& args, const ModelLoader& loader,
            const std::filesystem::path& default_base = "/nonexistent-default",
            int* threads_seen = nullptr) {
    std::ostringstream out, err;
    const int status = voxmere::transcribe_tool::run(
        args, out, err, [&] { return default_base; },
        [&](int threads) {
            // Set only if the tool asks for a loader, so a caller's starting value survives a run
            // that stops earlier.
            if (threads_seen) *threads_seen = threads;
            return loader;
        });
    return {status, out.str(), err.str()};
}

}  // namespace

TEST(TranscribeTool, PrintsSegmentsTranscriptAndFormattedResult) {
    TempDir dir("vx-tool");
    write_wav(dir / "a.wav");
    std::optional<ModelRequest> seen;
    const auto loader = [&](const ModelRequest& r) -> std::unique_ptr<SpeechModel> {
        // An optional tells "the loader was never called" apart from a request with empty fields;
        // it is asserted before it is read below.
        seen = r;
        return std::make_unique<FixedModel>();
    };
    // The directory must exist beforehand: the tool refuses a missing --base-dir with status 2.
    std::filesystem::create_directory(dir / "base");
    const Outcome o = run({utf8(dir / "a.wav"), "--base-dir", utf8(dir / "base")}, loader);
    EXPECT_EQ(o.status, 0) << o.err;
    // Segment lines and the transcript keep the spoken words with the leading space trimmed. Only
    // the result line is formatted: "Szia vessző hogy vagy kérdőjel" becomes "Szia, hogy vagy?".
    EXPECT_EQ(o.out,
              "[0.00 -> 1.50] Szia vessző\n"
              "[1.50 -> 3.25] hogy vagy kérdőjel\n"
              "transcript: Szia vessző hogy vagy kérdőjel\n"
              "result: Szia, hogy vagy?\n");
    ASSERT_TRUE(seen);
    // With no settings.json in the base directory and no options, the request holds the defaults,
    // with the models folder derived from the base.
    EXPECT_EQ(seen->models_dir, dir.path() / "base" / "models");
    EXPECT_EQ(seen->model_name, "small");
    EXPECT_EQ(seen->compute_type, "int8");
}

TEST(TranscribeTool, ThreadsAndBeamSizeReachTheEngineAndTheDecoder) {
    TempDir dir("vx-tool");
    write_wav(dir / "a.wav");
    // 0 can't be a real result, since even 0 cores give one thread, so it would show that the
    // callback was not reached.
    int threads = 0;
    const Outcome defaults = run(
        {utf8(dir / "a.wav"), "--base-dir", utf8(dir.path())},
        [](const ModelRequest&) { return std::make_unique<FixedModel>(); }, "/nonexistent-default",
        &threads);
    EXPECT_EQ(defaults.status, 0) << defaults.err;
    // The engine's default for this machine's cores.
    EXPECT_EQ(threads, default_engine_threads(voxmere::model_store::machine_threads()));
    // The beam size is checked inside the model: FixedModel(3) expects 3 in the options it is
    // given.
    const Outcome o = run(
        {utf8(dir / "a.wav"), "--threads", "2", "--beam-size", "3", "--base-dir", utf8(dir.path())},
        [](const ModelRequest&) { return std::make_unique<FixedModel>(3); }, "/nonexistent-default",
        &threads);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(threads, 2);
}

TEST(TranscribeTool, EncoderWindowReachesTheModel) {
    TempDir dir("vx-tool");
    write_wav(dir / "a.wav");
    struct Case {
        std::vector<std::string> extra;
        // Nullopt means that the option was not given, which leaves the choice to the model. That
        // differs from "full", which asks for the default-constructed window explicitly.
        std::optional<EncoderWindow> want;
    };
    // The value reads as margin, floor and padding: "64,500,silence" becomes 64, 500 and true,
    // while "zero" gives false.
    const Case cases[] = {{{}, std::nullopt},
                          {{"--encoder-window", "full"}, EncoderWindow{}},
                          {{"--encoder-window", "0,1000,zero"}, EncoderWindow{0, 1000, false}},
                          {{"--encoder-window", "64,500,silence"}, EncoderWindow{64, 500, true}}};
    for (const Case& c : cases) {
        std::optional<EncoderWindow> seen;
        // A local class can't capture variables, so it takes a reference to seen, which is
        // declared in the same loop pass and outlives the run.
        class Recording : public FixedModel {
          public:
            explicit Recording(std::optional<EncoderWindow>& seen) : seen_(seen) {}
            std::vector<Segment> transcribe(const Audio& a, const TranscribeOptions& o) override {
                seen_ = o.encoder_window;
                // Passing the call on keeps the base class's checks on audio, language, beam size
                // and prompt.
                return FixedModel::transcribe(a, o);
            }

          private:
            std::optional<EncoderWindow>& seen_;
        };
        std::vector<std::string> args = {utf8(dir / "a.wav"), "--base-dir", utf8(dir.path())};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome o =
            run(args, [&](const ModelRequest&) { return std::make_unique<Recording>(seen); });
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(seen, c.want) << (c.extra.empty() ? "" : c.extra[1]);
    }
}

// The measured choice: one thread per core, at most 4.
TEST(TranscribeTool, DefaultThreadsFollowTheCores) {
    // The ends matter most: 0 cores still give one thread, and 8 or 64 cores stay at 4.
    const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {8, 4}, {64, 4}};
    for (const auto& [cores, threads] : cases)
        EXPECT_EQ(default_engine_threads(cores), threads) << cores << " cores";
}

TEST(TranscribeTool, FailsWithTheProgramsMessageWithoutAUsableModel) {
#ifdef VOXMERE_HAVE_CTRANSLATE2
    GTEST_SKIP() << "with the speech engine the program's loader would download the model";
#endif
    TempDir dir("vx-tool");
    write_wav(dir / "a.wav");
    std::string expected;
    try {
        // The wording of the failure depends on the build, so the loader is called directly first
        // and its exception becomes the expected text.
        default_model_loader()(
            ModelRequest{"small", "cpu", "int8", dir.path() / "base" / "models", {}});
    } catch (const std::exception& e) {
        expected = "HIBA " + voxmere::describe_error(e) + "\n";
    }
    std::filesystem::create_directory(dir / "base");
    const Outcome o =
        run({utf8(dir / "a.wav"), "--base-dir", utf8(dir / "base")}, default_model_loader());
    // An empty expectation means that the direct call did not throw, so there is no message to
    // compare.
    if (expected.empty()) GTEST_SKIP() << "this build has a usable model";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, expected);
    EXPECT_EQ(o.out, "");
}

// settings.json names the model and the threads; --model overrides the model for one run, and
// an invalid setting fails like the program's start, with status 1.
TEST(TranscribeTool, ReadsTheProgramsSettingsAndModelOverride) {
    TempDir dir("vx-tool");
    write_wav(dir / "a.wav");
    voxmere::testing::write_file(dir / "settings.json",
                                 R"({"model": "SubZtep/whisper-small-hu-ct2", "threads": 1})");
    std::string model_seen;
    const auto loader = [&](const ModelRequest& r) -> std::unique_ptr<SpeechModel> {
        model_seen = r.model_name;
        return std::make_unique<FixedModel>();
    };
    int threads = 0;
    Outcome o = run({(dir / "a.wav").string(), "--base-dir", dir.path().string()}, loader,
                    "/nonexistent-default", &threads);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(model_seen, "SubZtep/whisper-small-hu-ct2");
    EXPECT_EQ(threads, 1);
    // The same settings.json is still in place, so seeing the directory path here shows that the
    // option wins over the file.
    o = run({(dir / "a.wav").string(), "--base-dir", dir.path().string(), "--model",
             dir.path().string()},
            loader);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(model_seen, dir.path().string());

    // Reports a failure if it is called at all, which proves that the tool stopped before loading
    // a model.
    const auto never = [](const ModelRequest&) -> std::unique_ptr<SpeechModel> {
        ADD_FAILURE() << "loaded";
        return nullptr;
    };
    // A bad model name counts as a settings error with status 1, not as a usage error with status
    // 2, although it came from the command line.
    o = run({(dir / "a.wav").string(), "--base-dir", dir.path().string(), "--model", "../x"},
            never);
    EXPECT_EQ(o.status, 1);
    // rfind with position 0 tests for a prefix, so the rest of the message may vary.
    EXPECT_EQ(o.err.rfind("HIBA SettingsError: --model: ", 0), 0u) << o.err;
    voxmere::testing::write_file(dir / "settings.json", R"({"threads": "four"})");
    o = run({(dir / "a.wav").string(), "--base-dir", dir.path().string()}, never);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("HIBA SettingsError: settings.json: \"threads\"", 0), 0u) << o.err;
}

TEST(TranscribeTool, RejectsBadArgumentsAndUnreadableFiles) {
    const auto never = [](const ModelRequest&) -> std::unique_ptr<SpeechModel> {
        ADD_FAILURE() << "loaded";
        return nullptr;
    };
    // These fail while the arguments are parsed, so a.wav need not exist. They cover missing
    // values, a second file without --json, an unknown option and window values with a part
    // missing, malformed or zero.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{},
                                               {"--base-dir"},
                                               {"a.wav", "b.wav"},
                                               {"a.wav", "--frobnicate"},
                                               {"a.wav", "--threads", "0"},
                                               {"a.wav", "--beam-size", "x"},
                                               {"a.wav", "--encoder-window", "64,500"},
                                               {"a.wav", "--encoder-window", "x,500,zero"},
                                               {"a.wav", "--encoder-window", "64,0,zero"},
                                               {"a.wav", "--encoder-window", "64,500,noise"},
                                               {"a.wav", "--threads"}}) {
        const Outcome o = run(args, never);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("usage: voxmere-transcribe FILE.wav [--base-dir DIR] [--threads N]"),
                  std::string::npos);
    }
    TempDir dir("vx-tool");
    write_wav(dir / "a.wav");
    // Mended faults: --threads 999 was taken, a mistyped --base-dir was created.
    const std::string too_many = std::to_string(voxmere::model_store::machine_threads() + 1);
    // These are well formed but don't fit the machine or the disk: one thread more than it has, a
    // missing base directory, and a file in place of a directory.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {utf8(dir / "a.wav"), "--threads", too_many, "--base-dir", utf8(dir.path())},
             {utf8(dir / "a.wav"), "--base-dir", utf8(dir / "typo")},
             {utf8(dir / "a.wav"), "--base-dir", utf8(dir / "a.wav")}}) {
        const Outcome o = run(args, never);
        EXPECT_EQ(o.status, 2) << args[2];
        EXPECT_NE(o.err.find("usage: "), std::string::npos);
    }
    // The refused run must leave nothing behind on disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "typo"));
    const Outcome help = run({"--help"}, never);
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--base-dir DIR", "--threads N", "--beam-size N", "--model",
                               "--no-voice-filter", "--compute-type T", "--json", "-h, --help"})
        EXPECT_NE(help.out.find(std::string("\n  ") + option), std::string::npos) << option;

    // The command line is valid here, so the status is 1. The loader must stay unused, so the
    // audio is read before the model is loaded.
    const Outcome o = run({utf8(dir / "missing.wav"), "--base-dir", utf8(dir.path())}, never);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("HIBA libsndfileError: ", 0), 0u) << o.err;
}

// The batch mode that the accuracy benchmark reads: one model load, one line per file in order,
// the segments' tokens, and a bad file that spoils only its own line.
TEST(TranscribeTool, JsonModeWritesOneLinePerFileAndGoesOnAfterAFailure) {
    TempDir dir("vx-tool");
    write_wav(dir / "a.wav");
    write_wav(dir / "c.wav");
    int loads = 0;
    // Gets one entry for each transcribe call, so its length also shows how many files reached the
    // model.
    std::vector<bool> filters;
    class Model : public SpeechModel {
      public:
        explicit Model(std::vector<bool>& f) : filters_(f) {}
        std::vector<Segment> transcribe(const Audio&, const TranscribeOptions& o) override {
            filters_.push_back(o.vad_filter);
            return {{0.0, 1.5, " Szia vessző", {50364, 48, 50439}}, {1.5, 3.25, " hogy vagy"}};
        }

      private:
        std::vector<bool>& filters_;
    };
    const auto loader = [&](const ModelRequest&) -> std::unique_ptr<SpeechModel> {
        ++loads;
        return std::make_unique<Model>(filters);
    };
    std::filesystem::create_directory(dir / "base");
    const Outcome o =
        run({"--json", utf8(dir / "a.wav"), utf8(dir / "missing.wav"), utf8(dir / "c.wav"),
             "--base-dir", utf8(dir / "base"), "--no-voice-filter"},
            loader);
    // One bad file makes the whole run end with 1, even though the other two succeeded.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(loads, 1);
    // Two entries for three files: the missing one never reached the model. Both are false because
    // of --no-voice-filter.
    EXPECT_EQ(filters, (std::vector<bool>{false, false}));
    std::istringstream lines(o.out);
    std::vector<voxmere::formatting::json> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(voxmere::formatting::json::parse(line));
    ASSERT_EQ(got.size(), 3u) << o.out;
    EXPECT_EQ(got[0]["file"], utf8(dir / "a.wav"));
    EXPECT_DOUBLE_EQ(got[0]["audio_seconds"].get<double>(), 0.25);
    // Elapsed time differs from run to run, so only its sign can be checked.
    EXPECT_GE(got[0]["seconds"].get<double>(), 0.0);
    EXPECT_EQ(got[0]["segments"][0]["tokens"], (std::vector<int>{50364, 48, 50439}));
    EXPECT_EQ(got[0]["segments"][1]["end"], 3.25);
    EXPECT_EQ(got[0]["transcript"], "Szia vessző hogy vagy");
    // This model's second segment has no spoken question mark, so the result ends without one.
    EXPECT_EQ(got[0]["result"], "Szia, hogy vagy");
    EXPECT_TRUE(got[0]["action"].is_null());
    EXPECT_EQ(got[1]["file"], utf8(dir / "missing.wav"));
    // The error field holds the bare message, without the "HIBA " prefix that the plain mode
    // prints.
    EXPECT_EQ(got[1]["error"].get<std::string>().rfind("libsndfileError: ", 0), 0u);
    EXPECT_EQ(got[2]["transcript"], "Szia vessző hogy vagy");
}
