// VoxmereCore against a scripted model and a recording output: its reports, the actions, the
// joined and trimmed transcript, failures passed on after "error", serving overlapping
// dictations one after another, a recording transcribed from memory, and the recognition alone
// for the tools.
#include "voxmere/voxmere_core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "sound_file_support.hpp"
#include "test_support.hpp"
#include "voxmere/errors.hpp"

using namespace voxmere::recognition;
using namespace voxmere::dictation;
using voxmere::testing::TempDir;

namespace {

// Everything the core did, in order, from every thread.
struct Journal {
    // A test that dictates from several threads must join them before it reads the vectors,
    // because those reads do not take this lock.
    std::mutex mutex;
    std::vector<std::string> states;
    std::vector<std::string> output;
    // The fake typing function reads this on each call, so a test can change it between two
    // dictations on the same core.
    Destination destination = Destination::focused_window;  // where the text goes
    // While set, the fake clipboard throws before it records anything, so a refused copy leaves no
    // entry in output.
    bool refuse_clipboard = false;
    void state(Stage s) {
        // Indexed by the numeric value of Stage, so the enumerators must run transcribing, done,
        // error from zero. Reordering them would mislabel the reports, and a fourth stage would
        // read past the end.
        static const char* const names[] = {"transcribing", "done", "error"};
        std::lock_guard lock(mutex);
        states.push_back(names[static_cast<int>(s)]);
    }
    void out(const std::string& s) {
        std::lock_guard lock(mutex);
        output.push_back(s);
    }
};

using Script = std::function<std::vector<Segment>(const Audio&, const TranscribeOptions&)>;

// A speech model that hands each call to the test's script, which can return segments, sleep,
// throw or inspect the audio and the options it was given.
class ScriptedModel : public SpeechModel {
  public:
    explicit ScriptedModel(Script script) : script_(std::move(script)) {}
    std::vector<Segment> transcribe(const Audio& audio, const TranscribeOptions& options) override {
        return script_(audio, options);
    }

  private:
    Script script_;
};

// Builds segments of one second each, laid end to end. The strings are kept as given, including
// the leading space that separates a segment from the one before it when they are joined.
std::vector<Segment> texts(std::initializer_list<const char*> parts) {
    std::vector<Segment> segs;
    double t = 0;
    // A braced list is evaluated from left to right, so the start takes t before the end advances
    // it: the first segment runs from 0 to 1, the second from 1 to 2.
    for (const char* p : parts) segs.push_back({t, t += 1.0, p});
    return segs;
}

// The functions are given by position: undo, backspace, typing, clipboard. They hold the journal
// by reference, so it must outlive the core that uses them. A nonzero fail_typing makes every
// typing call throw.
CoreOutput recording_output(Journal& j, int fail_typing = 0) {
    return CoreOutput{
        [&j] { j.out("ctrl+z"); },
        [&j] { j.out("backspace"); },
        [&j, fail_typing](std::string_view text, bool add_trailing_space) {
            // Throws before the journal is written, so text that could not be typed never shows up
            // as typed.
            if (fail_typing)
                throw voxmere::Error(voxmere::ErrorKind::inject, "typing and pasting failed");
            // The trailing space goes inside the brackets, so the flag is visible in the entry:
            // "Szia." with the flag set is recorded as "type[Szia. ]".
            j.out("type[" + std::string(text) + (add_trailing_space ? " " : "") + "]");
            return j.destination;
        },
        [&j](std::string_view text) {
            if (j.refuse_clipboard)
                throw voxmere::Error(voxmere::ErrorKind::clipboard, "held by another");
            j.out("clipboard[" + std::string(text) + "]");
        },
    };
}

// A core with fixed settings, its own temporary folder and its own journal. The stage callback
// captures this, so the object has to stay where it was built.
struct Fixture {
    TempDir dir{"vx-core"};
    Journal journal;
    // Declared last so that it is destroyed first, while the journal and the folder that its
    // callbacks and settings refer to still exist.
    std::unique_ptr<VoxmereCore> core;

