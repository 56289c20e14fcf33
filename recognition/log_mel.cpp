// Log-mel features computed the way Whisper's front end computes them, so that the model sees
// the inputs it was trained on.
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "voxmere/whisper_pipeline.hpp"

namespace voxmere::recognition {

namespace {

constexpr int N_BINS = N_FFT / 2 + 1;

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
double hz_to_mel(double hz) {
    constexpr double f_sp = 200.0 / 3.0;
    constexpr double min_log_hz = 1000.0;
    constexpr double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return hz >= min_log_hz ? min_log_mel + std::log(hz / min_log_hz) / logstep : hz / f_sp;
}

double mel_to_hz(double mel) {
    constexpr double f_sp = 200.0 / 3.0;
    constexpr double min_log_hz = 1000.0;
    constexpr double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return mel >= min_log_mel ? min_log_hz * std::exp(logstep * (mel - min_log_mel)) : f_sp * mel;
}

struct FftFree {
    void operator()(kiss_fftr_cfg cfg) const noexcept { kiss_fftr_free(cfg); }
};

// log10 for positive normal floats, accurate to a few float ulps of the result, written so that
// the compiler can vectorise it: the library's log10f is a third of the feature time otherwise.
inline float fast_log10(float x) {
    // Split x into 2^k * m with m in [sqrt(1/2), sqrt(2)) by integer arithmetic on the bits,
    // without branches: subtracting the bits of sqrt(1/2) makes the exponent field k.
    constexpr std::uint32_t SQRT_HALF_BITS = 0x3F3504F3u;
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint32_t shifted = bits - SQRT_HALF_BITS;
    const auto k = static_cast<std::int32_t>(shifted) >> 23;
    const std::uint32_t m_bits = bits - (shifted & 0xFF800000u);
    float m;
    std::memcpy(&m, &m_bits, sizeof m);
    // ln(m) = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172.
    const float s = (m - 1.0f) / (m + 1.0f);
    const float s2 = s * s;
    const float ln_m =
        2.0f * s * (1.0f + s2 * (1.0f / 3 + s2 * (1.0f / 5 + s2 * (1.0f / 7 + s2 * (1.0f / 9)))));
    return (static_cast<float>(k) * 0.693147180559945f + ln_m) * 0.434294481903252f;
}

}  // namespace

std::vector<float> mel_filters(int n_mels) {
    const double fmax = SAMPLE_RATE / 2.0;
    std::vector<double> fft_freqs(N_BINS);
    for (int k = 0; k < N_BINS; ++k) fft_freqs[k] = fmax * k / (N_BINS - 1);
    const double mel_max = hz_to_mel(fmax);
    std::vector<double> mel_f(static_cast<std::size_t>(n_mels) + 2);
    for (int i = 0; i < n_mels + 2; ++i) mel_f[i] = mel_to_hz(mel_max * i / (n_mels + 1));

    std::vector<float> weights(static_cast<std::size_t>(n_mels) * N_BINS, 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        const double lower_width = mel_f[m + 1] - mel_f[m];
        const double upper_width = mel_f[m + 2] - mel_f[m + 1];
        // Slaney normalisation: each filter has unit area.
        const double enorm = 2.0 / (mel_f[m + 2] - mel_f[m]);
        for (int k = 0; k < N_BINS; ++k) {
            const double lower = (fft_freqs[k] - mel_f[m]) / lower_width;
            const double upper = (mel_f[m + 2] - fft_freqs[k]) / upper_width;
            const double w = std::max(0.0, std::min(lower, upper));
            weights[static_cast<std::size_t>(m) * N_BINS + k] = static_cast<float>(w * enorm);
        }
    }
    return weights;
}

int n_mels_from_config(const std::filesystem::path& model_dir, int fallback) {
    std::ifstream in(model_dir / "preprocessor_config.json", std::ios::binary);
    if (!in) return fallback;
    const auto config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return fallback;
    const auto it = config.find("feature_size");
    if (it == config.end() || !it->is_number_integer()) return fallback;
    const int n = it->get<int>();
    return n > 0 && n <= 512 ? n : fallback;
}

LogMelExtractor::LogMelExtractor(int n_mels)
    : n_mels_(n_mels), filters_(mel_filters(n_mels)), hann_(N_FFT) {
    const double pi = std::acos(-1.0);
    // Periodic Hann window, as torch.hann_window(N_FFT) gives.
    for (int i = 0; i < N_FFT; ++i)
        hann_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * i / N_FFT));
    // Each filter covers a few neighbouring bins only; keep its non-zero range.
    ranges_.resize(static_cast<std::size_t>(n_mels));
    for (int m = 0; m < n_mels; ++m) {
        const float* row = &filters_[static_cast<std::size_t>(m) * N_BINS];
        int lo = 0, hi = N_BINS;
        while (lo < N_BINS && row[lo] == 0.0f) ++lo;
        while (hi > lo && row[hi - 1] == 0.0f) --hi;
        ranges_[m] = {lo, hi};
    }
}

LogMelExtractor::~LogMelExtractor() = default;

