// The microphones on Windows: PortAudio's MME input devices. MME rather than WASAPI: PortAudio's
// WASAPI opens a shared-mode stream only at the rate the device mixes at (44.1 or 48 kHz on
// nearly every device) and refuses 16 kHz, while MME converts the rate in the system. MME is
// also the host API of the default device that PortAudio opens, so the default stays what it
// was. MME names are at most 31 characters; PortAudio gives them in the ANSI code page or, when
// it is built for Unicode, in UTF-8.
#include <windows.h>
// After windows.h.
#include <mmsystem.h>

#include <string>
#include <vector>

#include "input_stream.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/input_devices.hpp"
#include "voxmere/text.hpp"

namespace voxmere::audio {
namespace {

std::string device_name_utf8(const char* name) {
    if (name == nullptr) return {};
    const std::string bytes(name);
    if (is_valid_utf8(bytes)) return bytes;
    const int n =
        MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return {};
    std::u16string wide(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                        reinterpret_cast<wchar_t*>(wide.data()), n);
    return utf16_to_utf8(wide);
}

// The wave mapper is listed first under a name of its own; it is no device but follows the
// default, which is listed anyway.
std::string mapper_name() {
    WAVEINCAPSA caps{};
    if (waveInGetDevCapsA(WAVE_MAPPER, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
    return device_name_utf8(caps.szPname) + " - Input";
}

// The name of the device the wave mapper records from (the system's default), or nothing.
std::string preferred_name() {
    // DRVM_MAPPER_PREFERRED_GET, from the driver development kit's mmddk.h.
    constexpr UINT preferred_get = 0x2000 + 21;
    DWORD id = 0, flags = 0;
    if (waveInMessage(reinterpret_cast<HWAVEIN>(static_cast<UINT_PTR>(WAVE_MAPPER)), preferred_get,
                      reinterpret_cast<DWORD_PTR>(&id),
                      reinterpret_cast<DWORD_PTR>(&flags)) != MMSYSERR_NOERROR)
        return {};
    WAVEINCAPSA caps{};
    if (waveInGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
    return device_name_utf8(caps.szPname);
}

struct Found {
    PaDeviceIndex index = paNoDevice;
    InputDevice device;
};

// With PortAudio initialised.
std::vector<Found> mme_inputs() {
    std::vector<Found> out;
    const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paMME);
    if (api < 0) return out;
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
    if (info == nullptr) return out;
    const std::string mapper = mapper_name();
    bool default_listed = false;
    for (int i = 0; i < info->deviceCount; ++i) {
        const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
        const PaDeviceInfo* d = Pa_GetDeviceInfo(index);
        if (d == nullptr || d->maxInputChannels < 1) continue;
        std::string name = device_name_utf8(d->name);
        if (name.empty() || name == mapper) continue;
        const bool is_default = index == info->defaultInputDevice;
        default_listed = default_listed || is_default;
        out.push_back({index, {name, name, is_default}});
    }
    // PortAudio may take the mapper itself for the default (it does when the system does not
    // tell it the preferred device in time); the mapper records from the preferred device.
    if (!default_listed) {
        const std::string preferred = preferred_name();
        for (Found& f : out)
            if (!preferred.empty() && f.device.name == preferred) {
                f.device.is_default = true;
                break;
            }
    }
    return out;
}

}  // namespace

std::vector<InputDevice> list_input_devices() {
    std::vector<InputDevice> out;
    with_portaudio([&] {
        std::vector<Found> found = mme_inputs();
        for (Found& f : found)
            if (f.device.is_default) out.push_back(std::move(f.device));
        for (Found& f : found)
            if (!f.device.is_default) out.push_back(std::move(f.device));
    });
    return out;
}

PaStream* open_input_stream(const std::string& device, int channels, double sample_rate,
                            PaStreamCallback* callback, void* user) {
    PaStream* stream = nullptr;
    if (device.empty()) return open_default_input_stream(channels, sample_rate, callback, user);
    PaDeviceIndex index = paNoDevice;
    for (const Found& f : mme_inputs())
        if (f.device.id == device) {
            index = f.index;
            break;
        }
    if (index == paNoDevice)
        throw LibraryError("PortAudio", "the microphone \"" + device + "\" is not connected");
    PaStreamParameters params{};
    params.device = index;
    params.channelCount = channels;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = Pa_GetDeviceInfo(index)->defaultLowInputLatency;
    const PaError err = Pa_OpenStream(&stream, &params, nullptr, sample_rate,
                                      paFramesPerBufferUnspecified, paNoFlag, callback, user);
    if (err != paNoError)
        throw_portaudio_error("cannot open the microphone \"" + device + "\"", err);
    return stream;
}

}  // namespace voxmere::audio