    // The script is copied into the loader and again into the model, so state that a test wants to
    // see afterwards must be captured by reference.
    explicit Fixture(Script script, bool with_callback = true, int fail_typing = 0) {
        // TranscribesWithItsSettings expects the language, beam size, voice filter flag and prompt
        // given here, so change them together.
        core = std::make_unique<VoxmereCore>(
            dir.path(), "small", "hu", "int8", 8, true, "Magyar diktálás.",
            with_callback ? VoxmereCore::StageCallback([this](Stage s) { journal.state(s); })
                          : VoxmereCore::StageCallback(),
            std::function<void(const std::string&)>(),
            [script](const ModelRequest&) { return std::make_unique<ScriptedModel>(script); },
            recording_output(journal, fail_typing));
    }
    // At 16 kHz, 1600 samples are a tenth of a second. The scripts decide the result, so the
    // sample values do not matter.
    Audio audio() const { return Audio{std::vector<float>(1600, 0.1f)}; }
};

// Writes 16 kHz mono, the form the model receives, so the number of frames written is also the
// number of samples the script should see.
void write_wav(const std::filesystem::path& p, std::size_t frames) {
    voxmere::testing::write_sound_file(p, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                       std::vector<float>(frames, 0.25f));
}

// The delivered text alone.
std::string inject(VoxmereCore& core, const Audio& audio) {
    return core.transcribe_and_deliver(audio).text;
}

}  // namespace

TEST(VoxmereCore, CreatesItsFoldersReportsIdleAndThenLoads) {
    TempDir dir("vx-core");
    // Two levels that do not exist yet, one with a non-ASCII name, so the core has to create the
    // whole chain of folders.
    const auto base = dir.path() / "deep" / "Kördi";
    Journal journal;
    std::optional<ModelRequest> seen;
    std::vector<std::string> states_at_load;
    std::string progress;
    VoxmereCore core(
        base, "small", "hu", "int8", 8, true, "p", [&](Stage s) { journal.state(s); },
        [&](const std::string& p) { progress = p; },
        [&](const ModelRequest& r) {
            seen = r;
            // A copy taken inside the loader shows what had been reported by that moment; looking
            // at the journal after construction could not tell when a report came.
            states_at_load = journal.states;
            // Called from within the loader to show that the model's progress text reaches the
            // progress callback given to the constructor.
            r.on_progress("modell letoltese 37%");
            return std::make_unique<ScriptedModel>(
                [](auto&, auto&) { return std::vector<Segment>{}; });
        },
        recording_output(journal));
    EXPECT_TRUE(std::filesystem::is_directory(base / "models"));
    // Mended fault: an early "idle" made the tray say ready for the whole load.
    EXPECT_TRUE(states_at_load.empty());
    // Stops the test here if the loader never ran, since the lines below dereference the optional.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->model_name, "small");
    EXPECT_EQ(seen->device, "cpu");
    EXPECT_EQ(seen->compute_type, "int8");
    EXPECT_EQ(seen->models_dir, base / "models");
    EXPECT_EQ(progress, "modell letoltese 37%");
    // Construction as a whole reports no stage, even once the model has loaded; stages belong to
    // dictations.
    EXPECT_TRUE(journal.states.empty());
}

