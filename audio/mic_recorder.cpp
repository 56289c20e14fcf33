// The microphone recorder over PortAudio (capture) and libsndfile (WAV writing).
#include "voxmere/mic_recorder.hpp"

#include <portaudio.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "voxmere/app_paths.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::audio {

namespace {

LibraryError portaudio_error(const std::string& context, PaError err) {
    std::string message = context + ": " + Pa_GetErrorText(err);
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host != nullptr && host->errorText != nullptr && host->errorText[0] != '\0')
            message += " (" + std::string(host->errorText) + ")";
    }
    return LibraryError("PortAudio", message);
}

// PortAudio is initialised once per process, on the first stream, and terminated at exit.
// A failed initialisation throws and is tried again by the next stream.
struct PortAudioLibrary {
    PortAudioLibrary() {
        if (const PaError err = Pa_Initialize(); err != paNoError)
            throw portaudio_error("cannot initialise the audio system", err);
    }
    ~PortAudioLibrary() { Pa_Terminate(); }
    PortAudioLibrary(const PortAudioLibrary&) = delete;
    PortAudioLibrary& operator=(const PortAudioLibrary&) = delete;
};

void ensure_portaudio() { static PortAudioLibrary library; }

int stream_callback(const void* input, void*, unsigned long frames,
                    const PaStreamCallbackTimeInfo* time_info, PaStreamCallbackFlags status,
                    void* user) {
    static_cast<MicRecorder*>(user)->_audio_callback(static_cast<const float*>(input), frames,
                                                     time_info, status);
    return paContinue;
}

// libsndfile writes the WAV into memory; the bytes then go to the file through std::ofstream,
// which takes a std::filesystem::path (UTF-16 on Windows) on every system.
struct MemoryFile {
    std::vector<char> bytes;
    sf_count_t pos = 0;

    static MemoryFile& of(void* user) { return *static_cast<MemoryFile*>(user); }
    static sf_count_t length(void* user) { return static_cast<sf_count_t>(of(user).bytes.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        MemoryFile& f = of(user);
        const sf_count_t base = whence == SEEK_CUR   ? f.pos
                                : whence == SEEK_END ? static_cast<sf_count_t>(f.bytes.size())
                                                     : 0;
        if (base + offset < 0) return -1;
        f.pos = base + offset;
        return f.pos;
    }
    static sf_count_t read(void* ptr, sf_count_t count, void* user) {
        MemoryFile& f = of(user);
        const auto size = static_cast<sf_count_t>(f.bytes.size());
        const sf_count_t n = std::clamp<sf_count_t>(size - f.pos, 0, count);
        if (n > 0) std::memcpy(ptr, f.bytes.data() + f.pos, static_cast<std::size_t>(n));
        f.pos += n;
        return n;
    }
    static sf_count_t write(const void* ptr, sf_count_t count, void* user) {
        MemoryFile& f = of(user);
        try {
            const auto end = static_cast<std::size_t>(f.pos + count);
            if (end > f.bytes.size()) f.bytes.resize(end);
        } catch (...) {
            return 0;  // no exception crosses libsndfile; the short write is reported
        }
        std::memcpy(f.bytes.data() + f.pos, ptr, static_cast<std::size_t>(count));
        f.pos += count;
        return count;
    }
    static sf_count_t tell(void* user) { return of(user).pos; }
};

struct SndfileCloser {
    void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};

// A complete 16-bit PCM WAV file in memory.
std::vector<char> encode_wav(const std::vector<std::int16_t>& pcm, int sample_rate, int channels) {
    SF_VIRTUAL_IO io{&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read, &MemoryFile::write,
                     &MemoryFile::tell};
    MemoryFile memory;
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    // The ".tmp" ending names no format, so the container is named here.
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_WRITE, &info, &memory));
    if (!file)
        throw LibraryError("libsndfile",
                           std::string("cannot start the WAV file: ") + sf_strerror(nullptr));
    const auto frames = static_cast<sf_count_t>(pcm.size() / static_cast<std::size_t>(channels));
    if (sf_writef_short(file.get(), pcm.data(), frames) != frames)
        throw LibraryError("libsndfile",
                           std::string("cannot encode the WAV file: ") + sf_strerror(file.get()));
    if (const int err = sf_close(file.release()); err != 0)
        throw LibraryError("libsndfile",
                           std::string("cannot finish the WAV file: ") + sf_error_number(err));
    return std::move(memory.bytes);
}

[[noreturn]] void throw_file_error(const std::string& context) {
    if (const int code = last_os_error(); code != 0) throw OsError(code, context);
    throw Error("IOError", context);
}

void write_file(const std::filesystem::path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw_file_error("cannot create " + path_to_utf8(path));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw_file_error("cannot write " + path_to_utf8(path));
}

