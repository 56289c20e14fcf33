// The voice-activity filter: finds the stretches of a recording that hold speech, so that
// silence never reaches the model (Whisper tends to invent sentences for it).
//
// The frame detector compares each frame's energy with an adaptive noise floor; the spans are
// then formed with a speech threshold, a lower release threshold, a minimum silence before a
// span ends, and padding on both sides.
#include <algorithm>
#include <cmath>

#include "voxmere/whisper_pipeline.hpp"

namespace voxmere::recognition {

namespace {

// Frames quieter than this never count as speech, however quiet the background is.
constexpr double ABSOLUTE_FLOOR_DB = -70.0;
// The floor follows a rising background slowly (dB per second) and a falling one quickly.
constexpr double FLOOR_RISE_DB_PER_S = 3.0;
constexpr double FLOOR_FALL = 0.3;
// Margin over the floor at which a frame is as likely speech as not, and the slope around it.
constexpr double SNR_MIDPOINT_DB = 9.0;
constexpr double SNR_SLOPE_DB = 2.0;

}  // namespace

std::vector<float> speech_probabilities(const std::vector<float>& samples,
                                        const VadOptions& options) {
    const auto win = static_cast<std::size_t>(std::max(options.window_samples, 1));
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

std::vector<SpeechSpan> speech_spans_from_probabilities(const std::vector<float>& probs,
                                                        std::size_t n_samples,
                                                        const VadOptions& options) {
    const auto win = static_cast<std::size_t>(std::max(options.window_samples, 1));
    const auto ms_to_samples = [](int ms) {
        return static_cast<std::size_t>(std::max(ms, 0)) * SAMPLE_RATE / 1000;
    };
    const std::size_t min_silence = ms_to_samples(options.min_silence_ms);
    const std::size_t min_speech = ms_to_samples(options.min_speech_ms);
    const std::size_t pad = ms_to_samples(options.speech_pad_ms);

    std::vector<SpeechSpan> spans;
    bool triggered = false;
    SpeechSpan current;
    std::size_t silence_start = 0;
    bool silence_pending = false;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        const std::size_t pos = std::min(i * win, n_samples);
        if (probs[i] >= options.threshold) {
            silence_pending = false;
            if (!triggered) {
                triggered = true;
                current.start = pos;
            }
            continue;
        }
        if (triggered && probs[i] < options.neg_threshold) {
            if (!silence_pending) {
                silence_pending = true;
                silence_start = pos;
            }
            // The span ends only after enough silence, at the start of that silence.
            if (pos - silence_start < min_silence) continue;
            current.end = silence_start;
            if (current.end - current.start > min_speech) spans.push_back(current);
            triggered = false;
            silence_pending = false;
        }
    }
    if (triggered && n_samples - current.start > min_speech) {
        current.end = n_samples;
        spans.push_back(current);
    }

    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i == 0) spans[i].start = spans[i].start > pad ? spans[i].start - pad : 0;
        if (i + 1 < spans.size()) {
            const std::size_t gap = spans[i + 1].start - spans[i].end;
            if (gap < 2 * pad) {
                // Too close to pad both: the two spans share the gap.
                spans[i].end += gap / 2;
                spans[i + 1].start -= gap / 2;
            } else {
                spans[i].end = std::min(n_samples, spans[i].end + pad);
                spans[i + 1].start -= pad;
            }
        } else {
            spans[i].end = std::min(n_samples, spans[i].end + pad);
        }
    }
    return spans;
}

std::vector<SpeechSpan> detect_speech(const std::vector<float>& samples,
                                      const VadOptions& options) {
    return speech_spans_from_probabilities(speech_probabilities(samples, options), samples.size(),
                                           options);
}

std::vector<float> collect_speech(const std::vector<float>& samples,
                                  const std::vector<SpeechSpan>& spans) {
    std::vector<float> out;
    for (const SpeechSpan& s : spans)
        out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(s.start),
                   samples.begin() + static_cast<std::ptrdiff_t>(s.end));
    return out;
}

double SpeechTimeMap::original_time(double filtered_seconds, bool segment_end) const {
    if (spans_.empty()) return filtered_seconds;
    const double t = filtered_seconds * SAMPLE_RATE;
    double chunk_start = 0;
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        const double length = static_cast<double>(spans_[i].end - spans_[i].start);
        const bool inside = segment_end ? t <= chunk_start + length : t < chunk_start + length;
        if (inside || i + 1 == spans_.size())
            return (static_cast<double>(spans_[i].start) + (t - chunk_start)) / SAMPLE_RATE;
        chunk_start += length;
    }
    return filtered_seconds;
}

}  // namespace voxmere::recognition