TEST(VoxmereCore, FailsToStartWhenTheFolderOrTheModelCannotBeHad) {
    TempDir dir("vx-core");
    // An ordinary file stands where a parent folder is needed, so creating anything beneath it
    // must fail.
    voxmere::testing::write_file(dir / "file", "x");
    Journal journal;
    const auto state = [&](Stage s) { journal.state(s); };
    // Fails the test if it is called: the folder has to be created before the model is loaded, so
    // a folder error must come first.
    const auto never = [](const ModelRequest&) -> std::unique_ptr<SpeechModel> {
        ADD_FAILURE() << "loaded without a folder";
        return nullptr;
    };
    EXPECT_THROW(VoxmereCore(dir / "file" / "base", "small", "hu", "int8", 8, true, "", state, {},
                             never, recording_output(journal)),
                 std::filesystem::filesystem_error);
    EXPECT_TRUE(journal.states.empty());

    const auto broken = [](const ModelRequest&) -> std::unique_ptr<SpeechModel> {
        throw voxmere::Error(voxmere::ErrorKind::model, "no model here");
    };
    // This base folder can be created, so the failure that reaches the caller is the loader's own.
    EXPECT_THROW(VoxmereCore(dir / "base", "small", "hu", "int8", 8, true, "", state, {}, broken,
                             recording_output(journal)),
                 voxmere::Error);
    EXPECT_TRUE(journal.states.empty());
}

// Runs each case through a whole dictation and compares what was sent to the output with the text
// returned. An action returns empty text, and the trailing space goes to the output but not into
// the returned text.
TEST(VoxmereCore, CarriesOutTheFormattedResult) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::vector<std::string> output;
        std::string returned;
    };
    const std::vector<Case> cases = {
        {"undo word", texts({" Visszavonás"}), {"ctrl+z"}, ""},
        {"delete word", texts({"Töröld"}), {"backspace"}, ""},
        {"an action name other than UNDO/BACKSPACE does nothing", texts({" Mégse"}), {}, ""},
        {"no segments", {}, {}, ""},
        {"blank segments", texts({" ", "\u00a0\t", "\u3000"}), {}, ""},
        {"segments joined as they come and trimmed",
         texts({" Szia.", " Hogy vagy?"}),
         {"type[Szia. Hogy vagy? ]"},
         "Szia. Hogy vagy?"},
        {"spoken punctuation",
         texts({" Szia vessző hogy vagy kérdőjel"}),
         {"type[Szia, hogy vagy? ]"},
         "Szia, hogy vagy?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so that entries from one case cannot satisfy the next.
        Fixture f([&c](auto&, auto&) { return c.segments; });
        // The user's own action names keep their case: "undo" is not "UNDO".
        voxmere::testing::write_file(f.dir / "command_words_hu.json",
                                     R"({"commands": {}, "actions": {"mégse": "undo"}})");
        EXPECT_EQ(inject(*f.core, f.audio()), c.returned);
        EXPECT_EQ(f.journal.output, c.output);
        // Blank speech and an action that does nothing still count as finished dictations, so they
        // end in "done" and not in "error".
        EXPECT_EQ(f.journal.states, (std::vector<std::string>{"transcribing", "done"}));
    }
}

// Catches a broken template (even for a phrase never spoken) costing the dictation: the
// recognised text goes to the clipboard, unformatted and untyped, and the error names the file.
TEST(VoxmereCore, LeavesTheTextOnTheClipboardWhenTheFormattingFails) {
    struct Case {
        const char* file;
        const char* content;
    };
    // The first and last cases hold a bad replacement template; the middle one has a list where an
    // object is expected.
    for (const Case& c : {Case{"command_words_hu.json", R"({"commands": {"soha": "\\q"}})"},
                          Case{"command_words_hu.json", R"({"commands": ["pont"]})"},
                          Case{"replacements.json", R"({"zzz": "\\g<1>"})"}}) {
        SCOPED_TRACE(c.file);
        // Working formatting would turn the spoken "vessző" into a comma, so finding the word
        // itself on the clipboard shows that the raw transcript was kept.
        Fixture f([](auto&, auto&) { return texts({" Szia vessző"}); });
        voxmere::testing::write_file(f.dir / c.file, c.content);
        const DeliveredText held = f.core->transcribe_and_deliver(f.audio());
        EXPECT_EQ(held.text, "Szia vessző");
        EXPECT_EQ(held.destination, Destination::clipboard);
        EXPECT_NE(held.format_error.find(c.file), std::string::npos) << held.format_error;
        EXPECT_EQ(f.journal.output, (std::vector<std::string>{"clipboard[Szia vessző]"}));
        // The call returns normally here, yet the stage is "error": a formatting failure is told
        // through the result as well as the callback, not by an exception.
        EXPECT_EQ(f.journal.states, (std::vector<std::string>{"transcribing", "error"}));

        // With the clipboard refusing too, the text is delivered nowhere, but the caller still
        // gets it back, and the clipboard's reason is added to format_error.
        f.journal.refuse_clipboard = true;
        const DeliveredText lost = f.core->transcribe_and_deliver(f.audio());
        EXPECT_EQ(lost.destination, Destination::nowhere);
        EXPECT_EQ(lost.text, "Szia vessző");
        EXPECT_NE(lost.format_error.find("held by another"), std::string::npos);
    }
}

