// PortAudio's Windows host APIs (WASAPI, MME) print nothing of their own.
#include "backend_messages.hpp"

namespace voxmere::audio {

void quiet_backend_messages() noexcept {}

}  // namespace voxmere::audio
