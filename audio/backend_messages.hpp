// The audio back end's own console messages (facility, one file per OS).
#pragma once

namespace voxmere::audio {

// Set when the back end's probing messages are wanted on standard error, for a microphone that
// will not open.
inline constexpr const char* AUDIO_DEBUG_VARIABLE = "VOXMERE_AUDIO_DEBUG";

// Unless AUDIO_DEBUG_VARIABLE is set (not empty), silences what the libraries under PortAudio
// print while it probes its devices: on Linux, ALSA's configuration errors for every card it
// cannot find and JACK's "server is not running", some 80 lines at every start that bury our
// own messages. Our failures still arrive as PortAudio's error codes. Call before Pa_Initialize;
// repeating it is harmless. Never fails.
void quiet_backend_messages() noexcept;

}  // namespace voxmere::audio