// Catches an unknown action name and an unusable settings file passing without a trace.
TEST(VoxmereCore, TellsOfAnUnknownActionAndOfUnusableFiles) {
    Fixture f([](auto&, auto&) { return texts({" Mégse"}); });
    voxmere::testing::write_file(f.dir / "command_words_hu.json",
                                 R"({"actions": {"mégse": "CANCEL"}})");
    // The trailing comma makes this invalid JSON. Unlike a broken template, such a file is listed
    // in file_problems and the dictation goes on.
    voxmere::testing::write_file(f.dir / "replacements.json", "{\"a\": 1,}");
    const DeliveredText r = f.core->transcribe_and_deliver(f.audio());
    EXPECT_EQ(r.unknown_action, "CANCEL");
    // The spoken word matched an action, so it is not typed as text even though the action's name
    // is unknown.
    EXPECT_TRUE(f.journal.output.empty());
    ASSERT_EQ(r.file_problems.size(), 1u);
    EXPECT_NE(r.file_problems[0].find("replacements.json: not valid JSON: line 1"),
              std::string::npos)
        << r.file_problems[0];
}

// Catches the output's word on where the text went being dropped on the way to the controller,
// which then tells the user it was typed.
TEST(VoxmereCore, TellsWhereTheTextWent) {
    Fixture f([](auto&, auto&) { return texts({" Szia."}); });
    DeliveredText typed = f.core->transcribe_and_deliver(f.audio());
    EXPECT_EQ(typed.text, "Szia.");
    EXPECT_EQ(typed.destination, Destination::focused_window);

    f.journal.destination = Destination::clipboard;
    DeliveredText held = f.core->transcribe_and_deliver(f.audio());
    EXPECT_EQ(held.text, "Szia.");
    EXPECT_EQ(held.destination, Destination::clipboard);
    // Text that the output itself put on the clipboard is a success and reports "done", unlike the
    // clipboard copy made after a formatting failure.
    EXPECT_EQ(f.journal.states,
              (std::vector<std::string>{"transcribing", "done", "transcribing", "done"}));
}

// Catches the voice filter's word on speech it left out as too quiet being dropped on the way
// to the controller, which then could not say why nothing was typed; and a dictation after it
// carrying the old word along.
TEST(VoxmereCore, TellsOfSpeechLeftOutAsTooQuiet) {
    // Counts the calls across dictations, so that only the first one reports quiet speech.
    int call = 0;
    Fixture f([&](const Audio&, const TranscribeOptions& o) {
        // Later calls leave quiet_speech untouched, so figures kept from the first dictation would
        // show up in the next result. A null pointer also leads here, which fails the expectations
        // below instead of crashing.
        if (call++ > 0 || !o.quiet_speech) return texts({" Szia."});
        *o.quiet_speech = QuietSpeech{1, 2.5, -48.5, -43.0, true};
        return std::vector<Segment>{};
    });
    const DeliveredText quiet = f.core->transcribe_and_deliver(f.audio());
    EXPECT_EQ(quiet.text, "");
    EXPECT_EQ(quiet.quiet_spans, 1);
    EXPECT_DOUBLE_EQ(quiet.quiet_loudest_dbfs, -48.5);
    EXPECT_DOUBLE_EQ(quiet.quiet_floor_dbfs, -43.0);
    EXPECT_TRUE(quiet.only_quiet_speech);

    const DeliveredText next = f.core->transcribe_and_deliver(f.audio());
    EXPECT_EQ(next.text, "Szia.");
    EXPECT_EQ(next.quiet_spans, 0);
    EXPECT_FALSE(next.only_quiet_speech);
    // The recognition-only path must start from clean figures too.
    EXPECT_EQ(f.core->recognise(f.audio()).quiet_speech.spans, 0);
}

