// The voice-activity filter: finds the stretches of a recording that hold speech, so that
// silence and noise never reach the model (Whisper tends to invent sentences for them).
//
// The Silero VAD network gives a speech probability for each window; the spans are then formed
// with a speech threshold, a lower release threshold, a minimum silence before a span ends, and
// padding on both sides, as the network's own reference does.
#include <algorithm>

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
