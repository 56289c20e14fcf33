// ALSA and JACK write their probing errors to standard error through handlers of their own;
// both are replaced by silent ones. The handlers are found at run time in the libraries that
// PortAudio already loaded, so no PortAudio build (with or without JACK) adds a dependency.
#include <dlfcn.h>

#include <cstdlib>

#include "backend_messages.hpp"

namespace voxmere::audio {

namespace {

extern "C" {
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err,
                                  const char* fmt, ...);
using AlsaSetHandler = int (*)(AlsaErrorHandler);
using JackMessageHandler = void (*)(const char* message);
using JackSetHandler = void (*)(JackMessageHandler);

void silent_alsa(const char*, int, const char*, int, const char*, ...) {}
void silent_jack(const char*) {}
}

template <class F>
F loaded(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

void quiet_backend_messages() noexcept {
    const char* debug = std::getenv(AUDIO_DEBUG_VARIABLE);
    if (debug != nullptr && *debug != '\0') return;
    if (const auto set = loaded<AlsaSetHandler>("snd_lib_error_set_handler")) set(silent_alsa);
    if (const auto set = loaded<JackSetHandler>("jack_set_error_function")) set(silent_jack);
    if (const auto set = loaded<JackSetHandler>("jack_set_info_function")) set(silent_jack);
}

}  // namespace voxmere::audio
