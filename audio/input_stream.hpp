// Opening the microphone stream on a chosen device (facility, one file per OS:
// input_devices_linux.cpp, input_devices_win32.cpp), and the one PortAudio library of the
// process (mic_recorder.cpp).
#pragma once

#include <portaudio.h>

#include <functional>
#include <string>

namespace voxmere::audio {

// Opens (does not start) an input stream of `channels` 32-bit float channels at sample_rate on
// the device with this id (see input_devices.hpp), or on the default input device when the id
// is empty, at the device's default low latency with the block size left to the host. Throws
// LibraryError("PortAudio", ...) when the device is not there or cannot be opened. PortAudio
// must be initialised.
PaStream* open_input_stream(const std::string& device, int channels, double sample_rate,
                            PaStreamCallback* callback, void* user);

// The same on the system's default input device (both systems open it alike).
PaStream* open_default_input_stream(int channels, double sample_rate, PaStreamCallback* callback,
                                    void* user);

// Runs fn with PortAudio initialised and kept so (no reinitialisation meanwhile); throws what
// the initialisation throws.
void with_portaudio(const std::function<void()>& fn);

// "<context>: <PortAudio's text>" as a LibraryError naming PortAudio.
[[noreturn]] void throw_portaudio_error(const std::string& context, PaError err);

}  // namespace voxmere::audio
