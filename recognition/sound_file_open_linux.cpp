/*
 * Hands libsndfile the path's native narrow bytes unconverted, opening it read-only.
 */
#include "sound_file_open.hpp"

namespace voxmere::recognition {

SNDFILE* _open_sound_file(const std::filesystem::path& path, SF_INFO& info) {
    return sf_open(path.c_str(), SFM_READ, &info);
}

}  // namespace voxmere::recognition
