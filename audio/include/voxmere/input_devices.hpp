// The system's microphones, for choosing one (facility, one file per OS):
//
//   for (const InputDevice& d : list_input_devices()) ...   // the default first
//   recorder.select_device(d.id);                            // mic_recorder.hpp
//
// Linux lists PulseAudio's sources (the monitors of outputs left out) through libpulse; a
// device is opened through ALSA's pulse plugin, so the ALSA configuration must define the
// "pulse" device (Debian's libasound2-plugins does). Windows lists PortAudio's MME input
// devices, whose names the system cuts to 31 characters; the device list is the one the audio
// system made when it was last initialised (at the start, a switch or a reopened stream).
#pragma once

#include <string>
#include <vector>

namespace voxmere::audio {

struct InputDevice {
    std::string id;    // what select_device takes and settings.json keeps (UTF-8)
    std::string name;  // what the user is shown (UTF-8)
    bool is_default = false;
};

// The input devices, the system's default first. Empty when there are none. Throws
// LibraryError when the audio system cannot be asked (no PulseAudio server). Any thread; may
// block for up to LIST_TIMEOUT_MS while the audio server answers.
std::vector<InputDevice> list_input_devices();

inline constexpr int LIST_TIMEOUT_MS = 2000;

}  // namespace voxmere::audio