// The log's figures of a dictation: the recording's length from its samples, and the time of
// the recognition and of the typing, each at least what that step was made to take.
TEST(VoxmereCore, TellsWhatTheDictationTook) {
    using std::chrono::milliseconds;
    TempDir dir("vx-core");
    Journal journal;
    // Only the typing function is replaced with a slow one; the other functions keep recording.
    CoreOutput output = recording_output(journal);
    output.inject_text_with_fallback = [](std::string_view, bool) {
        std::this_thread::sleep_for(milliseconds(40));
        return Destination::focused_window;
    };
    VoxmereCore core(
        dir.path(), "small", "hu", "int8", 8, true, "p", nullptr, nullptr,
        [](const ModelRequest&) {
            return std::make_unique<ScriptedModel>([](const Audio&, const TranscribeOptions&) {
                std::this_thread::sleep_for(milliseconds(60));
                return texts({" Szia."});
            });
        },
        output);
    // 24000 samples at 16000 a second give 1.5 seconds, whatever the samples hold.
    const DeliveredText typed = core.transcribe_and_deliver(Audio{std::vector<float>(24000)});
    EXPECT_DOUBLE_EQ(typed.recording_seconds, 1.5);
    // Only lower bounds are checked, because a busy machine can make either step take longer than
    // its sleep.
    EXPECT_GE(typed.recognition_seconds, 0.06);
    EXPECT_GE(typed.typing_seconds, 0.04);
}

TEST(VoxmereCore, TranscribesWithItsSettings) {
    std::optional<TranscribeOptions> seen;
    std::size_t samples = 0;
    Fixture f([&](const Audio& a, const TranscribeOptions& o) {
        seen = o;
        // Shows that the audio reaches the model at its full length, the 1600 samples of the
        // fixture.
        samples = a.samples.size();
        return std::vector<Segment>{};
    });
    inject(*f.core, f.audio());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->language, "hu");
    EXPECT_TRUE(seen->vad_filter);
    EXPECT_EQ(seen->beam_size, 8);
    EXPECT_EQ(seen->temperature, 0.0);
    EXPECT_EQ(seen->initial_prompt, "Magyar diktálás.");
    EXPECT_EQ(samples, 1600u);
}

TEST(VoxmereCore, ReportsErrorAndPassesEveryFailureOnUnchanged) {
    {
        SCOPED_TRACE("the recogniser fails");
        const auto failure =
            std::make_exception_ptr(voxmere::Error(voxmere::ErrorKind::model, "boom"));
        Fixture f([&](auto&, auto&) -> std::vector<Segment> { std::rethrow_exception(failure); });
        // Caught by hand instead of with EXPECT_THROW, so that the message can be compared as well
        // as the type.
        try {
            inject(*f.core, f.audio());
            ADD_FAILURE() << "no failure";
        } catch (const voxmere::Error& e) {
            EXPECT_EQ(std::string(e.what()), "boom");
        }
        EXPECT_EQ(f.journal.states, (std::vector<std::string>{"transcribing", "error"}));
    }
    {
        SCOPED_TRACE("typing and pasting fail");
        Fixture f([](auto&, auto&) { return texts({" Szia"}); }, true, /*fail_typing=*/1);
        // A failure to type is thrown to the caller, whereas a formatting failure is returned in
        // the result.
        EXPECT_THROW(inject(*f.core, f.audio()), voxmere::Error);
        EXPECT_EQ(f.journal.states, (std::vector<std::string>{"transcribing", "error"}));
    }
    {
        SCOPED_TRACE("the file could not be read");
        bool called = false;
        Fixture f([&](auto&, auto&) {
            called = true;
            return texts({" Szia"});
        });
        try {
            f.core->transcribe_and_inject(voxmere::testing::utf8(f.dir.path() / "missing.wav"));
            ADD_FAILURE() << "no failure";
        } catch (const voxmere::Error& e) {
            EXPECT_EQ(e.kind_name(), "libsndfileError");
        }
        // The model must not run when there is no audio to give it.
        EXPECT_FALSE(called);
        // "transcribing" is reported before the file is read, so even a missing file gives the
        // pair of stages.
        EXPECT_EQ(f.journal.states, (std::vector<std::string>{"transcribing", "error"}));
    }
}

