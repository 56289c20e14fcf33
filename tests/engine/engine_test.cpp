// The real speech engine: a tiny random-weight Whisper model with Whisper's real vocabulary,
// made by our generator, loaded the way the program loads it and run on Hungarian speech.
// Random weights give gibberish, so the checks are that the engine, the core and the tool agree,
// that nothing is lost or crashes, and that broken model folders are refused by name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../model_store/hub_server.hpp"
#include "test_support.hpp"
#include "voxmere/ctranslate2_model.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/voxmere_core.hpp"

namespace voxmere::recognition {
namespace {

using namespace voxmere::dictation;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using voxmere::testing::TempDir;

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command and returns its standard output; the exit status goes to *status.
std::string capture(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int rc = pclose(pipe);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

void run(const std::string& command) {
    int status = -1;
    const std::string out = capture(command + " 2>&1", &status);
    ASSERT_EQ(status, 0) << command << "\n" << out;
}

struct Journal {
    std::vector<Stage> states;
    std::vector<std::string> typed;
    int undos = 0;
};

CoreOutput journal_output(Journal& j) {
    return {[&j] { ++j.undos; }, [&j] { ++j.undos; },
            [&j](std::string_view text, bool space) {
                j.typed.push_back(std::string(text) + (space ? " " : ""));
                return Destination::focused_window;
            }};
}

class Engine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!fs::exists(VOXMERE_WHISPER_VOCABULARY)) return;
        dir_ = new TempDir("vx-engine");
        run(std::string(VOXMERE_PYTHON) + " " + VOXMERE_MODEL_GENERATOR +
            " --size tiny --seed 7 --vocabulary " + VOXMERE_WHISPER_VOCABULARY + " --output " +
            quote(model()));
        run("espeak-ng -v hu -s 150 -w " + quote(*dir_ / "speech22.wav") +
            " 'Szia, hogy vagy? Ma szép idő van.'");
        run("sox " + quote(*dir_ / "speech22.wav") + " -r 16000 -c 1 " + quote(speech()));
        run("sox -n -r 16000 -c 1 -b 16 " + quote(silence()) + " trim 0 2");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "Whisper's vocabulary is not at " << VOXMERE_WHISPER_VOCABULARY;
    }

    static fs::path model() { return *dir_ / "model"; }
    static fs::path speech() { return *dir_ / "speech.wav"; }
    static fs::path silence() { return *dir_ / "silence.wav"; }

    // A base folder whose models/small/ holds a copy of the model.
    static fs::path base_with_model(const std::string& name) {
        const fs::path base = *dir_ / name;
        fs::create_directories(base / "models");
        fs::copy(model(), base / "models" / "small", fs::copy_options::recursive);
        return base;
    }

    static TempDir* dir_;
};
TempDir* Engine::dir_ = nullptr;

TEST_F(Engine, CoreLoadsFromModelsSmallAndTranscribesSpeechTheSameEveryTime) {
    const fs::path base = base_with_model("core");
    Journal j;
    VoxmereCore core(
        base, MODEL_NAME, LANGUAGE, COMPUTE_TYPE, BEAM_SIZE, true, INITIAL_PROMPT,
        [&j](Stage s) { j.states.push_back(s); }, {}, default_model_loader(), journal_output(j));
    EXPECT_TRUE(j.states.empty());

    const std::string first = core.transcribe_and_inject(speech().string());
    const std::string second = core.transcribe_and_inject(speech().string());
    EXPECT_FALSE(first.empty()) << "the speech gave no text at all";
    EXPECT_EQ(first, second) << "the same audio must give the same text";
    EXPECT_EQ(j.typed, (std::vector<std::string>{first + " ", second + " "}));
    EXPECT_EQ(j.states, (std::vector<Stage>{Stage::transcribing, Stage::done, Stage::transcribing,
                                            Stage::done}));

    // The voice filter finds no speech in silence: nothing reaches the window.
    EXPECT_EQ(core.transcribe_and_inject(silence().string()), "");
    EXPECT_EQ(j.typed.size(), 2u);
    EXPECT_EQ(j.undos, 0);
    // Nothing was downloaded or written into the model folder.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(base / "models" / "small"))
        files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"config.json", "model.bin", "tokenizer.json",
                                               "vocabulary.txt"}));
}

