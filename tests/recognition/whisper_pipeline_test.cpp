// The long-form decoding loop against a scripted generator: the prompts it builds, how it
// splits the output on timestamps, how far it moves on, the no-speech skip, the tokens it
// suppresses, and the voice-activity filter in front of it.
#include "voxmere/whisper_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "test_support.hpp"
#include "whisper_model_generator.hpp"
#include "whisper_tokenizer_fixture.hpp"

using namespace voxmere::recognition;

namespace {

using voxmere::testing::EOT;
using voxmere::testing::HU;
using voxmere::testing::NO_TS;
using voxmere::testing::SOT;
using voxmere::testing::SOT_PREV;
using voxmere::testing::TRANSCRIBE;
using voxmere::testing::TS0;

std::string tokenizer_json(bool list_timestamps) {
    return voxmere::testing::byte_level_tokenizer_json(list_timestamps);
}

std::vector<int> text(std::string_view s) {
    std::vector<int> ids;
    for (unsigned char c : s) ids.push_back(c);
    return ids;
}
int ts(double seconds) { return TS0 + static_cast<int>(std::lround(seconds / 0.02)); }

std::vector<int> cat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Call {
    std::vector<float> mel;
    std::vector<int> prompt;
    GenerateOptions options;
};

class ScriptedGenerator : public WhisperGenerator {
  public:
    ScriptedGenerator(std::deque<GenerateResult> script, std::vector<Call>& calls)
        : script_(std::move(script)), calls_(calls) {}
    int n_mels() const override { return 80; }
    GenerateResult generate(const std::vector<float>& mel, const std::vector<int>& prompt,
                            const GenerateOptions& options) override {
        calls_.push_back({mel, prompt, options});
        if (script_.empty()) return {{}, -0.1f, 0.0f};
        GenerateResult r = script_.front();
        script_.pop_front();
        return r;
    }

  private:
    std::deque<GenerateResult> script_;
    std::vector<Call>& calls_;
};

// Features whose every value is its frame number plus one, so a window shows where it starts.
LogMel frames(int n) {
    LogMel mel{80, n, std::vector<float>(static_cast<std::size_t>(80) * n)};
    for (int m = 0; m < 80; ++m)
        for (int t = 0; t < n; ++t) mel.data[static_cast<std::size_t>(m) * n + t] = t + 1.0f;
    return mel;
}

struct Decoded {
    std::vector<Call> calls;
    std::vector<Segment> segments;
};

Decoded decode(int n_frames, std::deque<GenerateResult> script, std::string initial_prompt = "",
               bool list_timestamps = true) {
    Decoded run;
    WhisperPipeline pipeline(std::make_unique<ScriptedGenerator>(std::move(script), run.calls),
                             BpeTokenizer::from_json(tokenizer_json(list_timestamps)));
    TranscribeOptions options{"hu", false, 8, 0.0, std::move(initial_prompt)};
    run.segments = pipeline.decode_features(frames(n_frames), options);
    return run;
}

void expect_segments(const std::vector<Segment>& got,
                     const std::vector<std::tuple<double, double, std::string>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].start, std::get<0>(want[i]), 1e-9) << "segment " << i;
        EXPECT_NEAR(got[i].end, std::get<1>(want[i]), 1e-9) << "segment " << i;
        EXPECT_EQ(got[i].text, std::get<2>(want[i])) << "segment " << i;
    }
}

// A 1 s vowel-like sound (a wavering pitch through two formants, at a syllable rate) from
// at_s on, scaled by gain; the network takes it for speech.
void add_vowel(std::vector<float>& samples, double at_s, double gain) {
    const double pi = std::acos(-1.0);
    double phase = 0;
    for (int i = 0; i < 16000; ++i) {
        const double t = i / 16000.0;
        phase += 2 * pi * (120 + 25 * std::sin(2 * pi * 3 * t)) / 16000;
        double v = 0;
        for (int h = 1; h < 30; ++h) {
            const double f = 120.0 * h;
            const double formants = 2 * std::exp(-std::pow((f - 700) / 200, 2)) +
                                    1.5 * std::exp(-std::pow((f - 1200) / 250, 2)) + 0.1;
            v += formants / h * std::sin(h * phase);
        }
        samples[static_cast<std::size_t>(at_s * 16000) + static_cast<std::size_t>(i)] +=
            static_cast<float>(gain * v * std::sqrt(0.5 + 0.5 * std::sin(2 * pi * 4 * t - pi / 2)));
    }
}

}  // namespace

