// Log-mel features computed the way Whisper's front end computes them, so that the model sees
// the inputs it was trained on.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <kissfft.hh>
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

std::vector<double> mel_filters(int n_mels) {
    const double fmax = SAMPLE_RATE / 2.0;
    std::vector<double> fft_freqs(N_BINS);
    for (int k = 0; k < N_BINS; ++k) fft_freqs[k] = fmax * k / (N_BINS - 1);
    const double mel_max = hz_to_mel(fmax);
    std::vector<double> mel_f(static_cast<std::size_t>(n_mels) + 2);
    for (int i = 0; i < n_mels + 2; ++i) mel_f[i] = mel_to_hz(mel_max * i / (n_mels + 1));

    std::vector<double> weights(static_cast<std::size_t>(n_mels) * N_BINS, 0.0);
    for (int m = 0; m < n_mels; ++m) {
        const double lower_width = mel_f[m + 1] - mel_f[m];
        const double upper_width = mel_f[m + 2] - mel_f[m + 1];
        // Slaney normalisation: each filter has unit area.
        const double enorm = 2.0 / (mel_f[m + 2] - mel_f[m]);
        for (int k = 0; k < N_BINS; ++k) {
            const double lower = (fft_freqs[k] - mel_f[m]) / lower_width;
            const double upper = (mel_f[m + 2] - fft_freqs[k]) / upper_width;
            const double w = std::max(0.0, std::min(lower, upper));
            weights[static_cast<std::size_t>(m) * N_BINS + k] = w * enorm;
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
    for (int i = 0; i < N_FFT; ++i) hann_[i] = 0.5 - 0.5 * std::cos(2.0 * pi * i / N_FFT);
    // Each filter covers a few neighbouring bins only; keep its non-zero range.
    ranges_.resize(static_cast<std::size_t>(n_mels));
    for (int m = 0; m < n_mels; ++m) {
        const double* row = &filters_[static_cast<std::size_t>(m) * N_BINS];
        int lo = 0, hi = N_BINS;
        while (lo < N_BINS && row[lo] == 0.0) ++lo;
        while (hi > lo && row[hi - 1] == 0.0) --hi;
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

    // The signal is followed by one hop of zeros, so the windows of the last frames see silence
    // past the end rather than a mirror image of the signal. One more frame than we return then
    // fits; it takes part in the maximum below, as in Whisper's own front end.
    const int computed_frames = mel.n_frames + 1;
    // Centred frames: the padded signal is extended by N_FFT/2 samples on both sides by
    // reflection (the edge sample itself is not repeated).
    constexpr std::ptrdiff_t pad = N_FFT / 2;
    const std::ptrdiff_t padded = n + HOP_LENGTH;
    const auto at = [&](std::ptrdiff_t i) -> double {
        const std::ptrdiff_t period = 2 * (padded - 1);
        i %= period;
        if (i < 0) i += period;
        if (i >= padded) i = period - i;
        return i < n ? samples[static_cast<std::size_t>(i)] : 0.0;
    };

    // Frames [begin, end): log10 of the mel energies, stored for the frames we return; returns
    // their maximum. Everything up to the mel energies is in double precision: in float the
    // features differ from the exact ones by a few 1e-5, enough to flip near-tied beams.
    const auto frames = [&](int begin, int end) {
        // A real FFT of N_FFT samples is a complex one of half the length.
        const kissfft<double> fft(N_FFT / 2, false);
        // Energies are gathered frame by frame for a tile of frames and then stored row by row:
        // storing each frame's column straight into the mel-major output is slow.
        constexpr int TILE = 16;
        std::vector<double> frame(N_FFT), power(N_BINS);
        std::vector<float> tile(static_cast<std::size_t>(TILE) * n_mels_);
        std::vector<std::complex<double>> spectrum(N_FFT / 2);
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
                fft.transform_real(frame.data(), spectrum.data());
                // The first value carries the DC bin in its real part and the Nyquist bin in its
                // imaginary part.
                power[0] = spectrum[0].real() * spectrum[0].real();
                power[N_BINS - 1] = spectrum[0].imag() * spectrum[0].imag();
                for (int k = 1; k < N_BINS - 1; ++k)
                    power[k] = spectrum[k].real() * spectrum[k].real() +
                               spectrum[k].imag() * spectrum[k].imag();
                float* energies = &tile[static_cast<std::size_t>(j) * n_mels_];
                for (int m = 0; m < n_mels_; ++m) {
                    const double* row = &filters_[static_cast<std::size_t>(m) * N_BINS];
                    double sum = 0.0;
                    for (int k = ranges_[m].first; k < ranges_[m].second; ++k)
                        sum += row[k] * power[k];
                    // The logarithm in float is exact to the precision of the result.
                    energies[m] = static_cast<float>(std::max(sum, 1e-10));
                }
            }
            // A loop of its own, so that the compiler vectorises the logarithm.
            const std::size_t values = static_cast<std::size_t>(count) * n_mels_;
            for (std::size_t i = 0; i < values; ++i) tile[i] = fast_log10(tile[i]);
            for (std::size_t i = 0; i < values; ++i) max_log = std::max(max_log, tile[i]);
            const int stored = std::min(count, mel.n_frames - t0);
            for (int m = 0; m < n_mels_; ++m) {
                float* out = &mel.data[static_cast<std::size_t>(m) * mel.n_frames + t0];
                for (int j = 0; j < stored; ++j)
                    out[j] = tile[static_cast<std::size_t>(j) * n_mels_ + m];
            }
        }
        return max_log;
    };

    // The FFTs dominate and the user waits for them: long signals are split across a few
    // threads.
    constexpr int FRAMES_PER_THREAD = 250;
    const int threads = std::clamp(
        std::min(static_cast<int>(std::thread::hardware_concurrency()), MAX_FEATURE_THREADS), 1,
        std::max(1, computed_frames / FRAMES_PER_THREAD));
    float max_log = -std::numeric_limits<float>::infinity();
    if (threads == 1) {
        max_log = frames(0, computed_frames);
    } else {
        std::vector<std::future<float>> parts;
        const int step = (computed_frames + threads - 1) / threads;
        for (int begin = step; begin < computed_frames; begin += step)
            parts.push_back(std::async(std::launch::async, frames, begin,
                                       std::min(computed_frames, begin + step)));
        max_log = frames(0, std::min(computed_frames, step));
        for (auto& part : parts) max_log = std::max(max_log, part.get());
    }

    const float floor_log = max_log - 8.0f;
    for (float& v : mel.data) v = (std::max(v, floor_log) + 4.0f) / 4.0f;
    // A silent frame's energies are all at the 1e-10 clamp, log10 -10.
    mel.silence = (std::max(-10.0f, floor_log) + 4.0f) / 4.0f;
    return mel;
}

std::vector<float> LogMelExtractor::window(const LogMel& mel, int start, int frames, float pad) {
    std::vector<float> out(static_cast<std::size_t>(mel.n_mels) * frames, pad);
    const int count = std::clamp(mel.n_frames - start, 0, frames);
    for (int m = 0; m < mel.n_mels; ++m)
        std::copy_n(mel.data.begin() + static_cast<std::ptrdiff_t>(m) * mel.n_frames + start, count,
                    out.begin() + static_cast<std::ptrdiff_t>(m) * frames);
    return out;
}

}  // namespace voxmere::recognition
