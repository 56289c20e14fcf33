// The band-energy detector that the Silero VAD network replaced, kept here only so that the
// benchmark can show the two costs side by side: each frame's energy after a high-pass, against
// an adaptive noise floor, through a logistic curve.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "voxmere/whisper_pipeline.hpp"

namespace voxmere::recognition::bench {

// Frames quieter than this never count as speech, however quiet the background is.
constexpr double ABSOLUTE_FLOOR_DB = -70.0;
// The floor follows a rising background slowly (dB per second) and a falling one quickly.
constexpr double FLOOR_RISE_DB_PER_S = 3.0;
constexpr double FLOOR_FALL = 0.3;
// Margin over the floor at which a frame is as likely speech as not, and the slope around it.
constexpr double SNR_MIDPOINT_DB = 9.0;
constexpr double SNR_SLOPE_DB = 2.0;

inline std::vector<float> energy_probabilities(const std::vector<float>& samples) {
    constexpr auto win = static_cast<std::size_t>(VAD_WINDOW);
    const std::size_t n_windows = (samples.size() + win - 1) / win;
    std::vector<double> energy_db(n_windows);
    // A first-order high-pass keeps DC offset and rumble out of the energy.
    double prev_x = 0, prev_y = 0;
    for (std::size_t w = 0; w < n_windows; ++w) {
        const std::size_t begin = w * win;
        const std::size_t end = std::min(samples.size(), begin + win);
        double sum = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const double y = samples[i] - prev_x + 0.97 * prev_y;
            prev_x = samples[i];
            prev_y = y;
            sum += y * y;
        }
        energy_db[w] = 10.0 * std::log10(sum / static_cast<double>(win) + 1e-14);
    }
    std::vector<float> probs(n_windows, 0.0f);
    if (n_windows == 0) return probs;

    // Start from a low percentile of the whole recording, so that speech at the very start is
    // measured against the background rather than taken for it.
    std::vector<double> sorted = energy_db;
    const std::size_t p10 = sorted.size() / 10;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(p10),
                     sorted.end());
    double floor_db = std::max(sorted[p10], ABSOLUTE_FLOOR_DB);
    const double rise = FLOOR_RISE_DB_PER_S * static_cast<double>(win) / SAMPLE_RATE;

    for (std::size_t w = 0; w < n_windows; ++w) {
        const double e = energy_db[w];
        if (e < floor_db)
            floor_db += FLOOR_FALL * (e - floor_db);
        else
            floor_db += std::min(e - floor_db, rise);
        floor_db = std::max(floor_db, ABSOLUTE_FLOOR_DB);
        const double snr = e - floor_db;
        probs[w] =
            static_cast<float>(1.0 / (1.0 + std::exp(-(snr - SNR_MIDPOINT_DB) / SNR_SLOPE_DB)));
    }
    return probs;
}

}  // namespace voxmere::recognition::bench