TEST(WhisperDecoding, PromptsWithTheInitialPromptThenThePreviousText) {
    const std::vector<int> first_out =
        cat({{ts(0)}, text(" Szia."), {ts(1.5), ts(1.5)}, text(" Hogy vagy?"), {ts(3.0)}});
    const Decoded run = decode(
        4500, {{first_out, -0.2f, 0.1f}, {cat({{ts(0)}, text(" Jó."), {ts(1)}}), -0.2f, 0.1f}},
        "  Magyar diktálás. ");
    ASSERT_EQ(run.calls.size(), 2u);
    const std::vector<int> initial = text(" Magyar diktálás.");  // one leading space, trimmed
    EXPECT_EQ(run.calls[0].prompt, cat({{SOT_PREV}, initial, {SOT, HU, TRANSCRIBE}}));
    EXPECT_EQ(run.calls[1].prompt, cat({{SOT_PREV}, initial, first_out, {SOT, HU, TRANSCRIBE}}));

    // Without an initial prompt the first window has no previous-text part at all.
    const Decoded bare = decode(100, {{cat({{ts(0)}, text(" a"), {ts(1)}}), -0.2f, 0.1f}});
    EXPECT_EQ(bare.calls[0].prompt, (std::vector<int>{SOT, HU, TRANSCRIBE}));
}

TEST(WhisperDecoding, KeepsOnlyTheLast223PreviousTokens) {
    const std::string long_prompt(300, 'x');
    const std::vector<int> out = cat({{ts(0)}, text(" y"), {ts(1)}});
    const Decoded run = decode(4500, {{out, -0.2f, 0.1f}, {out, -0.2f, 0.1f}}, long_prompt);
    ASSERT_EQ(run.calls.size(), 2u);
    std::vector<int> previous = cat({text(" " + long_prompt), out});
    previous.erase(previous.begin(), previous.end() - 223);
    EXPECT_EQ(run.calls[0].prompt.size(), 1u + 223u + 3u);
    EXPECT_EQ(run.calls[1].prompt, cat({{SOT_PREV}, previous, {SOT, HU, TRANSCRIBE}}));
}

TEST(WhisperDecoding, SplitsOnTimestampsAndSeeksByTheLastOne) {
    // A cut-off sentence after the last timestamp pair: the next window starts at that
    // timestamp (2.0 s = 200 frames) and repeats it.
    const Decoded run = decode(
        1000, {{cat({{ts(0)}, text(" Szia."), {ts(2.0), ts(2.0)}, text(" Hogy va")}), -0.2f, 0.1f},
               {cat({{ts(0)}, text(" Hogy vagy?"), {ts(1.5), ts(1.5)}, text(" Jól."), {ts(3.0)}}),
                -0.2f, 0.1f}});
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[1].mel[0], 201.0f);  // window at frame 200
    expect_segments(run.segments,
                    {{0.0, 2.0, " Szia."}, {2.0, 3.5, " Hogy vagy?"}, {3.5, 5.0, " Jól."}});
    // Each segment carries the ids it was decoded from, timestamps included, as a reference
    // decoder reports them: the accuracy benchmark compares the two token by token.
    EXPECT_EQ(run.segments[0].tokens, cat({{ts(0)}, text(" Szia."), {ts(2.0)}}));
    EXPECT_EQ(run.segments[2].tokens, cat({{ts(1.5)}, text(" Jól."), {ts(3.0)}}));
}