LogMel LogMelExtractor::compute(const std::vector<float>& samples) const {
    LogMel mel;
    mel.n_mels = n_mels_;
    const auto n = static_cast<std::ptrdiff_t>(samples.size());
    mel.n_frames = static_cast<int>(n / HOP_LENGTH);
    if (mel.n_frames == 0) return mel;
    mel.data.assign(static_cast<std::size_t>(n_mels_) * mel.n_frames, 0.0f);

    // Centred frames: the signal is extended by N_FFT/2 samples on both sides by reflection
    // (the edge sample itself is not repeated), folding back and forth for very short input.
    constexpr std::ptrdiff_t pad = N_FFT / 2;
    const auto at = [&](std::ptrdiff_t i) -> float {
        if (n == 1) return samples[0];
        const std::ptrdiff_t period = 2 * (n - 1);
        i %= period;
        if (i < 0) i += period;
        return samples[static_cast<std::size_t>(i < n ? i : period - i)];
    };

    // Frames [begin, end): log10 of the mel energies; returns their maximum.
    const auto frames = [&](int begin, int end) {
        std::unique_ptr<kiss_fftr_state, FftFree> fft(kiss_fftr_alloc(N_FFT, 0, nullptr, nullptr));
        if (!fft) throw std::bad_alloc();
        // Energies are gathered frame by frame for a tile of frames and then stored row by row:
        // storing each frame's column straight into the mel-major output is slow.
        constexpr int TILE = 16;
        std::vector<float> frame(N_FFT), power(N_BINS);
        std::vector<float> tile(static_cast<std::size_t>(TILE) * n_mels_);
        std::vector<kiss_fft_cpx> spectrum(N_BINS);
        float max_log = -std::numeric_limits<float>::infinity();
        for (int t0 = begin; t0 < end; t0 += TILE) {
            const int count = std::min(TILE, end - t0);
            for (int j = 0; j < count; ++j) {
                const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(t0 + j) * HOP_LENGTH - pad;
                if (first >= 0 && first + N_FFT <= n) {
                    const float* src = samples.data() + first;
                    for (int i = 0; i < N_FFT; ++i) frame[i] = src[i] * hann_[i];
                } else {
                    for (int i = 0; i < N_FFT; ++i) frame[i] = at(first + i) * hann_[i];
                }
                kiss_fftr(fft.get(), frame.data(), spectrum.data());
                for (int k = 0; k < N_BINS; ++k)
                    power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
                float* energies = &tile[static_cast<std::size_t>(j) * n_mels_];
                for (int m = 0; m < n_mels_; ++m) {
                    const float* row = &filters_[static_cast<std::size_t>(m) * N_BINS];
                    float sum = 0.0f;
                    for (int k = ranges_[m].first; k < ranges_[m].second; ++k)
                        sum += row[k] * power[k];
                    energies[m] = std::max(sum, 1e-10f);
                }
            }
            // A loop of its own, so that the compiler vectorises the logarithm.
            const std::size_t values = static_cast<std::size_t>(count) * n_mels_;
            for (std::size_t i = 0; i < values; ++i) tile[i] = fast_log10(tile[i]);
            for (std::size_t i = 0; i < values; ++i) max_log = std::max(max_log, tile[i]);
            for (int m = 0; m < n_mels_; ++m) {
                float* out = &mel.data[static_cast<std::size_t>(m) * mel.n_frames + t0];
                for (int j = 0; j < count; ++j)
                    out[j] = tile[static_cast<std::size_t>(j) * n_mels_ + m];
            }
        }
        return max_log;
    };

    // The FFTs dominate and the user waits for them: long signals are split across a few
    // threads, each with its own FFT state.
    constexpr int FRAMES_PER_THREAD = 250;
    const int threads = std::clamp(
        std::min(static_cast<int>(std::thread::hardware_concurrency()), MAX_FEATURE_THREADS), 1,
        std::max(1, mel.n_frames / FRAMES_PER_THREAD));
    float max_log = -std::numeric_limits<float>::infinity();
    if (threads == 1) {
        max_log = frames(0, mel.n_frames);
    } else {
        std::vector<std::future<float>> parts;
        const int step = (mel.n_frames + threads - 1) / threads;
        for (int begin = step; begin < mel.n_frames; begin += step)
            parts.push_back(std::async(std::launch::async, frames, begin,
                                       std::min(mel.n_frames, begin + step)));
        max_log = frames(0, std::min(mel.n_frames, step));
        for (auto& part : parts) max_log = std::max(max_log, part.get());
    }

    const float floor_log = max_log - 8.0f;
    for (float& v : mel.data) v = (std::max(v, floor_log) + 4.0f) / 4.0f;
    return mel;
}

std::vector<float> LogMelExtractor::window(const LogMel& mel, int start) {
    std::vector<float> out(static_cast<std::size_t>(mel.n_mels) * N_FRAMES, 0.0f);
    const int count = std::clamp(mel.n_frames - start, 0, N_FRAMES);
    for (int m = 0; m < mel.n_mels; ++m)
        std::copy_n(mel.data.begin() + static_cast<std::ptrdiff_t>(m) * mel.n_frames + start, count,
                    out.begin() + static_cast<std::ptrdiff_t>(m) * N_FRAMES);
    return out;
}

}  // namespace voxmere::recognition
