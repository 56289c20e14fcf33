// Reading dictation files: mono pass-through, stereo mix-down, resampling, and clear errors.
#include <gtest/gtest.h>

#include <cmath>

#include "sound_file_support.hpp"
#include "test_support.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/speech_types.hpp"

using namespace voxmere::recognition;
using voxmere::testing::TempDir;

namespace {

// Samples are stored as floats, so the file keeps the exact values and the tests can compare
// without rounding to integers.
void write_wav(const std::filesystem::path& p, int rate, int channels,
               const std::vector<float>& interleaved) {
    voxmere::testing::write_sound_file(p, rate, channels, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                       interleaved);
}

// The fallback text contains none of the fragments searched for, so a file that loads by mistake
// fails the expectations.
std::string failure_of(const std::filesystem::path& p) {
    try {
        load_audio(p);
    } catch (const std::exception& e) {
        return voxmere::describe_error(e);
    }
    return "no failure";
}

}  // namespace

TEST(LoadAudio, MixesStereoDownAndKeeps16kHzSamples) {
    TempDir dir("vx-audio");
    std::vector<float> stereo;
    // Each turn adds one frame, left then right. Even frames average (0.5 - 0.25) / 2 = 0.125, odd
    // ones (0.5 + 0.25) / 2 = 0.375, and 3200 values become 1600 samples.
    for (int i = 0; i < 1600; ++i) {
        stereo.push_back(0.5f);
        stereo.push_back(i % 2 ? 0.25f : -0.25f);
    }
    write_wav(dir / "stereo.wav", 16000, 2, stereo);
    const Audio a = load_audio(dir / "stereo.wav");
    ASSERT_EQ(a.samples.size(), 1600u);
    EXPECT_FLOAT_EQ(a.samples[0], 0.125f);
    EXPECT_FLOAT_EQ(a.samples[1], 0.375f);
}

TEST(LoadAudio, ResamplesOtherRatesTo16kHz) {
    TempDir dir("vx-audio");
    const double pi = std::acos(-1.0);
    std::vector<float> tone(44100);  // 1 s of 440 Hz at 44.1 kHz
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] =
            0.5f * static_cast<float>(std::sin(2 * pi * 440 * static_cast<double>(i) / 44100));
    write_wav(dir / "cd.wav", 44100, 1, tone);
    const Audio a = load_audio(dir / "cd.wav");
    // 44100 samples at 44.1 kHz last one second, so about 16000 are expected; the tolerance of 16
    // is 1 ms.
    EXPECT_NEAR(static_cast<double>(a.samples.size()), 16000.0, 16.0);
    // The tone survives: compare with the ideal 16 kHz tone away from the edges.
    double err = 0;
    // The first and last 2000 samples (125 ms) are skipped. Samples are compared at equal indexes,
    // so a delay shows too: a shift of one sample alone would give an error of about 0.5 * 2 * pi
    // * 440 / 16000 = 0.086, well over the limit.
    for (std::size_t i = 2000; i < 14000; ++i)
        err = std::max(err, std::abs(a.samples[i] - 0.5 * std::sin(2 * pi * 440 * i / 16000.0)));
    EXPECT_LT(err, 0.01);
}

TEST(LoadAudio, FailsClearlyOnMissingBrokenAndEmptyFiles) {
    TempDir dir("vx-audio");
    voxmere::testing::write_file(dir / "broken.wav", "RIFF this is not a sound file at all");
    // This file has a valid header but no frames, so it must fail with AudioError, unlike the
    // missing and broken files, which fail with libsndfileError.
    write_wav(dir / "empty.wav", 16000, 1, {});
    EXPECT_NE(failure_of(dir / "missing.wav").find("libsndfileError: cannot read the sound file"),
              std::string::npos);
    EXPECT_NE(failure_of(dir / "broken.wav").find("libsndfileError"), std::string::npos);
    EXPECT_NE(failure_of(dir / "empty.wav").find("AudioError: "), std::string::npos);
    EXPECT_NE(failure_of(dir / "empty.wav").find("holds no audio"), std::string::npos);
}