TEST(WhisperDecoding, SeeksByTheWholeWindowAfterASingleFinalTimestamp) {
    struct Case {
        const char* name;
        std::vector<int> out;
        std::vector<std::tuple<double, double, std::string>> segments;
        int next_window_frame;
    };
    const std::vector<Case> cases = {
        {"pairs then a single final timestamp",
         cat({{ts(0)}, text(" A."), {ts(1.0), ts(1.0)}, text(" B."), {ts(2.5)}}),
         {{0.0, 1.0, " A."}, {1.0, 2.5, " B."}},
         3000},
        {"ending on a pair: seek to it",
         cat({{ts(0)}, text(" A."), {ts(1.0), ts(1.0)}, text(" B."), {ts(2.5), ts(2.5)}}),
         {{0.0, 1.0, " A."}, {1.0, 2.5, " B."}},
         250},
        {"no pair: one segment up to the last timestamp",
         cat({{ts(0)}, text(" A."), {ts(4.0)}}),
         {{0.0, 4.0, " A."}},
         3000},
        {"no timestamps: the whole window", text(" A."), {{0.0, 30.0, " A."}}, 3000},
        {"a pair at the very start never stalls", {ts(0), ts(0)}, {}, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded run =
            decode(6000, {{c.out, -0.2f, 0.1f}, {{}, -0.2f, 0.1f}, {{}, -0.2f, 0.1f}});
        expect_segments(run.segments, c.segments);
        ASSERT_GE(run.calls.size(), 2u);
        EXPECT_EQ(run.calls[1].mel[0], c.next_window_frame + 1.0f);
    }
}

TEST(WhisperDecoding, SkipsWindowsWithoutSpeech) {
    // 4500 frames: the first window is likely silence and poorly scored (avg -1.25): skipped,
    // and its tokens do not reach the next prompt. The second is likely silence but scored
    // well (avg -0.42): kept.
    const std::vector<int> junk = cat({{ts(0)}, text(" Kö"), {ts(1)}});  // 5 tokens
    const Decoded run =
        decode(4500, {{junk, -1.5f, 0.9f}, {cat({{ts(0)}, text(" Igen."), {ts(1)}}), -0.5f, 0.9f}});
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[1].mel[0], 3001.0f);
    EXPECT_EQ(run.calls[1].prompt, (std::vector<int>{SOT, HU, TRANSCRIBE}));
    expect_segments(run.segments, {{30.0, 31.0, " Igen."}});
    // An average of exactly the threshold is not good enough to keep likely silence: one
    // token scored -2 averages -1 over the token and the end of text.
    const Decoded edge = decode(100, {{text("A"), -2.0f, 0.9f}});
    EXPECT_TRUE(edge.segments.empty());
    // Unlikely silence is never skipped, however poor the score.
    const Decoded kept = decode(100, {{junk, -3.0f, 0.5f}});
    EXPECT_EQ(kept.segments.size(), 1u);
}

TEST(WhisperDecoding, WalksAudioLongerThanOneWindowAndPadsTheLast) {
    const Decoded run = decode(7000, {});  // 70 s; the generator says nothing
    ASSERT_EQ(run.calls.size(), 3u);
    EXPECT_EQ(run.calls[0].mel[0], 1.0f);
    EXPECT_EQ(run.calls[1].mel[0], 3001.0f);
    EXPECT_EQ(run.calls[2].mel[0], 6001.0f);
    ASSERT_EQ(run.calls[2].mel.size(), 80u * 3000u);
    EXPECT_EQ(run.calls[2].mel[999], 7000.0f);
    EXPECT_EQ(run.calls[2].mel[1000], 0.0f);  // past the end: zeros
    EXPECT_EQ(run.calls[2].mel[79 * 3000 + 2999], 0.0f);
    EXPECT_TRUE(run.segments.empty());
}

TEST(EncoderWindow, FramesAreTheSpeechPlusTheMarginWithAFloorEvenAndAtMostAWindow) {
    struct Case {
        EncoderWindow window;
        int speech_frames, want;
    };
    const Case cases[] = {
        {{}, 400, N_FRAMES},                      // the default: the full window
        {{64, 3000, false}, 400, N_FRAMES},       // a floor of a whole window trims nothing
        {{64, 500, false}, 400, 528},             // 2 frames per position
        {{64, 500, true}, 200, 500},              // the floor
        {{0, 500, false}, 777, 778},              // even, for the encoder's stride of 2
        {{32, 1000, false}, 1, 1000},             //
        {{128, 500, false}, 2900, N_FRAMES},      // never past one window
        {{128, 500, false}, N_FRAMES, N_FRAMES},  //
        {{128, 500, false}, 5000, N_FRAMES},      // a window of a long dictation
    };
    for (const Case& c : cases)
        EXPECT_EQ(encoder_frames(c.window, c.speech_frames), c.want)
            << c.window.margin_positions << "," << c.window.floor_frames << " for "
            << c.speech_frames;
}

