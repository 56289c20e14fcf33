// Reading a WAV file back.
#pragma once

#include <filesystem>

#include "sound_file_support.hpp"

namespace voxmere::testing {

inline SoundFile read_wav(const std::filesystem::path& path) { return read_sound_file(path); }

}  // namespace voxmere::testing
