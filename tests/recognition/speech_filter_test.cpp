// The voice-activity filter: the span rules on scripted window probabilities, the detector on
// generated sounds that are not speech and on synthesised Hungarian speech, and the time map back
// to the original. (The network itself is compared with its reference in silero_vad_test.cpp.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "os_test_support.hpp"
#include "test_support.hpp"
#include "voxmere/whisper_pipeline.hpp"

using namespace voxmere::recognition;
using voxmere::testing::TempDir;

namespace {

constexpr std::size_t WIN = 512;
constexpr std::size_t PAD = 6400;  // 400 ms

// Probabilities, one per 512-sample window, from runs of (value, windows).
std::vector<float> runs(std::initializer_list<std::pair<float, int>> parts) {
    std::vector<float> p;
    for (auto [v, n] : parts) p.insert(p.end(), static_cast<std::size_t>(n), v);
    return p;
}

std::vector<float> noise(double seconds, float rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, rms);
    std::vector<float> s(static_cast<std::size_t>(seconds * SAMPLE_RATE));
    for (float& v : s) v = g(rng);
    return s;
}

void add_tone(std::vector<float>& s, double from_s, double to_s, double hz, float amp) {
    const double pi = std::acos(-1.0);
    for (auto i = static_cast<std::size_t>(from_s * SAMPLE_RATE);
         i < static_cast<std::size_t>(to_s * SAMPLE_RATE) && i < s.size(); ++i)
        s[i] +=
            amp * static_cast<float>(std::sin(2 * pi * hz * static_cast<double>(i) / SAMPLE_RATE));
}

}  // namespace

TEST(SpeechSpans, FollowThresholdsSilenceAndPadding) {
    struct Case {
        const char* name;
        std::vector<float> probs;
        std::size_t n_samples;
        std::vector<std::pair<std::size_t, std::size_t>> expected;
    };
    const std::size_t n100 = 100 * WIN;
    const std::vector<Case> cases = {
        {"nothing above the threshold", runs({{0.49f, 100}}), n100, {}},
        {"one burst, padded on both sides",
         runs({{0.0f, 30}, {0.9f, 10}, {0.0f, 70}}),
         110 * WIN,
         {{30 * WIN - PAD, 40 * WIN + PAD}}},
        {"padding clamped to the audio",
         runs({{0.9f, 10}, {0.0f, 70}, {0.9f, 20}}),
         n100,
         {{0, 10 * WIN + PAD}, {80 * WIN - PAD, n100}}},
        // 1.5 s of silence (47 windows) is shorter than the 2 s that end a span.
        {"a short pause does not split",
         runs({{0.0f, 20}, {0.9f, 5}, {0.0f, 47}, {0.9f, 5}, {0.0f, 100}}),
         177 * WIN,
         {{20 * WIN - PAD, 77 * WIN + PAD}}},
        // Between the release threshold and the threshold the span goes on and no silence counts.
        {"hysteresis keeps the span",
         runs({{0.0f, 20}, {0.9f, 5}, {0.4f, 100}, {0.0f, 70}}),
         195 * WIN,
         {{20 * WIN - PAD, 125 * WIN + PAD}}},
        // 2 s is 62.5 windows: the 64th silent window ends the span.
        {"a long silence splits",
         runs({{0.0f, 20}, {0.9f, 5}, {0.0f, 64}, {0.9f, 5}, {0.0f, 70}}),
         164 * WIN,
         {{20 * WIN - PAD, 25 * WIN + PAD}, {89 * WIN - PAD, 94 * WIN + PAD}}},
        {"63 silent windows are not yet 2 s",
         runs({{0.0f, 20}, {0.9f, 5}, {0.0f, 63}, {0.9f, 5}, {0.0f, 70}}),
         163 * WIN,
         {{20 * WIN - PAD, 93 * WIN + PAD}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spans = speech_spans_from_probabilities(c.probs, c.n_samples);
        ASSERT_EQ(spans.size(), c.expected.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].start, c.expected[i].first) << "span " << i;
            EXPECT_EQ(spans[i].end, c.expected[i].second) << "span " << i;
        }
    }
}