// The pipeline's own window, or the one of the options, for a short dictation; the full window
// for a long one, whose later windows go on from timestamps.
TEST(EncoderWindow, ShortDictationsGetTheTrimmedInputPaddedAsAsked) {
    const auto run = [](int n_frames, EncoderWindow own, std::optional<EncoderWindow> asked) {
        Decoded out;
        WhisperPipeline pipeline(
            std::make_unique<ScriptedGenerator>(std::deque<GenerateResult>{}, out.calls),
            BpeTokenizer::from_json(tokenizer_json(true)), true, own);
        TranscribeOptions options{"hu", false, 8, 0.0, "", asked};
        LogMel mel = frames(n_frames);
        mel.silence = -0.5f;
        pipeline.decode_features(mel, options);
        return out.calls;
    };
    const EncoderWindow silence{64, 500, true}, zeros{0, 1000, false};

    std::vector<Call> calls = run(400, silence, std::nullopt);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].mel.size(), 80u * 528);
    EXPECT_EQ(calls[0].mel[399], 400.0f);
    EXPECT_EQ(calls[0].mel[400], -0.5f);
    EXPECT_EQ(calls[0].mel[79 * 528 + 527], -0.5f);

    calls = run(400, silence, zeros);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].mel.size(), 80u * 1000);
    EXPECT_EQ(calls[0].mel[400], 0.0f);

    calls = run(400, silence, EncoderWindow{});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mel.size(), 80u * N_FRAMES);
    EXPECT_EQ(calls[0].mel[400], 0.0f);

    calls = run(3500, silence, std::nullopt);
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& c : calls) EXPECT_EQ(c.mel.size(), 80u * N_FRAMES);
    EXPECT_EQ(calls[1].mel[500], 0.0f);
}

TEST(EncoderWindow, OnlyTheModelsListedTrimTheirInput) {
    for (const char* folder : {"small", "openai--whisper-small", "tiny", "my-model~0123456789ab"})
        EXPECT_FALSE(encoder_window_for_model(std::filesystem::path("models") / folder).trims())
            << folder;
}

TEST(WhisperDecoding, DroppedSegmentsLeaveNoTokensInTheNextPrompt) {
    // An instantaneous segment (1.0 -> 1.0) and a blank one are dropped; only the kept
    // segments' tokens, timestamps included, condition the next window.
    const std::vector<int> kept_a = cat({{ts(0)}, text(" A."), {ts(1)}});
    const std::vector<int> kept_b = cat({{ts(3)}, text(" B."), {ts(4)}});
    const std::vector<int> out =
        cat({kept_a, {ts(1)}, text(" X"), {ts(1)}, {ts(2)}, text("  "), {ts(3)}, kept_b});
    const Decoded run = decode(4500, {{out, -0.2f, 0.1f}, {{}, -0.2f, 0.1f}});
    expect_segments(run.segments, {{0.0, 1.0, " A."}, {3.0, 4.0, " B."}});
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[1].prompt, cat({{SOT_PREV}, kept_a, kept_b, {SOT, HU, TRANSCRIBE}}));
}

TEST(WhisperDecoding, ClampsSegmentTimesToTheAudio) {
    // 1.5 s of audio; the model places its timestamps past the end.
    const Decoded pair =
        decode(150, {{cat({{ts(0.5)}, text(" A."), {ts(2.5), ts(2.5)}}), -0.2f, 0.1f}});
    expect_segments(pair.segments, {{0.5, 1.5, " A."}});
    const Decoded late = decode(150, {{cat({{ts(2.0)}, text(" B."), {ts(2.5)}}), -0.2f, 0.1f}});
    expect_segments(late.segments, {{0.0, 1.5, " B."}});
    // Mended fault: a segment wholly past the end came out as 1.5 -> 1.5, text without audio.
    const Decoded beyond = decode(
        150, {{cat({{ts(0.5)}, text(" A."), {ts(1.0), ts(2.0)}, text(" C."), {ts(2.5), ts(2.5)}}),
               -0.2f, 0.1f}});
    expect_segments(beyond.segments, {{0.5, 1.0, " A."}});
}

