// Opening a sound file for reading by its path: the one OS-specific step of reading audio
// (Windows needs the UTF-16 path, which a narrow path would route through the ANSI code page).
#pragma once

#include <sndfile.h>

#include <filesystem>

namespace voxmere::recognition {

// sf_open for reading; nullptr on failure (sf_strerror(nullptr) tells why).
SNDFILE* _open_sound_file(const std::filesystem::path& path, SF_INFO& info);

}  // namespace voxmere::recognition
