// Reading a dictation's sound file as 16 kHz mono float.
#include <samplerate.h>
#include <sndfile.h>

#include <memory>

#include "sound_file_open.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/speech_types.hpp"
#include "voxmere/text.hpp"

namespace voxmere::recognition {

namespace {

// Lets unique_ptr close the file on every exit, including the throws in load_audio.
struct SndfileCloser {
    void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};

}  // namespace

// Decodes the whole file into memory as interleaved floats, then leaves mixing down and resampling
// to audio_from_samples. The name is carried along for the error messages.
Audio load_audio(const std::filesystem::path& wav) {
    const std::string name = path_to_utf8(wav);
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(_open_sound_file(wav, info));
    if (!file)
        throw LibraryError("libsndfile",
                           "cannot read the sound file " + name + ": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1)
        throw Error(ErrorKind::audio, "the sound file " + name + " has no channels");
    if (info.frames <= 0)
        throw Error(ErrorKind::audio, "the sound file " + name + " holds no audio");

    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * channels);
    const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), info.frames);
    if (got <= 0)
        throw LibraryError("libsndfile",
                           "cannot decode the sound file " + name + ": " + sf_strerror(file.get()));
    // Fewer frames may be decoded than the header announced: with 1000 stereo frames announced and
    // 900 read, 2000 floats shrink to 1800, so no silent tail is left.
    interleaved.resize(static_cast<std::size_t>(got) * channels);
    return audio_from_samples(std::move(interleaved), info.channels, info.samplerate, name);
}

// Checks its arguments itself, as samples need not come from load_audio.
Audio audio_from_samples(std::vector<float> interleaved, int channels_, int sample_rate,
                         const std::string& name) {
    if (channels_ < 1 || sample_rate < 1)
        throw Error(ErrorKind::audio, "the audio of " + name + " has no channels");
    const auto channels = static_cast<std::size_t>(channels_);
    // Rounds down, so an incomplete last frame is dropped: 7 stereo samples give 3 frames.
    const std::size_t frames = interleaved.size() / channels;
    if (frames == 0) throw Error(ErrorKind::audio, "the audio of " + name + " is empty");

    Audio audio;
    if (channels == 1) {
        audio.samples = std::move(interleaved);
    } else {
        audio.samples.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0;
            // Channels are averaged, not just summed, which keeps the mix within the input's
            // range: 0.5 and -0.1 give 0.2.
            for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
            audio.samples[i] = sum / static_cast<float>(channels);
        }
    }

    if (sample_rate != SAMPLE_RATE) {
        const double ratio = static_cast<double>(SAMPLE_RATE) / sample_rate;
        // The 16 extra frames leave room for rounding in the resampler's output count. One second
        // at 8000 Hz has ratio 2 and gets 16016 slots.
        std::vector<float> out(static_cast<std::size_t>(static_cast<double>(frames) * ratio) + 16);
        SRC_DATA data{};
        data.data_in = audio.samples.data();
        data.input_frames = static_cast<long>(frames);
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size());
        data.src_ratio = ratio;
        // The channel count is 1 because the mix-down above has already happened; input_frames
        // relies on that too.
        if (const int err = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1); err != 0)
            throw LibraryError("libsamplerate",
                               "cannot resample " + name + " to 16 kHz: " + src_strerror(err));
        // Cuts the spare slots down to what the resampler really produced.
        out.resize(static_cast<std::size_t>(data.output_frames_gen));
        audio.samples = std::move(out);
    }
    return audio;
}

}  // namespace voxmere::recognition