TEST(SpeechSpans, NeighboursCloserThanTwoPaddingsShareTheGap) {
    VadOptions options;
    options.min_silence_ms = 100;
    // Gap of 10 windows (5120 samples) < 2 * 6400.
    const auto spans = speech_spans_from_probabilities(
        runs({{0.0f, 30}, {0.9f, 10}, {0.0f, 10}, {0.9f, 10}, {0.0f, 60}}), 120 * WIN, options);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].end, 40 * WIN + 5 * WIN);
    EXPECT_EQ(spans[1].start, 50 * WIN - 5 * WIN);
    EXPECT_EQ(spans[0].start, 30 * WIN - PAD);
    EXPECT_EQ(spans[1].end, 60 * WIN + PAD);
}

TEST(SpeechDetector, FindsNoSpeechInSilenceOrSteadyNoise) {
    EXPECT_TRUE(detect_speech(std::vector<float>(SAMPLE_RATE * 3, 0.0f)).empty());
    EXPECT_TRUE(detect_speech(noise(5.0, 0.003f, 1)).empty());
    EXPECT_TRUE(detect_speech(noise(5.0, 0.3f, 2)).empty());
    EXPECT_TRUE(detect_speech({}).empty());
}

// The network judges speech, not loudness: the energy rule it replaced took a tone, mains hum or
// keyboard clicks over a quiet background for speech, and Whisper then typed text for them.
TEST(SpeechDetector, FindsNoSpeechInTonesHumOrClicks) {
    std::vector<float> tones = noise(12.0, 0.005f, 3);
    add_tone(tones, 1.0, 2.0, 440, 0.2f);
    add_tone(tones, 6.0, 7.5, 1000, 0.1f);
    EXPECT_TRUE(detect_speech(tones).empty());

    std::vector<float> hum = noise(5.0, 0.002f, 5);
    for (int h = 1; h <= 6; ++h) add_tone(hum, 0.0, 5.0, 50.0 * h, 0.1f / static_cast<float>(h));
    EXPECT_TRUE(detect_speech(hum).empty());

    // Key strokes: short decaying bursts at an irregular typing pace.
    std::vector<float> clicks = noise(4.0, 0.001f, 6);
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> gap(1600, 4800);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (std::size_t at = 800; at + 800 < clicks.size(); at += gap(rng))
        for (std::size_t i = 0; i < 800; ++i)
            clicks[at + i] += 0.5f * g(rng) * std::exp(-static_cast<float>(i) / 120.0f);
    EXPECT_TRUE(detect_speech(clicks).empty());
}

TEST(SpeechDetector, SplitsSynthesisedHungarianSpeechAtALongPause) {
    if (!voxmere::testing::linux_tools_available())
        GTEST_SKIP() << "the speech comes from espeak-ng, which runs on Linux only";
    TempDir dir("vx-vad");
    const auto say = [&](const std::string& name, const std::string& text) {
        const auto wav = dir.path() / name;
        const std::string cmd = "espeak-ng -v hu -w " + wav.string() + " '" + text + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return load_audio(wav).samples;  // espeak-ng writes 22050 Hz: this also resamples
    };
    const std::vector<float> first = say("a.wav", "Szia, hogy vagy?");
    const std::vector<float> second = say("b.wav", "Köszönöm, jól vagyok.");
    ASSERT_GT(first.size(), 8000u);

    // 1 s, speech, 3 s, speech, 1 s, with room noise throughout.
    std::vector<float> s(SAMPLE_RATE, 0.0f);
    const std::size_t a0 = s.size();
    s.insert(s.end(), first.begin(), first.end());
    const std::size_t a1 = s.size();
    s.resize(s.size() + 3 * SAMPLE_RATE, 0.0f);
    const std::size_t b0 = s.size();
    s.insert(s.end(), second.begin(), second.end());
    const std::size_t b1 = s.size();
    s.resize(s.size() + SAMPLE_RATE, 0.0f);
    const std::vector<float> room = noise(static_cast<double>(s.size()) / SAMPLE_RATE, 0.002f, 4);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] += room[i];

    const auto spans = detect_speech(s);
    ASSERT_EQ(spans.size(), 2u);
    // Each span holds its utterance (espeak-ng pads its own output with a little silence).
    EXPECT_LE(spans[0].start, a0);
    EXPECT_GE(spans[0].end, a1 - 4000);
    EXPECT_LT(spans[0].end, b0);
    EXPECT_GT(spans[1].start, a1);
    EXPECT_LE(spans[1].start, b0 + 2000);
    EXPECT_GE(spans[1].end, b1 - 4000);
    EXPECT_LE(spans[1].end, s.size());

    // The time map: the start of the second chunk lies at the second span's start.
    const SpeechTimeMap map(spans);
    const double len0 = static_cast<double>(spans[0].end - spans[0].start) / SAMPLE_RATE;
    EXPECT_NEAR(map.original_time(0.0), spans[0].start / 16000.0, 1e-9);
    EXPECT_NEAR(map.original_time(len0), spans[1].start / 16000.0, 1e-9);
    EXPECT_NEAR(map.original_time(len0 + 0.5), spans[1].start / 16000.0 + 0.5, 1e-9);
    EXPECT_EQ(collect_speech(s, spans).size(),
              (spans[0].end - spans[0].start) + (spans[1].end - spans[1].start));
}