TEST(WhisperDecoding, DropsEmptySegmentsAndPassesTheGenerateOptions) {
    const Decoded run = decode(
        300,
        {{cat({{ts(0)}, text("  "), {ts(1), ts(1)}, text(" X"), {ts(2)}, {EOT}}), -0.2f, 0.1f}}, "",
        /*list_timestamps=*/false);
    expect_segments(run.segments, {{1.0, 2.0, " X"}});
    const GenerateOptions& o = run.calls.at(0).options;
    EXPECT_EQ(o.beam_size, 8);
    EXPECT_EQ(o.patience, 1.0f);
    EXPECT_EQ(o.length_penalty, 1.0f);
    EXPECT_EQ(o.sampling_temperature, 0.0f);
    EXPECT_TRUE(o.return_scores);
    EXPECT_TRUE(o.return_no_speech_prob);
    EXPECT_TRUE(o.suppress_blank);
    EXPECT_EQ(o.suppress_tokens, std::vector<int>{-1});
    EXPECT_EQ(o.max_initial_timestamp_index, 50);
    EXPECT_EQ(o.max_length, 448);
}

TEST(WhisperPipeline, SilenceNeverReachesTheModelAndTimesMapBack) {
    std::vector<Call> calls;
    const auto pipeline = [&](std::deque<GenerateResult> script) {
        return WhisperPipeline(std::make_unique<ScriptedGenerator>(std::move(script), calls),
                               BpeTokenizer::from_json(tokenizer_json(true)));
    };
    const TranscribeOptions options{"hu", true, 8, 0.0, "Magyar diktálás."};
    EXPECT_TRUE(
        pipeline({}).transcribe(Audio{std::vector<float>(16000 * 4, 0.0f)}, options).empty());
    EXPECT_TRUE(calls.empty());

    // A 1 s vowel-like sound from 5 s to 6 s in 10 s: the model's 0.4 s lies 0.4 s after the
    // start of the filter's span.
    std::vector<float> samples(16000 * 10, 0.0f);
    add_vowel(samples, 5.0, 0.1);
    const std::vector<SpeechSpan> spans = detect_speech(samples);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_LT(spans[0].start, 5u * 16000);
    EXPECT_GT(spans[0].end, 6u * 16000);
    const auto segments =
        pipeline({{cat({{ts(0.4)}, text(" Szia."), {ts(1.4), ts(1.4)}}), -0.2f, 0.1f}})
            .transcribe(Audio{samples}, options);
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0].start, spans[0].start / 16000.0 + 0.4, 1e-6);
    EXPECT_NEAR(segments[0].end, spans[0].start / 16000.0 + 1.4, 1e-6);
    EXPECT_EQ(segments[0].text, " Szia.");
}

