// The Silero VAD weights (a safetensors file) built into the program; the build generates the
// definition from the file it was given.
#pragma once

#include <cstddef>

namespace voxmere::recognition {

extern const unsigned char SILERO_VAD_WEIGHTS[];
extern const std::size_t SILERO_VAD_WEIGHTS_SIZE;

}  // namespace voxmere::recognition
