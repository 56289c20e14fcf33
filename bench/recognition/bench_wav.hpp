// Writing a benchmark's generated audio as a 16 kHz mono WAV file for the tools it runs.
#pragma once

#include <sndfile.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "voxmere/speech_types.hpp"

namespace voxmere::recognition::bench {

inline void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = SAMPLE_RATE;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + path.string());
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

}  // namespace voxmere::recognition::bench