// Full scale is 32768, the divisor audio systems use from 16-bit samples to float, so that
// 16-bit input comes back unchanged; louder samples are clipped, never wrapped around.
std::int16_t to_pcm16(float sample) noexcept {
    if (!(sample == sample)) return 0;  // NaN
    const float scaled = std::nearbyint(sample * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

MicRecorder::MicRecorder(int sample_rate_, int channels_, std::optional<std::string> base_dir_,
                         std::string fixed_filename, int preroll_ms_)
    : sample_rate(sample_rate_), channels(channels_), preroll_ms(preroll_ms_) {
    if (sample_rate < 1) throw Error("AudioError", "the sample rate must be at least 1 Hz");
    if (channels < 1) throw Error("AudioError", "the channel count must be at least 1");
    base_dir =
        base_dir_ && !base_dir_->empty() ? path_from_utf8(*base_dir_) : app_paths::get_base_dir();
    wav_path = base_dir / path_from_utf8(fixed_filename);
    tmp_wav_path = base_dir / path_from_utf8(fixed_filename + ".tmp");
    const double frames = static_cast<double>(sample_rate) * (preroll_ms / 1000.0);
    _preroll_samples = static_cast<int>(
        std::clamp(frames, 1.0, static_cast<double>(std::numeric_limits<int>::max())));
    std::filesystem::create_directories(base_dir);
}

MicRecorder::~MicRecorder() { close(); }

void MicRecorder::_audio_callback(const float* indata, unsigned long frames, const void*,
                                  unsigned long) noexcept {
    try {
        if (indata == nullptr || frames == 0) return;
        const std::size_t count =
            static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);
        // The stream reuses its buffer after we return, so the block is copied, outside the lock,
        // together with the list nodes that will hold it.
        Block block = std::make_shared<std::vector<float>>(indata, indata + count);
        BlockList preroll_node{block};
        BlockList chunk_node{std::move(block)};
        BlockList trimmed;  // freed, with an unused chunk_node, after the lock is released
        const auto length = static_cast<long long>(frames);
        const long long max_frames = static_cast<long long>(MAX_RECORDING_S) * sample_rate;
        {
            std::lock_guard<std::mutex> guard(_lock);
            _preroll.splice(_preroll.end(), preroll_node);
            _preroll_len += length;
            while (_preroll_len > _preroll_samples && !_preroll.empty()) {
                _preroll_len -= static_cast<long long>(_frames_of(_preroll.front()));
                trimmed.splice(trimmed.end(), _preroll, _preroll.begin());
            }
            if (_recording && !_chunks_full) {
                if (_chunks_len + length <= max_frames) {
                    _chunks.splice(_chunks.end(), chunk_node);
                    _chunks_len += length;
                } else {
                    _chunks_full = true;
                }
            }
        }
    } catch (...) {
        // The block is dropped; nothing may leave a real-time callback.
    }
}

void MicRecorder::start_stream() {
    if (_stream_started) return;
    ensure_portaudio();
    if (_stream != nullptr) {
        // A stream whose start failed earlier; release it before opening a new one.
        Pa_CloseStream(static_cast<PaStream*>(_stream));
        _stream = nullptr;
    }
    if (Pa_GetDefaultInputDevice() == paNoDevice)
        throw LibraryError("PortAudio",
                           "no microphone found: the audio system has no default "
                           "input device");
    PaStream* stream = nullptr;
    // The default input device at its default latency; the host chooses the block size.
    const PaError err = Pa_OpenDefaultStream(&stream, channels, 0, paFloat32, sample_rate,
                                             paFramesPerBufferUnspecified, &stream_callback, this);
    if (err != paNoError) throw portaudio_error("cannot open the microphone input stream", err);
    _stream = stream;
    if (const PaError start = Pa_StartStream(stream); start != paNoError)
        throw portaudio_error("cannot start the microphone input stream", start);
    _stream_started = true;
}

void MicRecorder::start_recording() {
    if (!_stream_started) start_stream();
    BlockList fresh;  // the old list is released after the lock
    std::lock_guard<std::mutex> guard(_lock);
    if (_recording) return;
    fresh.assign(_preroll.begin(), _preroll.end());
    _chunks.swap(fresh);
    _chunks_len = _preroll_len;
    _chunks_full = false;
    _recording = true;
}

std::optional<std::string> MicRecorder::stop_recording_and_save(double min_duration_sec) {
    BlockList blocks;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (!_recording) return std::nullopt;
        _recording = false;
        _chunks.swap(blocks);
        _chunks_len = 0;
    }
    // From here on the stream goes on filling the pre-roll while the file is written.
    if (blocks.empty()) return std::nullopt;

    std::size_t samples = 0;
    for (const Block& block : blocks) samples += block->size();
    std::vector<std::int16_t> pcm;
    try {
        pcm.resize(samples);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::size_t at = 0;
    for (const Block& block : blocks)
        for (const float sample : *block) pcm[at++] = to_pcm16(sample);
    blocks.clear();

    const std::size_t frames = samples / static_cast<std::size_t>(channels);
    if (frames <= 1) return std::nullopt;
    const double duration = static_cast<double>(frames) / static_cast<double>(sample_rate);
    if (duration < min_duration_sec) return std::nullopt;

    write_file(tmp_wav_path, encode_wav(pcm, sample_rate, channels));
    std::error_code ec;
    // Replaces the previous file in one step: a reader has either the old or the new file.
    std::filesystem::rename(tmp_wav_path, wav_path, ec);
    if (ec)
        throw OsError(ec.value(), "cannot move " + path_to_utf8(tmp_wav_path) + " to " +
                                      path_to_utf8(wav_path));
    return path_to_utf8(wav_path);
}

void MicRecorder::close() noexcept {
    if (_stream != nullptr) {
        auto* stream = static_cast<PaStream*>(_stream);
        Pa_StopStream(stream);
        Pa_CloseStream(stream);
    }
    _stream = nullptr;
    _stream_started = false;
}

}  // namespace voxmere::audio