// The engine adds the first T/2 rows of the encoder's position table for T frames: any even
// count up to a whole window goes through.
TEST_F(Engine, GeneratorTakesAnEvenNumberOfFramesUpToAWindow) {
    const auto generator = make_ctranslate2_generator(model(), "cpu", "int8", 1);
    GenerateOptions options;
    options.beam_size = 1;
    options.max_length = 8;
    // <|startoftranscript|><|hu|><|transcribe|>
    const std::vector<int> prompt = {50258, 50286, 50359};
    for (int frames : {2, 500, 1500, N_FRAMES}) {
        const std::vector<float> mel(80u * frames, -0.5f);
        EXPECT_NO_THROW(generator->generate(mel, prompt, options)) << frames;
    }
    for (int frames : {501, N_FRAMES + 2}) {
        const std::vector<float> mel(80u * frames, -0.5f);
        EXPECT_THROW(generator->generate(mel, prompt, options), LibraryError) << frames;
    }
    EXPECT_THROW(generator->generate(std::vector<float>(79), prompt, options), LibraryError);
}

TEST_F(Engine, TranscribeToolPrintsWhatTheCoreTypes) {
    const fs::path base = base_with_model("tool");
    Journal j;
    VoxmereCore core(base, MODEL_NAME, LANGUAGE, COMPUTE_TYPE, BEAM_SIZE, true, INITIAL_PROMPT, {},
                     {}, default_model_loader(), journal_output(j));
    const std::string typed = core.transcribe_and_inject(speech().string());

    int status = -1;
    const std::string out = capture(std::string(VOXMERE_TRANSCRIBE_TOOL) + " " + quote(speech()) +
                                        " --base-dir " + quote(base) + " 2>&1",
                                    &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("\ntranscript: "));
    EXPECT_THAT(out, HasSubstr("\nresult: " + typed + "\n"));
    EXPECT_THAT(out, ::testing::StartsWith("["));
}

// A model of large-v3's layout (128 mel bins, 51,866 tokens with the extra language token that
// moves every later special id) in a folder named by its path, as settings.json names it: the
// pipeline takes the mel bins and the ids from the model, and the folder is never written to.
TEST_F(Engine, LargeV3LayoutFromAFolderNamedInSettings) {
    const fs::path large = *dir_ / "large-v3 layout";
    run(std::string(VOXMERE_PYTHON) + " " + VOXMERE_MODEL_GENERATOR +
        " --size tiny --seed 3 --n-mels 128 --vocab-size 51866 --vocabulary " +
        VOXMERE_WHISPER_VOCABULARY + " --output " + quote(large));
    const auto listing = [&large] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(large))
            out.push_back(e.path().filename().string() + " " +
                          std::to_string(fs::file_size(e.path())));
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before = listing();
    const fs::path base = *dir_ / "large-base";
    fs::create_directories(base);
    voxmere::testing::write_file(base / "settings.json",
                                 "{\"model\": \"" + large.string() + "\", \"threads\": 2}");

    Journal j;
    VoxmereCore core(base, large.string(), LANGUAGE, COMPUTE_TYPE, BEAM_SIZE, true, INITIAL_PROMPT,
                     {}, {}, default_model_loader(), journal_output(j));
    const std::string typed = core.transcribe_and_inject(speech().string());
    int status = -1;
    const std::string out = capture(std::string(VOXMERE_TRANSCRIBE_TOOL) + " " + quote(speech()) +
                                        " --base-dir " + quote(base) + " 2>&1",
                                    &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("\nresult: " + typed + "\n"));
    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(fs::exists(base / "models" / "small"));
}

