// Inputs shared by the recognition benchmarks.
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "voxmere/whisper_pipeline.hpp"
#include "whisper_tokenizer_fixture.hpp"

namespace voxmere::recognition::bench {

// A dictation-like signal: room noise with bursts of voiced sound and pauses.
inline std::vector<float> dictation_like(double seconds) {
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::vector<float> s(static_cast<std::size_t>(seconds * SAMPLE_RATE));
    const double pi = std::acos(-1.0);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / SAMPLE_RATE;
        const bool voiced = std::fmod(t, 2.5) > 0.4;
        const double f0 = 140 + 30 * std::sin(2 * pi * 0.7 * t);
        double v = 0;
        if (voiced)
            for (int h = 1; h <= 8; ++h) v += std::sin(2 * pi * f0 * h * t) / h;
        s[i] = static_cast<float>(0.1 * v) + noise(rng);
    }
    return s;
}

// The model's stand-in: answers at once with nothing, so that only the front end is measured.
class SilentGenerator : public WhisperGenerator {
  public:
    int n_mels() const override { return 80; }
    GenerateResult generate(const std::vector<float>& mel, const std::vector<int>& prompt,
                            const GenerateOptions&) override {
        checksum += mel[0] + static_cast<float>(prompt.size());
        return {};
    }
    float checksum = 0;
};

}  // namespace voxmere::recognition::bench
