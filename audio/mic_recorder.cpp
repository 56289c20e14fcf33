// The microphone recorder over PortAudio (capture) and libsndfile (WAV writing).
#include "voxmere/mic_recorder.hpp"

#include <portaudio.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "backend_messages.hpp"
#include "capture_buffers.hpp"
#include "input_stream.hpp"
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

// PortAudio is initialised once per process, on the first stream, and terminated at exit. Its
// device list is made at initialisation, so a reopen after a lost stream initialises it afresh
// (a headset that came back, a new default device), when no other stream of ours is open.
// A failed initialisation throws and is tried again by the next stream.
struct PortAudioLibrary {
    std::mutex mutex;
    bool up = false;
    int streams = 0;  // open streams of all recorders

    void ensure_locked() {
        if (up) return;
        quiet_backend_messages();
        if (const PaError err = Pa_Initialize(); err != paNoError)
            throw portaudio_error("cannot initialise the audio system", err);
        up = true;
    }
    ~PortAudioLibrary() {
        if (up) Pa_Terminate();
    }
};

PortAudioLibrary& portaudio() {
    static PortAudioLibrary library;
    return library;
}

void ensure_portaudio() {
    PortAudioLibrary& pa = portaudio();
    std::lock_guard guard(pa.mutex);
    pa.ensure_locked();
}

void rescan_portaudio() {
    PortAudioLibrary& pa = portaudio();
    std::lock_guard guard(pa.mutex);
    if (pa.up && pa.streams == 0) {
        Pa_Terminate();
        pa.up = false;
    }
    pa.ensure_locked();
}

void count_stream(int change) {
    PortAudioLibrary& pa = portaudio();
    std::lock_guard guard(pa.mutex);
    pa.streams += change;
}

int stream_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) {
    // The host's overflow reports (the status flags) and its time information are not used.
    const StreamCallback& callback = *static_cast<const StreamCallback*>(user);
    callback.deliver(callback.user, static_cast<const float*>(input), frames);
    return paContinue;
}

// One PortAudio stream; the destructor closes it.
class PortAudioStream final : public InputStream {
  public:
    explicit PortAudioStream(StreamCallback callback) : callback_(callback) {}
    ~PortAudioStream() override {
        if (stream_ == nullptr) return;
        Pa_CloseStream(stream_);
        count_stream(-1);
    }
    PortAudioStream(const PortAudioStream&) = delete;
    PortAudioStream& operator=(const PortAudioStream&) = delete;

    // The device (input_devices.hpp; empty: the default) at its default latency; the host
    // chooses the block size.
    void open(const std::string& device, int sample_rate, int channels) {
        stream_ = open_input_stream(device, channels, sample_rate, &stream_callback, &callback_);
        count_stream(+1);
    }
    void start() override {
        if (const PaError start = Pa_StartStream(stream_); start != paNoError)
            throw portaudio_error("cannot start the microphone input stream", start);
    }
    bool active() noexcept override { return Pa_IsStreamActive(stream_) == 1; }
    void abort() noexcept override { Pa_AbortStream(stream_); }
    void stop() noexcept override { Pa_StopStream(stream_); }

  private:
    StreamCallback callback_;  // PortAudio's user data: its address stays put
    PaStream* stream_ = nullptr;
};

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
    throw Error(ErrorKind::io, context);
}

void remove_quietly(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// A write that fails part-way (a full disk) removes the short file, so that none stays behind.
void write_file(const std::filesystem::path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw_file_error("cannot create " + path_to_utf8(path));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        const int code = last_os_error();
        remove_quietly(path);
        if (code != 0) throw OsError(code, "cannot write " + path_to_utf8(path));
        throw Error(ErrorKind::io, "cannot write " + path_to_utf8(path));
    }
}

