// Reading a WAV file back with libsndfile, and feeding scripted blocks to a recorder.
#pragma once

#include <sndfile.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "voxmere/mic_recorder.hpp"

namespace voxmere::testing {

struct WavFile {
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
};

inline WavFile read_wav(const std::filesystem::path& path) {
    WavFile wav;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &wav.info);
    if (f == nullptr)
        throw std::runtime_error("cannot open " + path.string() + ": " + sf_strerror(nullptr));
    wav.samples.resize(static_cast<std::size_t>(wav.info.frames * wav.info.channels));
    const sf_count_t got = sf_readf_float(f, wav.samples.data(), wav.info.frames);
    sf_close(f);
    if (got != wav.info.frames) throw std::runtime_error("short read of " + path.string());
    return wav;
}

// Delivers one block of `frames` frames, every sample `value`, as the stream would, and moves
// it on into the pre-roll and the recording, as the capture thread would.
inline void feed(audio::MicRecorder& rec, unsigned long frames, float value = 0.25f) {
    std::vector<float> block(frames * static_cast<std::size_t>(rec.channels), value);
    rec._audio_callback(block.data(), frames, nullptr, 0);
    rec._drain();
}

}  // namespace voxmere::testing
