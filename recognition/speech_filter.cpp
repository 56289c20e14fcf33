// The voice-activity filter: finds the stretches of a recording that hold speech, so that
// silence and noise never reach the model (Whisper tends to invent sentences for them).
//
// The Silero VAD network gives a speech probability for each window; the spans are then formed
// with a speech threshold, a lower release threshold, a minimum silence before a span ends, and
// padding on both sides, as the network's own reference does.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "voxmere/whisper_pipeline.hpp"

namespace voxmere::recognition {

std::vector<float> speech_probabilities(const std::vector<float>& samples) {
    return SileroVad::built_in().probabilities(samples);
}

std::vector<SpeechSpan> speech_spans_from_probabilities(const std::vector<float>& probs,
                                                        std::size_t n_samples,
                                                        const VadOptions& options) {
    constexpr auto win = static_cast<std::size_t>(VAD_WINDOW);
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
    return speech_spans_from_probabilities(speech_probabilities(samples), samples.size(), options);
}

double active_speech_level_dbfs(std::span<const float> samples) {
    // The envelope: two first-order smoothers of |x| with a 30 ms time constant; a sample is
    // active for a threshold when the envelope passed it within the last 200 ms (the hangover).
    // The thresholds are the powers of two from 2^-1 down to 2^-MAX_THRESHOLD_BITS; the level is
    // where the mean square over the samples active for a threshold stands the margin above
    // that threshold, interpolated in dB between the two thresholds around it.
    constexpr int MAX_THRESHOLD_BITS = 24;
    constexpr double MARGIN_DB = 15.9;
    const double g = std::exp(-1.0 / (SAMPLE_RATE * 0.03));
    const std::size_t hangover = SAMPLE_RATE / 5;

    // Per sample, the highest threshold the envelope passed within the hangover: bin k for
    // 2^-k, kept as the lowest k seen in the hangover (a running minimum of the bins).
    std::array<double, MAX_THRESHOLD_BITS + 1> energy{};
    std::array<double, MAX_THRESHOLD_BITS + 1> count{};
    // (sample, bin) with the bins strictly increasing from the oldest: at most one entry per
    // bin, so a small ring holds it.
    constexpr std::size_t RING = 32;  // a power of two above MAX_THRESHOLD_BITS + 1
    static_assert(RING > MAX_THRESHOLD_BITS + 1);
    std::array<std::pair<std::size_t, int>, RING> window{};
    std::size_t head = 0, size = 0;
    double p = 0, q = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double x = samples[n];
        p = g * p + (1 - g) * std::abs(x);
        q = g * q + (1 - g) * p;
        // Bin k: q >= 2^-k, from the exponent of q (2^(e-1023) <= q for a normal q). A silent
        // or subnormal envelope falls past the last bin.
        const auto biased = static_cast<int>((std::bit_cast<std::uint64_t>(q) >> 52) & 0x7ff);
        const int bin = std::clamp(1023 - biased, 1, MAX_THRESHOLD_BITS + 1);
        while (size > 0 && window[(head + size - 1) % RING].second >= bin) --size;
        window[(head + size) % RING] = {n, bin};
        ++size;
        while (window[head].first + hangover < n) {
            head = (head + 1) % RING;
            --size;
        }
        const int highest = window[head].second;
        if (highest <= MAX_THRESHOLD_BITS) {
            energy[static_cast<std::size_t>(highest)] += x * x;
            count[static_cast<std::size_t>(highest)] += 1;
        }
    }
    // From the highest threshold down: the samples active for 2^-k are those of bins <= k.
    double prev_level = 0, prev_diff = 0;
    bool have_prev = false;
    double sum_energy = 0, sum_count = 0;
    double lowest_level = -std::numeric_limits<double>::infinity();
    for (int k = 1; k <= MAX_THRESHOLD_BITS; ++k) {
        sum_energy += energy[static_cast<std::size_t>(k)];
        sum_count += count[static_cast<std::size_t>(k)];
        if (sum_count == 0 || sum_energy == 0) continue;
        const double level = 10.0 * std::log10(sum_energy / sum_count);
        const double threshold = -20.0 * std::log10(2.0) * k;
        const double diff = level - threshold;
        lowest_level = level;
        if (diff >= MARGIN_DB) {
            if (!have_prev) return level;
            // The margin is crossed between this threshold and the one above it.
            const double t = (MARGIN_DB - prev_diff) / (diff - prev_diff);
            return prev_level + t * (level - prev_level);
        }
        prev_level = level;
        prev_diff = diff;
        have_prev = true;
    }
    // Never that far above the lowest threshold: the signal is barely above it.
    return lowest_level;
}

VoiceFilterResult filter_speech(const std::vector<float>& samples, double level_floor_dbfs,
                                const VadOptions& options) {
    VoiceFilterResult result;
    for (const SpeechSpan& span : detect_speech(samples, options)) {
        const double level = active_speech_level_dbfs(
            std::span<const float>(samples).subspan(span.start, span.end - span.start));
        if (level >= level_floor_dbfs) {
            result.kept.push_back(span);
            continue;
        }
        QuietSpeech& quiet = result.quiet;
        ++quiet.spans;
        quiet.seconds += static_cast<double>(span.end - span.start) / SAMPLE_RATE;
        quiet.loudest_dbfs = std::max(quiet.loudest_dbfs, level);
        quiet.floor_dbfs = level_floor_dbfs;
    }
    result.quiet.nothing_kept = result.quiet.spans > 0 && result.kept.empty();
    return result;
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