// The level is that of the speech, not of the whole recording: a voice with long pauses keeps
// its level (a plain mean square would fall by the share of the pauses), a faint background does
// not raise it, and it follows the gain in decibels. Expected values: a sine of amplitude a
// stands at 20 log10(a / sqrt 2).
TEST(SpeechLevel, MeasuresTheSpeechNotThePauses) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double expected_dbfs;
        double tolerance_db;
    };
    const auto tone = [](double seconds, float amp) {
        std::vector<float> s(static_cast<std::size_t>(seconds * SAMPLE_RATE), 0.0f);
        add_tone(s, 0.0, seconds, 440, amp);
        return s;
    };
    // 1 s of tone, 3 s of silence, three times: a plain mean square is 6 dB lower.
    std::vector<float> paused;
    for (int i = 0; i < 3; ++i) {
        const std::vector<float> t = tone(1.0, 0.1f);
        paused.insert(paused.end(), t.begin(), t.end());
        paused.resize(paused.size() + 3 * SAMPLE_RATE, 0.0f);
    }
    std::vector<float> over_noise = noise(4.0, 0.0003f, 9);  // -70 dBFS
    add_tone(over_noise, 1.0, 2.0, 440, 0.1f);
    const double sine_01 = 20 * std::log10(0.1 / std::sqrt(2.0));
    const std::vector<Case> cases = {
        {"a steady tone", tone(2.0, 0.1f), sine_01, 0.1},
        {"the same tone 30 dB down", tone(2.0, 0.1f * std::pow(10.0f, -1.5f)), sine_01 - 30, 0.1},
        // The 200 ms of hangover after each burst count as active: about 1 dB lower.
        {"the tone with long pauses", paused, sine_01 - 1.0, 0.5},
        {"the tone for 1 s of 4 over a faint background", over_noise, sine_01 - 1.0, 0.5},
        {"steady noise", noise(3.0, 0.01f, 10), -40.0, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(active_speech_level_dbfs(c.samples), c.expected_dbfs, c.tolerance_db);
    }
    double plain = 0;
    for (float v : paused) plain += static_cast<double>(v) * v;
    EXPECT_LT(10 * std::log10(plain / static_cast<double>(paused.size())), sine_01 - 5.5);

    EXPECT_EQ(active_speech_level_dbfs(std::vector<float>(SAMPLE_RATE, 0.0f)),
              -std::numeric_limits<double>::infinity());
    EXPECT_EQ(active_speech_level_dbfs({}), -std::numeric_limits<double>::infinity());
}

TEST(SpeechTimeMap, MapsFilteredTimesIntoTheirChunk) {
    const SpeechTimeMap map({{16000, 32000}, {80000, 96000}});  // 1-2 s and 5-6 s
    EXPECT_DOUBLE_EQ(map.original_time(0.0), 1.0);
    EXPECT_DOUBLE_EQ(map.original_time(0.25), 1.25);
    EXPECT_DOUBLE_EQ(map.original_time(1.0), 5.0);
    EXPECT_DOUBLE_EQ(map.original_time(1.0, /*segment_end=*/true), 2.0);
    EXPECT_DOUBLE_EQ(map.original_time(0.5, /*segment_end=*/true), 1.5);
    EXPECT_DOUBLE_EQ(map.original_time(1.75), 5.75);
    EXPECT_DOUBLE_EQ(map.original_time(2.5), 6.5);  // past the end: the last chunk goes on
}
