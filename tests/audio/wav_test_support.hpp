// Reading a WAV file back, and feeding scripted blocks to a recorder.
#pragma once

#include <filesystem>
#include <vector>

#include "sound_file_support.hpp"
#include "voxmere/mic_recorder.hpp"

namespace voxmere::testing {

inline SoundFile read_wav(const std::filesystem::path& path) { return read_sound_file(path); }

// Delivers one block of `frames` frames, every sample `value`, as the stream would, and moves
// it on into the pre-roll and the recording, as the capture thread would.
inline void feed(audio::MicRecorder& rec, unsigned long frames, float value = 0.25f) {
    std::vector<float> block(frames * static_cast<std::size_t>(rec.channels), value);
    rec._audio_callback(block.data(), frames, nullptr, 0);
    rec._drain();
}

}  // namespace voxmere::testing