// Talk across the room is speech, and the network passes it; its level tells it from the user's.
// Each case: vowels at the given active levels, at 1.5 s and 6 s of 9 s (two spans); what the
// model hears and what the report says. (A faint vowel right after a loud one is not taken for
// speech by the network at all, so the distant voice comes first.)
TEST(WhisperPipeline, SpeechUnderTheLevelFloorNeverReachesTheModel) {
    struct Case {
        const char* name;
        std::vector<double> levels_dbfs;  // of the vowel at 1.5 s, then of the one at 6 s
        double floor_dbfs;
        int kept;  // spans the model hears
        int left_out;
        bool nothing_kept;
        double loudest_left_out;
    };
    const double off = -std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"a user at arm's length", {-38}, SPEECH_LEVEL_FLOOR_DBFS, 1, 0, false, 0},
        {"a voice across the room, then a user with a headset",
         {-49, -20},
         SPEECH_LEVEL_FLOOR_DBFS,
         1,
         1,
         false,
         -49},
        {"only a voice across the room", {-49}, SPEECH_LEVEL_FLOOR_DBFS, 0, 1, true, -49},
        {"two distant voices", {-52, -47}, SPEECH_LEVEL_FLOOR_DBFS, 0, 2, true, -47},
        {"no floor: every span is heard", {-55, -49}, off, 2, 0, false, 0},
    };
    std::vector<float> unit(16000 * 9, 0.0f);
    add_vowel(unit, 1.5, 1.0);
    const double unit_level = active_speech_level_dbfs(unit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples(16000 * 9, 0.0f);
        for (std::size_t i = 0; i < c.levels_dbfs.size(); ++i)
            add_vowel(samples, i == 0 ? 1.5 : 6.0,
                      std::pow(10, (c.levels_dbfs[i] - unit_level) / 20));
        ASSERT_EQ(detect_speech(samples).size(), c.levels_dbfs.size());

        std::vector<Call> calls;
        WhisperPipeline pipeline(std::make_unique<ScriptedGenerator>(
                                     std::deque<GenerateResult>{
                                         {cat({{ts(0)}, text(" Szia."), {ts(0.8)}}), -0.2f, 0.1f}},
                                     calls),
                                 BpeTokenizer::from_json(tokenizer_json(true)));
        QuietSpeech quiet;
        TranscribeOptions options{"hu", true, 8, 0.0, ""};
        options.speech_level_floor_dbfs = c.floor_dbfs;
        options.quiet_speech = &quiet;
        const std::vector<Segment> segments = pipeline.transcribe(Audio{samples}, options);

        EXPECT_EQ(quiet.spans, c.left_out);
        EXPECT_EQ(quiet.nothing_kept, c.nothing_kept);
        if (c.left_out > 0) {
            EXPECT_NEAR(quiet.loudest_dbfs, c.loudest_left_out, 1.0);
            EXPECT_EQ(quiet.floor_dbfs, c.floor_dbfs);
        }
        if (c.kept == 0) {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(segments.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        const std::vector<SpeechSpan> kept = filter_speech(samples, c.floor_dbfs).kept;
        ASSERT_EQ(kept.size(), static_cast<std::size_t>(c.kept));
        if (c.kept < static_cast<int>(c.levels_dbfs.size())) {
            // The loud vowel is the one heard.
            const bool first_loud = c.levels_dbfs[0] >= c.levels_dbfs.back();
            const double loud_at = first_loud ? 1.5 : 6.0;
            EXPECT_LT(kept[0].start, static_cast<std::size_t>(loud_at * 16000));
            EXPECT_GT(kept[0].end, static_cast<std::size_t>((loud_at + 1) * 16000));
        }
        // The text's time is in the first span heard.
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_NEAR(segments[0].start, kept[0].start / 16000.0, 1e-6);
    }
}

// Guards the cutting of one window's output on its own: where pieces begin and end, which tokens
// each keeps, and how far the next window starts (in frames, two per timestamp step).
TEST(TimestampCutting, PiecesAndAdvanceOfOneWindow) {
    struct Case {
        const char* name;
        std::vector<int> tokens;
        int window_frames;
        std::vector<std::tuple<double, double, std::vector<int>>> pieces;
        int advance;
    };
    const std::vector<int> a = text(" A."), b = text(" B.");
    const std::vector<Case> cases = {
        {"pairs, then a single final timestamp",
         cat({{ts(0)}, a, {ts(1), ts(1)}, b, {ts(2.5)}}),
         3000,
         {{0.0, 1.0, cat({{ts(0)}, a, {ts(1)}})}, {1.0, 2.5, cat({{ts(1)}, b, {ts(2.5)}})}},
         3000},
        {"ending on a pair: the next window starts there",
         cat({{ts(0)}, a, {ts(1), ts(1)}, b, {ts(2.5), ts(2.5)}}),
         3000,
         {{0.0, 1.0, cat({{ts(0)}, a, {ts(1)}})}, {1.0, 2.5, cat({{ts(1)}, b, {ts(2.5)}})}},
         250},
        {"text after the last pair is left to the next window",
         cat({{ts(0)}, a, {ts(2), ts(2)}, text(" Hogy va")}),
         3000,
         {{0.0, 2.0, cat({{ts(0)}, a, {ts(2)}})}},
         200},
        {"text before the first timestamp starts at 0",
         cat({a, {ts(1), ts(1)}, b, {ts(2)}}),
         3000,
         {{0.0, 1.0, cat({a, {ts(1)}})}, {1.0, 2.0, cat({{ts(1)}, b, {ts(2)}})}},
         3000},
        {"no pair: one piece up to the last timestamp",
         cat({{ts(0)}, a, {ts(4)}}),
         3000,
         {{0.0, 4.0, cat({{ts(0)}, a, {ts(4)}})}},
         3000},
        {"no pair, only <|0.00|>: the whole window",
         cat({{ts(0)}, a}),
         3000,
         {{0.0, 30.0, cat({{ts(0)}, a})}},
         3000},
        {"no timestamps in a short window: all of it", a, 1234, {{0.0, 12.34, a}}, 1234},
        {"nothing at all", {}, 3000, {{0.0, 30.0, {}}}, 3000},
        {"only <|0.00|><|0.00|>: an empty piece, and the whole window on",
         {ts(0), ts(0)},
         3000,
         {{0.0, 0.0, {ts(0)}}},
         3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TimestampCut cut = cut_at_timestamps(c.tokens, TS0, c.window_frames);
        ASSERT_EQ(cut.pieces.size(), c.pieces.size());
        for (std::size_t i = 0; i < cut.pieces.size(); ++i) {
            EXPECT_NEAR(cut.pieces[i].start, std::get<0>(c.pieces[i]), 1e-9) << "piece " << i;
            EXPECT_NEAR(cut.pieces[i].end, std::get<1>(c.pieces[i]), 1e-9) << "piece " << i;
            EXPECT_EQ(cut.pieces[i].tokens, std::get<2>(c.pieces[i])) << "piece " << i;
        }
        EXPECT_EQ(cut.advance, c.advance);
    }
}

namespace {

// The suppress_ids of Whisper small's own conversion.
const std::vector<int> SMALL_SUPPRESS_IDS = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,
    58,    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,
    542,   873,   893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,
    3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428,
    10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362,
    18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865,
    42863, 47425, 49870, 50254, 50258, 50358, 50359, 50360, 50361, 50362};

}  // namespace

// Guards the list used for a model without suppress_ids: built from Whisper's real vocabulary it
// must be exactly the one that Whisper small's own conversion carries.
TEST(SuppressTokens, BuiltFromTheRealVocabularyAreWhisperSmallsList) {
    if (const std::string why = voxmere::testing::why_no_generated_models(); !why.empty())
        GTEST_SKIP() << why;
    voxmere::testing::TempDir dir("vx-suppress");
    voxmere::testing::make_whisper_model(dir.path());
    EXPECT_EQ(whisper_suppress_tokens(BpeTokenizer::from_file(dir / "tokenizer.json")),
              SMALL_SUPPRESS_IDS);
}

// Guards that the list reaches the engine only when the model has none of its own: with one,
// {-1} lets the engine use it. The models are generated with and without suppress_ids.
TEST(SuppressTokens, GivenToEveryGenerateCallWhenTheModelListsNone) {
    if (const std::string why = voxmere::testing::why_no_generated_models(); !why.empty())
        GTEST_SKIP() << why;
    for (const bool model_lists : {false, true}) {
        SCOPED_TRACE(model_lists ? "the model lists its own" : "the model lists none");
        voxmere::testing::TempDir dir("vx-suppress");
        voxmere::testing::make_whisper_model(dir.path(), model_lists ? "" : "--no-suppress-ids");
        EXPECT_EQ(config_lists_suppress_ids(dir.path()), model_lists);

        std::vector<Call> calls;
        WhisperPipeline pipeline(std::make_unique<ScriptedGenerator>(
                                     std::deque<GenerateResult>{{{}, -0.2f, 0.9f}}, calls),
                                 BpeTokenizer::from_file(dir / "tokenizer.json"),
                                 config_lists_suppress_ids(dir.path()));
        const TranscribeOptions options{"hu", false, 8, 0.0, ""};
        pipeline.decode_features(frames(4500), options);  // two windows
        ASSERT_EQ(calls.size(), 2u);
        for (const Call& call : calls)
            EXPECT_EQ(call.options.suppress_tokens,
                      model_lists ? std::vector<int>{-1} : SMALL_SUPPRESS_IDS);
    }
}

TEST(SuppressTokens, TheModelListsItsOwnOnlyWithANonEmptySuppressIds) {
    voxmere::testing::TempDir dir("vx-config");
    EXPECT_FALSE(config_lists_suppress_ids(dir.path()));  // no config.json
    const std::vector<std::pair<const char*, bool>> cases = {
        {R"({"suppress_ids": [1, 2, 7], "suppress_ids_begin": [220, 50257]})", true},
        {R"({"suppress_ids_begin": [220, 50257]})", false},
        {R"({"suppress_ids": []})", false},
        {R"({"suppress_ids": null})", false},
        {"not json", false},
    };
    for (const auto& [config, lists] : cases) {
        SCOPED_TRACE(config);
        voxmere::testing::write_file(dir / "config.json", config);
        EXPECT_EQ(config_lists_suppress_ids(dir.path()), lists);
    }
}