// Full scale is 32768, the divisor audio systems use from 16-bit samples to float, so that
// 16-bit input comes back unchanged; louder samples are clipped, never wrapped around.
std::int16_t to_pcm16(float sample) noexcept {
    if (!(sample == sample)) return 0;  // NaN
    const float scaled = std::nearbyint(sample * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

void throw_portaudio_error(const std::string& context, PaError err) {
    throw portaudio_error(context, err);
}

PaStream* open_default_input_stream(int channels, double sample_rate, PaStreamCallback* callback,
                                    void* user) {
    if (Pa_GetDefaultInputDevice() == paNoDevice)
        throw LibraryError("PortAudio",
                           "no microphone found: the audio system has no default input device");
    // The default input device at its default latency; the host chooses the block size.
    PaStream* stream = nullptr;
    const PaError err = Pa_OpenDefaultStream(&stream, channels, 0, paFloat32, sample_rate,
                                             paFramesPerBufferUnspecified, callback, user);
    if (err != paNoError) throw_portaudio_error("cannot open the microphone input stream", err);
    return stream;
}

void with_portaudio(const std::function<void()>& fn) {
    PortAudioLibrary& pa = portaudio();
    std::lock_guard guard(pa.mutex);
    pa.ensure_locked();
    fn();
}

std::unique_ptr<InputStream> open_portaudio_device_stream(const std::string& device,
                                                          int sample_rate, int channels,
                                                          StreamCallback callback, bool reopen) {
    if (reopen)
        rescan_portaudio();
    else
        ensure_portaudio();
    auto stream = std::make_unique<PortAudioStream>(callback);
    stream->open(device, sample_rate, channels);
    return stream;
}

std::unique_ptr<InputStream> open_portaudio_stream(int sample_rate, int channels,
                                                   StreamCallback callback, bool reopen) {
    return open_portaudio_device_stream({}, sample_rate, channels, callback, reopen);
}

MicRecorder::MicRecorder(int sample_rate_, int channels_, std::optional<std::string> base_dir_,
                         std::string fixed_filename, int preroll_ms_, StreamOpener open_stream)
    : _sample_rate(sample_rate_), _channels(channels_), _open_stream(std::move(open_stream)) {
    if (_sample_rate < 1) throw Error(ErrorKind::audio, "the sample rate must be at least 1 Hz");
    if (_channels < 1) throw Error(ErrorKind::audio, "the channel count must be at least 1");
    if (!_open_stream) _open_stream = open_portaudio_stream;
    _base_dir =
        base_dir_ && !base_dir_->empty() ? path_from_utf8(*base_dir_) : app_paths::get_base_dir();
    _wav_path = _base_dir / path_from_utf8(fixed_filename);
    _tmp_wav_path = _base_dir / path_from_utf8(fixed_filename + ".tmp");
    const double frames = static_cast<double>(_sample_rate) * (preroll_ms_ / 1000.0);
    _preroll_samples = static_cast<int>(
        std::clamp(frames, 1.0, static_cast<double>(std::numeric_limits<int>::max())));
    const auto rate = static_cast<std::size_t>(_sample_rate);
    const auto ring_samples = std::max<std::size_t>(
        rate * static_cast<std::size_t>(_channels) * CAPTURE_RING_S, std::size_t{1} << 16);
    const std::size_t bound = rate * MAX_RECORDING_S;
    _buffers = std::make_unique<CaptureBuffers>(
        _channels, static_cast<std::size_t>(_preroll_samples), ring_samples, bound, bound);
    std::filesystem::create_directories(_base_dir);
}

MicRecorder::~MicRecorder() { close(); }

void MicRecorder::set_on_overflow(std::function<void(std::uint64_t, std::uint64_t)> f) {
    _on_overflow = std::move(f);
}
void MicRecorder::set_on_stream_lost(std::function<void(std::exception_ptr)> f) {
    _on_stream_lost = std::move(f);
}
void MicRecorder::set_on_stream_restored(std::function<void()> f) {
    _on_stream_restored = std::move(f);
}

bool MicRecorder::recording() const { return _buffers->recording(); }
std::uint64_t MicRecorder::dropped_blocks() const noexcept { return _buffers->losses().blocks; }
std::uint64_t MicRecorder::dropped_frames() const noexcept { return _buffers->losses().frames; }

void MicRecorder::_report_overflow() noexcept {
    const RingLosses losses = _buffers->losses();
    if (losses.blocks == _reported_blocks) return;
    const std::uint64_t new_blocks = losses.blocks - _reported_blocks;
    const std::uint64_t new_frames = losses.frames - _reported_frames;
    _reported_blocks = losses.blocks;
    _reported_frames = losses.frames;
    if (!_on_overflow) return;
    try {
        _on_overflow(new_blocks, new_frames);
    } catch (...) {
        // A report that fails must not end the capture thread.
    }
}

void MicRecorder::_capture_loop() noexcept {
    std::unique_lock<std::mutex> wait(_capture_mutex);
    while (!_capture_stop) {
        wait.unlock();
        try {
            _buffers->drain();
        } catch (...) {
            // The lock failed; the next round tries again.
        }
        _report_overflow();
        _watch_stream();
        wait.lock();
        _capture_wake.wait_for(wait, CAPTURE_PERIOD, [this] { return _capture_stop; });
    }
}

void MicRecorder::_start_capture() {
    if (_capture.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(_capture_mutex);
        _capture_stop = false;
    }
    _capture = std::thread([this] { _capture_loop(); });
}

void MicRecorder::_stop_capture() noexcept {
    if (!_capture.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(_capture_mutex);
        _capture_stop = true;
    }
    _capture_wake.notify_all();
    _capture.join();
}

void MicRecorder::_open_stream_locked(bool reopen) {
    // A stream whose start failed earlier; release it before opening a new one.
    _stream.reset();
    _stream = _open_stream(_sample_rate, _channels,
                           StreamCallback{&CaptureBuffers::deliver, _buffers.get()}, reopen);
    _stream->start();
    _stream_started = true;
}

void MicRecorder::_close_stream_locked() noexcept {
    if (_stream != nullptr) {
        // Abort, not stop: a lost device may never hand back the blocks a stop waits for.
        _stream->abort();
        _stream.reset();
    }
    _stream_started = false;
}

void MicRecorder::start_stream() {
    // Once started, the watch keeps the stream and reopens it itself.
    if (_stream_started || _stream_wanted) return;
    {
        std::lock_guard guard(_stream_mutex);
        _open_stream_locked();
    }
    _watch.started(StreamWatch::Clock::now(), _buffers->delivered());
    _stream_lost = false;
    _stream_wanted = true;
    _start_capture();
}

void MicRecorder::reopen_stream() {
    std::lock_guard guard(_stream_mutex);
    // Not started: start_stream opens it.
    if (!_stream_wanted) return;
    _close_stream_locked();
    // What the previous stream heard is no pre-roll of the next press.
    _buffers->clear_preroll();
    // A fresh device list, so that a device that came after the start is found.
    _open_stream_locked(true);
}

void MicRecorder::_watch_stream() noexcept {
    if (!_stream_wanted.load()) return;
    const auto now = StreamWatch::Clock::now();
    const std::uint64_t callbacks = _buffers->delivered();
    bool active = false;
    {
        std::lock_guard guard(_stream_mutex);
        active = _stream != nullptr && _stream->active();
    }
    switch (_watch.step(now, callbacks, active)) {
        case StreamWatch::Step::none:
            return;
        case StreamWatch::Step::lost: {
            {
                std::lock_guard guard(_stream_mutex);
                _close_stream_locked();
            }
            _stream_lost = true;
            try {
                // What was heard before the loss is no pre-roll of a later press.
                _buffers->clear_preroll();
            } catch (...) {
            }
            if (!_on_stream_lost) return;
            try {
                const auto limit_ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(STREAM_SILENCE_LIMIT)
                        .count();
                _on_stream_lost(std::make_exception_ptr(LibraryError(
                    "PortAudio", active ? "the microphone delivered no audio for " +
                                              std::to_string(limit_ms) + " ms"
                                        : std::string("the microphone input stream stopped"))));
            } catch (...) {
            }
            return;
        }
        case StreamWatch::Step::closed: {
            std::lock_guard guard(_stream_mutex);
            _close_stream_locked();
            return;
        }
        case StreamWatch::Step::reopen:
            try {
                std::lock_guard guard(_stream_mutex);
                _open_stream_locked(true);
                _watch.reopened(now, callbacks);
            } catch (...) {
                std::lock_guard guard(_stream_mutex);
                _close_stream_locked();
                _watch.reopen_failed(now);
            }
            return;
        case StreamWatch::Step::restored:
            _stream_lost = false;
            if (!_on_stream_restored) return;
            try {
                _on_stream_restored();
            } catch (...) {
            }
            return;
    }
}

void MicRecorder::start_recording() {
    if (!_stream_started && !_stream_wanted) start_stream();
    _buffers->start_recording();
}

std::optional<MicRecorder::Recording> MicRecorder::stop_recording(double min_duration_sec) {
    std::optional<std::vector<float>> samples;
    try {
        samples = _buffers->stop_recording();
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // no memory to hand the recording over
    }
    // From here on the stream goes on filling the pre-roll while the recording is measured.
    if (!samples) return std::nullopt;
    const std::size_t frames = samples->size() / static_cast<std::size_t>(_channels);
    if (frames <= 1) return std::nullopt;
    const double duration = static_cast<double>(frames) / static_cast<double>(_sample_rate);
    if (duration < min_duration_sec) return std::nullopt;
    for (float& sample : *samples) sample = static_cast<float>(to_pcm16(sample)) / 32768.0f;
    return Recording{std::move(*samples), _sample_rate, _channels};
}

std::string MicRecorder::save_wav(std::span<const float> samples) {
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = to_pcm16(samples[i]);
    write_file(_tmp_wav_path, encode_wav(pcm, _sample_rate, _channels));
    std::error_code ec;
    // Replaces the previous file in one step: a reader has either the old or the new file.
    std::filesystem::rename(_tmp_wav_path, _wav_path, ec);
    if (ec) {
        remove_quietly(_tmp_wav_path);
        throw OsError(
            ec, "cannot move " + path_to_utf8(_tmp_wav_path) + " to " + path_to_utf8(_wav_path));
    }
    return path_to_utf8(_wav_path);
}

std::optional<std::string> MicRecorder::stop_recording_and_save(double min_duration_sec) {
    const std::optional<Recording> recording = stop_recording(min_duration_sec);
    if (!recording) return std::nullopt;
    return save_wav(recording->samples);
}

void MicRecorder::close() noexcept {
    // The capture thread first: its watch may be opening the stream again.
    _stream_wanted = false;
    _stop_capture();
    std::lock_guard guard(_stream_mutex);
    if (_stream != nullptr) {
        _stream->stop();
        _stream.reset();
    }
    _stream_started = false;
}

StreamWatch::StreamWatch(Clock::duration silence_limit, Clock::duration retry_first,
                         Clock::duration retry_max)
    : silence_limit_(silence_limit),
      retry_first_(retry_first),
      retry_max_(retry_max),
      retry_(retry_first) {}

void StreamWatch::started(Clock::time_point now, std::uint64_t callbacks) {
    state_ = State::running;
    callbacks_ = callbacks;
    heard_ = now;
    retry_ = retry_first_;
}

void StreamWatch::_schedule_retry(Clock::time_point now) {
    retry_at_ = now + retry_;
    retry_ = std::min(retry_ * 2, retry_max_);
}

StreamWatch::Step StreamWatch::step(Clock::time_point now, std::uint64_t callbacks, bool active) {
    const bool heard = callbacks != callbacks_;
    if (heard) {
        callbacks_ = callbacks;
        heard_ = now;
    }
    switch (state_) {
        case State::running:
            if (heard && active) return Step::none;
            if (active && now - heard_ < silence_limit_) return Step::none;
            state_ = State::lost;
            retry_ = retry_first_;
            _schedule_retry(now);
            return Step::lost;
        case State::lost:
            return now >= retry_at_ ? Step::reopen : Step::none;
        case State::reopened:
            if (heard && active) {
                state_ = State::running;
                retry_ = retry_first_;
                return Step::restored;
            }
            if (active && now - heard_ < silence_limit_) return Step::none;
            state_ = State::lost;
            _schedule_retry(now);
            return Step::closed;
    }
    return Step::none;
}

void StreamWatch::reopened(Clock::time_point now, std::uint64_t callbacks) {
    state_ = State::reopened;
    callbacks_ = callbacks;
    heard_ = now;
}

void StreamWatch::reopen_failed(Clock::time_point now) {
    state_ = State::lost;
    _schedule_retry(now);
}

}  // namespace voxmere::audio
