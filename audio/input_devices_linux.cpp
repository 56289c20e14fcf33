// The microphones on Linux: PulseAudio's sources (through libpulse, which PipeWire's pulse
// server answers too), opened through ALSA's pulse plugin with the source named in the device
// string, so that the choice never goes through the process environment.
#include <pa_linux_alsa.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "input_stream.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/input_devices.hpp"

namespace voxmere::audio {
namespace {

// What the two libpulse callbacks gather for list_input_devices, which passes its address as their
// user pointer. They run inside pa_mainloop_dispatch on the calling thread, so the fields need no
// lock.
struct Listing {
    bool server_done = false;
    int pending = 0;  // source list requests not yet finished
    bool failed = false;
    std::string default_source;
    std::vector<InputDevice> devices;
};

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto& l = *static_cast<Listing*>(user);
    if (info != nullptr && info->default_source_name != nullptr)
        l.default_source = info->default_source_name;
    // Set even when no info came, so that the wait ends; default_source then stays empty and
    // matches no device, as nameless sources are not listed.
    l.server_done = true;
}

// Runs once per source with eol at 0, then once more with a positive eol at the end of the list or
// a negative one on failure. Either ending lowers pending, which lets the wait loop finish.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto& l = *static_cast<Listing*>(user);
    if (eol < 0) {
        l.failed = true;
        --l.pending;
        return;
    }
    if (eol > 0) {
        --l.pending;
        return;
    }
    // What an output plays back is no microphone.
    if (info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) return;
    try {
        // The source name becomes the id, since it is what the ALSA device string takes later. The
        // description is only shown, and falls back to the name when absent or empty.
        const std::string name = info->name != nullptr ? info->name : "";
        const std::string description =
            info->description != nullptr && info->description[0] != '\0' ? info->description : name;
        if (!name.empty()) l.devices.push_back({name, description, false});
    } catch (...) {
        l.failed = true;  // out of memory: no exception crosses libpulse
    }
}

struct MainloopDeleter {
    void operator()(pa_mainloop* m) const noexcept { pa_mainloop_free(m); }
};
struct ContextDeleter {
    void operator()(pa_context* c) const noexcept {
        // Disconnecting needs a live context, so the reference is given up last.
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

[[noreturn]] void pulse_failure(const std::string& what, pa_context* context) {
    const char* why = context != nullptr ? pa_strerror(pa_context_errno(context)) : "";
    throw LibraryError("PulseAudio",
                       what + (why != nullptr && *why ? std::string(": ") + why : ""));
}

// ALSA's argument syntax: the value in double quotes, a quote or backslash escaped.
std::string alsa_pulse_device(const std::string& source) {
    // A source named a"b becomes pulse:DEVICE="a\"b", so a quote inside the name cannot end the
    // argument early.
    std::string out = "pulse:DEVICE=\"";
    for (const char c : source) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<InputDevice> list_input_devices() {
    // Declared before the context, so it is destroyed after it: the context uses this loop's API
    // until it is released.
    std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
    if (!loop) throw LibraryError("PulseAudio", "cannot make a main loop");
    std::unique_ptr<pa_context, ContextDeleter> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "Voxmere"));
    if (!context) throw LibraryError("PulseAudio", "cannot make a context");
    // This only begins connecting; the loop below drives it to the ready state. NOAUTOSPAWN keeps
    // the call from launching a server when none runs.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        pulse_failure("cannot reach the sound server", context.get());

    // One deadline covers both connecting and listing, not one for each.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(LIST_TIMEOUT_MS);
    auto iterate = [&](const char* waiting_for) {
        if (std::chrono::steady_clock::now() > deadline)
            throw LibraryError("PulseAudio",
                               std::string("the sound server did not answer: ") + waiting_for);
        // Blocks for at most 50 ms, so that the deadline holds.
        if (pa_mainloop_prepare(loop.get(), 50000) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
            pa_mainloop_dispatch(loop.get()) < 0)
            pulse_failure("the connection to the sound server failed", context.get());
    };
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(context.get());
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) pulse_failure("cannot reach the sound server", context.get());
        iterate("connecting");
    }

    Listing listing;
    pa_operation* server = pa_context_get_server_info(context.get(), &on_server_info, &listing);
    pa_operation* sources =
        pa_context_get_source_info_list(context.get(), &on_source_info, &listing);
    if (server == nullptr || sources == nullptr) {
        if (server != nullptr) pa_operation_unref(server);
        if (sources != nullptr) pa_operation_unref(sources);
        pulse_failure("cannot ask the sound server for its sources", context.get());
    }
    // This drops only our reference; the requests go on, and their results arrive through the
    // callbacks.
    pa_operation_unref(server);
    pa_operation_unref(sources);
    // Setting this after the request loses no count, because callbacks run only when iterate
    // dispatches.
    listing.pending = 1;
    while (!listing.server_done || listing.pending > 0) iterate("listing the sources");
    if (listing.failed) pulse_failure("cannot list the sound server's sources", context.get());

    std::vector<InputDevice> out;
    // Two passes put the default first and keep the server's order for the rest: a, b, c with
    // default b gives b, a, c. Moving an entry leaves its is_default flag true, so the second pass
    // skips it.
    for (InputDevice& d : listing.devices)
        if (d.id == listing.default_source) {
            d.is_default = true;
            out.push_back(std::move(d));
        }
    for (InputDevice& d : listing.devices)
        if (!d.is_default) out.push_back(std::move(d));
    return out;
}

PaStream* open_input_stream(const std::string& device, int channels, double sample_rate,
                            PaStreamCallback* callback, void* user) {
    PaStream* stream = nullptr;
    if (device.empty()) return open_default_input_stream(channels, sample_rate, callback, user);
    // Must outlive Pa_OpenStream, because info keeps only a pointer to its characters.
    const std::string alsa_name = alsa_pulse_device(device);
    PaAlsaStreamInfo info;
    // Must come before deviceString is set, as it resets the whole structure.
    PaAlsa_InitializeStreamInfo(&info);
    info.deviceString = alsa_name.c_str();
    PaStreamParameters params{};
    // Tells PortAudio to take the device from hostApiSpecificStreamInfo instead of an index in its
    // own list.
    params.device = paUseHostApiSpecificDeviceSpecification;
    params.channelCount = channels;
    params.sampleFormat = paFloat32;
    // The latency the default device would have; the pulse plugin has no device entry of its
    // own to ask.
    const PaDeviceInfo* fallback = Pa_GetDeviceInfo(Pa_GetDefaultInputDevice());
    // In seconds: 20 ms when there is no default input device to ask.
    params.suggestedLatency = fallback != nullptr ? fallback->defaultLowInputLatency : 0.02;
    params.hostApiSpecificStreamInfo = &info;
    const PaError err = Pa_OpenStream(&stream, &params, nullptr, sample_rate,
                                      paFramesPerBufferUnspecified, paNoFlag, callback, user);
    if (err != paNoError)
        throw_portaudio_error("cannot open the microphone \"" + device + "\"", err);
    return stream;
}

}  // namespace voxmere::audio
