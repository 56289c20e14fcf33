// The log-mel features against the NumPy reference script (float64 throughout), on signals that
// reach the corners of the computation: a sweep across the band, digital silence (everything
// clamped), clipped noise (the max - 8 floor and full-scale power) and voiced sound cut off at
// full strength (the zeros after the end).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "os_test_support.hpp"
#include "test_support.hpp"
#include "voxmere/whisper_pipeline.hpp"

using namespace voxmere::recognition;
using voxmere::testing::TempDir;

namespace {

std::vector<float> reference_log_mel(const std::vector<float>& samples, int n_mels) {
    TempDir dir("vx-mel");
    const auto in = dir.path() / "in.f32";
    const auto out = dir.path() / "out.f32";
    voxmere::testing::write_file(in, std::string_view(reinterpret_cast<const char*>(samples.data()),
                                                      samples.size() * sizeof(float)));
    const std::string cmd = std::string(VOXMERE_PYTHON) + " " + VOXMERE_MEL_REFERENCE + " " +
                            in.string() + " " + out.string() + " " + std::to_string(n_mels);
    const int rc = std::system(cmd.c_str());
    if (rc != 0) ADD_FAILURE() << "the NumPy reference failed (" << rc << "): " << cmd;
    const std::string bytes = voxmere::testing::read_file(out);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::vector<float> chirp(double seconds) {
    std::vector<float> s(static_cast<std::size_t>(seconds * SAMPLE_RATE));
    const double pi = std::acos(-1.0);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / SAMPLE_RATE;
        // 50 Hz to 7.5 kHz, linearly.
        s[i] = static_cast<float>(0.6 * std::sin(2 * pi * (50 * t + (7450 / seconds) * t * t / 2)));
    }
    return s;
}

std::vector<float> clipped_noise(double seconds) {
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, 0.8f);
    std::vector<float> s(static_cast<std::size_t>(seconds * SAMPLE_RATE));
    for (float& v : s) v = std::clamp(gauss(rng), -1.0f, 1.0f);
    return s;
}

// A vowel-like sound: a wavering pitch with its harmonics, loud up to the last sample, as in a
// recording cut mid-word.
std::vector<float> voiced_cut_off(double seconds) {
    std::vector<float> s(static_cast<std::size_t>(seconds * SAMPLE_RATE));
    const double pi = std::acos(-1.0);
    double phase = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / SAMPLE_RATE;
        phase += 2 * pi * (120 + 25 * std::sin(2 * pi * 3 * t)) / SAMPLE_RATE;
        double v = 0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        s[i] = static_cast<float>(0.3 * v);
    }
    return s;
}

struct Signal {
    const char* name;
    std::vector<float> samples;
    int n_mels;
};

}  // namespace

TEST(LogMelFeatures, MatchTheNumPyReference) {
    if (!voxmere::testing::linux_tools_available())
        GTEST_SKIP()
            << "the NumPy reference (Debian's python3 with python3-numpy) runs on Linux only";
    std::vector<Signal> signals;
    signals.push_back({"chirp", chirp(10.0), 80});  // long enough to be split across threads
    signals.push_back({"silence", std::vector<float>(16000 * 2, 0.0f), 80});
    signals.push_back({"clipped noise", clipped_noise(3.0), 80});
    signals.push_back({"chirp, 128 bins", chirp(1.5), 128});
    // Ends on a hop boundary: the last frame's window reaches 40 samples past the end.
    signals.push_back({"voiced, cut off", voiced_cut_off(1.25), 80});
    // One frame: the reflection at the start reaches the zeros after the end.
    signals.push_back({"very short", chirp(0.012), 80});
    for (const Signal& sig : signals) {
        SCOPED_TRACE(sig.name);
        LogMelExtractor extractor(sig.n_mels);
        const LogMel mel = extractor.compute(sig.samples);
        ASSERT_EQ(mel.n_frames, static_cast<int>(sig.samples.size() / HOP_LENGTH));
        const std::vector<float> ref = reference_log_mel(sig.samples, sig.n_mels);
        ASSERT_EQ(ref.size(), mel.data.size());
        float max_diff = 0;
        for (std::size_t i = 0; i < ref.size(); ++i)
            max_diff = std::max(max_diff, std::abs(ref[i] - mel.data[i]));
        EXPECT_LT(max_diff, 1.5e-5f);
    }
}

TEST(LogMelFeatures, WindowIsZeroPaddedPastTheEnd) {
    LogMelExtractor extractor(80);
    const LogMel mel = extractor.compute(chirp(1.0));  // 100 frames
    const std::vector<float> win = LogMelExtractor::window(mel, 40);
    ASSERT_EQ(win.size(), 80u * N_FRAMES);
    for (int m : {0, 79}) {
        EXPECT_EQ(win[m * N_FRAMES + 0], mel.data[m * mel.n_frames + 40]);
        EXPECT_EQ(win[m * N_FRAMES + 59], mel.data[m * mel.n_frames + 99]);
        EXPECT_EQ(win[m * N_FRAMES + 60], 0.0f);
        EXPECT_EQ(win[m * N_FRAMES + N_FRAMES - 1], 0.0f);
    }
}

TEST(LogMelFeatures, ShortWindowIsPaddedWithTheGivenValueAndSilenceIsTheFloor) {
    LogMelExtractor extractor(80);
    // A chirp and then 1 s of digital silence, far enough from the chirp for its frames to be
    // silent.
    std::vector<float> samples = chirp(1.0);
    samples.resize(samples.size() + 16000, 0.0f);
    const LogMel mel = extractor.compute(samples);  // 200 frames
    for (int m : {0, 40, 79}) EXPECT_EQ(mel.data[m * mel.n_frames + 190], mel.silence);
    EXPECT_FLOAT_EQ(mel.silence, *std::max_element(mel.data.begin(), mel.data.end()) - 2.0f);

    const std::vector<float> win = LogMelExtractor::window(mel, 150, 64, -7.0f);
    ASSERT_EQ(win.size(), 80u * 64);
    for (int m : {0, 79}) {
        EXPECT_EQ(win[m * 64 + 0], mel.data[m * mel.n_frames + 150]);
        EXPECT_EQ(win[m * 64 + 49], mel.data[m * mel.n_frames + 199]);
        EXPECT_EQ(win[m * 64 + 50], -7.0f);
        EXPECT_EQ(win[m * 64 + 63], -7.0f);
    }
}

TEST(LogMelFeatures, BinCountComesFromThePreprocessorConfig) {
    TempDir dir("vx-prep");
    EXPECT_EQ(n_mels_from_config(dir.path()), 80);
    voxmere::testing::write_file(dir.path() / "preprocessor_config.json",
                                 R"({"feature_size": 128, "hop_length": 160})");
    EXPECT_EQ(n_mels_from_config(dir.path()), 128);
    voxmere::testing::write_file(dir.path() / "preprocessor_config.json", "not json");
    EXPECT_EQ(n_mels_from_config(dir.path()), 80);
}