TEST(VoxmereCore, AFailingOrAbsentCallbackChangesNothingElse) {
    TempDir dir("vx-core");
    Journal journal;
    int reports = 0;
    VoxmereCore core(
        dir.path(), "small", "hu", "int8", 8, true, "",
        [&](Stage) {
            // Counted before the throw, so the total includes reports whose callback failed.
            ++reports;
            throw std::runtime_error("display gone");
        },
        {},
        [](const ModelRequest&) {
            return std::make_unique<ScriptedModel>([](auto&, auto&) { return texts({" Szia."}); });
        },
        recording_output(journal));
    EXPECT_EQ(inject(core, Audio{{0.1f}}), "Szia.");
    EXPECT_EQ(journal.output, std::vector<std::string>{"type[Szia. ]"});
    EXPECT_EQ(reports, 2);  // "transcribing" and "done"

    // The callback here is an empty std::function. Calling it would throw std::bad_function_call,
    // so the core has to cope with having none.
    Fixture quiet([](auto&, auto&) { return texts({" Visszavonás"}); }, /*with_callback=*/false);
    EXPECT_EQ(inject(*quiet.core, quiet.audio()), "");
    EXPECT_EQ(quiet.journal.output, std::vector<std::string>{"ctrl+z"});
    EXPECT_TRUE(quiet.journal.states.empty());
}