// A converted model named by its hub repository id is downloaded (from the local stand-in
// hub) into models/<owner>--<name>/ with the same checks, and dictates.
TEST_F(Engine, HubRepositoryIdIsDownloadedAndLoaded) {
    TempDir work("vx-engine-hub");
    voxmere::testing::HubServer server(model(), work.path(),
                                       {.lfs = {"model.bin"}, .repo = "Hungarians/tiny-hu-ct2"});
    const fs::path base = *dir_ / "hub-base";
    ModelFetchSettings fetch;
    fetch.hub_url = server.url();
    std::vector<std::string> progress;
    const ModelRequest request{"Hungarians/tiny-hu-ct2", "cpu", COMPUTE_TYPE, base / "models",
                               [&progress](const std::string& p) { progress.push_back(p); }};
    const auto loaded = load_whisper_model(request, fetch, 2);
    EXPECT_EQ(progress.back(), "modell letoltese 100%");
    for (const char* name : {"config.json", "model.bin", "tokenizer.json", "vocabulary.txt"})
        EXPECT_EQ(voxmere::testing::read_file(base / "models" / "Hungarians--tiny-hu-ct2" / name),
                  voxmere::testing::read_file(model() / name))
            << name;
    const auto segments = loaded->transcribe(
        load_audio(speech()), TranscribeOptions{LANGUAGE, true, BEAM_SIZE, 0.0, INITIAL_PROMPT});
    EXPECT_FALSE(segments.empty());
}

// Each broken folder is refused at load with a message that names the file, never a crash
// and never a failure in the middle of a later dictation.
TEST_F(Engine, BrokenModelFilesAreRefusedNamingTheFile) {
    struct Case {
        const char* what;
        const char* file;
        std::function<void(const fs::path&)> spoil;
    };
    const auto rewrite = [](const fs::path& p, const std::string& text) {
        voxmere::testing::write_file(p, text);
    };
    const auto cut = [](const fs::path& p, std::size_t keep) {
        std::string text = voxmere::testing::read_file(p);
        text.resize(std::min(keep, text.size()));
        voxmere::testing::write_file(p, text);
    };
    const std::vector<Case> cases = {
        {"model.bin cut short", "model.bin",
         [&](const fs::path& d) { cut(d / "model.bin", 100000); }},
        {"model.bin not a model", "model.bin",
         [&](const fs::path& d) { rewrite(d / "model.bin", "not a model at all\n"); }},
        {"vocabulary.txt of another size", "vocabulary.txt",
         [&](const fs::path& d) {
             std::string text = voxmere::testing::read_file(d / "vocabulary.txt");
             text.resize(text.find("<|endoftext|>"));  // the special tokens are gone
             rewrite(d / "vocabulary.txt", text);
         }},
        {"config.json not JSON", "config.json",
         [&](const fs::path& d) { rewrite(d / "config.json", "{\"suppress_ids\": [1,"); }},
        {"tokenizer.json not JSON", "tokenizer.json",
         [&](const fs::path& d) { cut(d / "tokenizer.json", 5000); }},
        {"tokenizer.json of another model", "tokenizer.json",
         [&](const fs::path& d) {
             // Another model's tokenizer: its language tokens sit one id further.
             std::string text = voxmere::testing::read_file(d / "tokenizer.json");
             const std::string from = "\"<|hu|>\"";
             ASSERT_NE(text.find(from), std::string::npos);
             text.replace(text.find(from), from.size(), "\"<|hu-x|>\"");
             rewrite(d / "tokenizer.json", text);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = base_with_model("broken" + std::to_string(n++));
        c.spoil(base / "models" / "small");
        try {
            Journal j;
            VoxmereCore core(base, MODEL_NAME, LANGUAGE, COMPUTE_TYPE, BEAM_SIZE, true,
                             INITIAL_PROMPT, {}, {}, default_model_loader(), journal_output(j));
            ADD_FAILURE() << "the broken model loaded";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.file)) << e.kind_name() << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace voxmere::recognition