TEST(VoxmereCore, ServesOverlappingDictationsOneAfterAnother) {
    // active counts the scripts running at this moment, and most_active keeps the highest count
    // seen; a value of 2 would mean two dictations were in the model together.
    std::atomic<int> active{0}, most_active{0};
    std::mutex m;
    std::condition_variable cv;
    bool first_started = false, second_launched = false;
    Fixture f([&](const Audio& a, const TranscribeOptions&) {
        const int now = ++active;
        most_active = std::max(most_active.load(), now);
        // Both dictations share one script, so the length of the audio tells them apart: one
        // sample for the first, two for the second.
        const bool first = a.samples.size() == 1;
        if (first) {
            std::unique_lock lock(m);
            first_started = true;
            cv.notify_all();
            // The flag is checked under the lock, so neither a spurious wakeup nor a notification
            // sent before the wait can upset the handshake.
            cv.wait(lock, [&] { return second_launched; });
            lock.unlock();
            // Give the second dictation time to reach the core while this one still runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        --active;
        return texts({first ? " Első mondat." : " Második mondat."});
    });
    std::string r1, r2;
    std::thread t1([&] { r1 = inject(*f.core, Audio{{0.1f}}); });
    {
        // The second thread is started only once the first is inside the model, which fixes the
        // order of the results checked below.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return first_started; });
    }
    std::thread t2([&] {
        {
            // Set before the second dictation is asked for. If it were set afterwards, the first
            // would wait for the flag while the second waited for the core, and neither would
            // finish.
            std::lock_guard lock(m);
            second_launched = true;
        }
        cv.notify_all();
        r2 = inject(*f.core, Audio{{0.1f, 0.2f}});
    });
    t1.join();
    t2.join();
    EXPECT_EQ(most_active.load(), 1);
    EXPECT_EQ(r1, "Első mondat.");
    EXPECT_EQ(r2, "Második mondat.");
    EXPECT_EQ(f.journal.output,
              (std::vector<std::string>{"type[Első mondat. ]", "type[Második mondat. ]"}));
    // The stages do not interleave either: the second dictation reports "transcribing" only after
    // the first has reported "done".
    EXPECT_EQ(f.journal.states,
              (std::vector<std::string>{"transcribing", "done", "transcribing", "done"}));
}

// Catches a dictation reading the WAV file that a later one may already have replaced: a
// recording goes to the model from memory, made 16 kHz mono; a file is read when it is served.
TEST(VoxmereCore, ARecordingIsTranscribedFromMemoryAndAFileWhenServed) {
    std::vector<std::vector<float>> seen;
    Fixture f([&](const Audio& a, const TranscribeOptions&) {
        seen.push_back(a.samples);
        return std::vector<Segment>{};
    });
    const std::string wav = voxmere::testing::utf8(f.dir.path() / "last_dictation.wav");
    // The file is already 16 kHz mono, so its 24000 frames should arrive as 24000 samples.
    write_wav(voxmere::testing::u8path(wav), 24000);
    // Two channels, interleaved: mixed down to one.
    f.core->transcribe_and_deliver(Recording{{0.5f, 0.25f, -0.5f, -0.25f}, 16000, 2});
    f.core->transcribe_and_inject(wav);
    ASSERT_EQ(seen.size(), 2u);
    // Each pair of channel samples is averaged: (0.5 + 0.25) / 2 is 0.375 and (-0.5 - 0.25) / 2 is
    // -0.375. These values are exact in binary, so comparing for equality is sound.
    EXPECT_EQ(seen[0], (std::vector<float>{0.375f, -0.375f}));
    EXPECT_EQ(seen[1].size(), 24000u);

    // Samples that cannot become audio fail the dictation like any other failure.
    EXPECT_THROW(f.core->transcribe_and_deliver(Recording{{}, 16000, 1}), voxmere::Error);
    // The empty recording fails after "transcribing" has been reported, so it adds that stage and
    // then "error".
    EXPECT_EQ(f.journal.states, (std::vector<std::string>{"transcribing", "done", "transcribing",
                                                          "done", "transcribing", "error"}));
}

// What the tools see: the segments, the transcript and the formatter's result, with nothing
// reported and nothing typed; a formatter failure is held, not thrown, so the transcript stays.
TEST(VoxmereCore, RecognisesWithoutReportingOrDelivering) {
    Fixture f([](auto&, auto&) { return texts({" Szia vessző", " hogy vagy"}); });
    Recognised r = f.core->recognise(f.audio());
    ASSERT_EQ(r.segments.size(), 2u);
    // The segments are joined without a separator of their own; the single space comes from the
    // start of the second segment.
    EXPECT_EQ(r.transcript, "Szia vessző hogy vagy");
    // The formatter's text carries no trailing space; that is asked for separately when the text
    // is typed.
    EXPECT_EQ(r.result.text, "Szia, hogy vagy");
    EXPECT_FALSE(r.format_error);
    // The total time covers the model's share, so it can never be the smaller of the two.
    EXPECT_GE(r.seconds, r.model_seconds);

    // Written while the core is alive, and it affects the very next call: the settings files are
    // not fixed at construction.
    voxmere::testing::write_file(f.dir / "command_words_hu.json", R"({"commands": ["pont"]})");
    r = f.core->recognise(f.audio());
    EXPECT_EQ(r.transcript, "Szia vessző hogy vagy");
    EXPECT_TRUE(r.format_error);
    EXPECT_TRUE(f.journal.states.empty());
    EXPECT_TRUE(f.journal.output.empty());
}
