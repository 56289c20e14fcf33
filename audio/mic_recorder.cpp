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
#include "input_stream.hpp"
#include "voxmere/app_paths.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::audio {

namespace {

// The callback's whole exchange with the capture thread is these atomics; none may fall back on
// a lock.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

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
        throw Error("IOError", "cannot write " + path_to_utf8(path));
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

void with_portaudio(const std::function<void()>& fn) {
    PortAudioLibrary& pa = portaudio();
    std::lock_guard guard(pa.mutex);
    pa.ensure_locked();
    fn();
}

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
    const auto ring_samples =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(sample_rate) *
                                    static_cast<std::uint64_t>(channels) * CAPTURE_RING_S,
                                std::uint64_t{1} << 16);
    _ring_size = std::bit_ceil(ring_samples) / 2;
    _ring = std::make_unique<std::atomic<std::uint64_t>[]>(static_cast<std::size_t>(_ring_size));
    std::filesystem::create_directories(base_dir);
}

MicRecorder::~MicRecorder() { close(); }

namespace {

// Ring words a block of `count` samples takes: its length word and two samples a word.
std::uint64_t ring_words(std::uint64_t count) noexcept { return 1 + (count + 1) / 2; }

}  // namespace

void MicRecorder::_audio_callback(const float* indata, unsigned long frames, const void*,
                                  unsigned long) noexcept {
    _callbacks.fetch_add(1, std::memory_order_relaxed);
    if (indata == nullptr || frames == 0) return;
    const auto per_frame = static_cast<std::uint64_t>(channels);
    const std::uint64_t count = static_cast<std::uint64_t>(frames) * per_frame;
    const std::uint64_t need = ring_words(count);
    if (need > _ring_size) {
        _dropped_blocks.fetch_add(1, std::memory_order_relaxed);
        _dropped_frames.fetch_add(frames, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t mask = _ring_size - 1;
    std::atomic<std::uint64_t>* const ring = _ring.get();
    const std::uint64_t head = _ring_head.load(std::memory_order_relaxed);
    std::uint64_t tail = _ring_tail.load(std::memory_order_acquire);
    while (head + need - tail > _ring_size) {
        // Full: the oldest block makes room. This thread wrote its length word itself.
        const std::uint64_t old = ring[tail & mask].load(std::memory_order_relaxed);
        const std::uint64_t next = tail + ring_words(old * per_frame);
        if (_ring_tail.compare_exchange_weak(tail, next, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            tail = next;
            _dropped_blocks.fetch_add(1, std::memory_order_relaxed);
            _dropped_frames.fetch_add(old, std::memory_order_relaxed);
        }
    }
    ring[head & mask].store(frames, std::memory_order_relaxed);
    const std::uint64_t pairs = count / 2;
    for (std::uint64_t i = 0; i < pairs; ++i) {
        std::uint64_t word;
        std::memcpy(&word, indata + 2 * i, sizeof word);
        ring[(head + 1 + i) & mask].store(word, std::memory_order_relaxed);
    }
    if (count % 2 != 0) {
        std::uint32_t last;
        std::memcpy(&last, indata + count - 1, sizeof last);
        ring[(head + 1 + pairs) & mask].store(last, std::memory_order_relaxed);
    }
    _ring_head.store(head + need, std::memory_order_release);
}

void MicRecorder::_drain() {
    std::lock_guard<std::mutex> guard(_lock);
    _drain_locked();
}

void MicRecorder::_drain_locked() {
    const auto per_frame = static_cast<std::uint64_t>(channels);
    const std::uint64_t mask = _ring_size - 1;
    const std::atomic<std::uint64_t>* const ring = _ring.get();
    for (;;) {
        std::uint64_t tail = _ring_tail.load(std::memory_order_acquire);
        const std::uint64_t head = _ring_head.load(std::memory_order_acquire);
        if (tail == head) return;
        const std::uint64_t frames = ring[tail & mask].load(std::memory_order_relaxed);
        const std::uint64_t count = frames * per_frame;
        if (frames == 0 || frames > _ring_size * 2 || ring_words(count) > head - tail) {
            // The callback dropped this block and wrote over its length word meanwhile; the
            // tail has moved on, so read again from there.
            if (_ring_tail.load(std::memory_order_acquire) == tail) return;
            continue;
        }
        std::shared_ptr<std::vector<float>> block;
        try {
            block = std::make_shared<std::vector<float>>(static_cast<std::size_t>(count));
        } catch (...) {
            // Out of memory: the block is dropped, as a failed copy always was.
        }
        if (block) {
            float* out = block->data();
            const std::uint64_t pairs = count / 2;
            for (std::uint64_t i = 0; i < pairs; ++i) {
                const std::uint64_t word =
                    ring[(tail + 1 + i) & mask].load(std::memory_order_relaxed);
                std::memcpy(out + 2 * i, &word, sizeof word);
            }
            if (count % 2 != 0) {
                const auto last = static_cast<std::uint32_t>(
                    ring[(tail + 1 + pairs) & mask].load(std::memory_order_relaxed));
                std::memcpy(out + count - 1, &last, sizeof last);
            }
        }
        // Kept only when the callback did not drop it (and write over it) while it was copied.
        if (!_ring_tail.compare_exchange_strong(tail, tail + ring_words(count),
                                                std::memory_order_acq_rel,
                                                std::memory_order_relaxed))
            continue;
        if (block) _keep(std::move(block));
    }
}

void MicRecorder::_keep(Block block) {
    const auto length = static_cast<long long>(_frames_of(block));
    const long long max_frames = static_cast<long long>(MAX_RECORDING_S) * sample_rate;
    BlockList nodes;
    try {
        nodes.push_back(block);
        nodes.push_back(std::move(block));
    } catch (...) {
        return;  // out of memory: dropped
    }
    _preroll.splice(_preroll.end(), nodes, nodes.begin());
    _preroll_len += length;
    while (_preroll_len > _preroll_samples && !_preroll.empty()) {
        _preroll_len -= static_cast<long long>(_frames_of(_preroll.front()));
        _preroll.pop_front();
    }
    if (_recording && !_chunks_full) {
        if (_chunks_len + length <= max_frames) {
            _chunks.splice(_chunks.end(), nodes);
            _chunks_len += length;
        } else {
            _chunks_full = true;
        }
    }
}

void MicRecorder::_report_overflow() noexcept {
    const std::uint64_t blocks = _dropped_blocks.load(std::memory_order_relaxed);
    const std::uint64_t frames = _dropped_frames.load(std::memory_order_relaxed);
    if (blocks == _reported_blocks) return;
    const std::uint64_t new_blocks = blocks - _reported_blocks;
    const std::uint64_t new_frames = frames - _reported_frames;
    _reported_blocks = blocks;
    _reported_frames = frames;
    if (!on_overflow) return;
    try {
        on_overflow(new_blocks, new_frames);
    } catch (...) {
        // A report that fails must not end the capture thread.
    }
}

void MicRecorder::_capture_loop() noexcept {
    std::unique_lock<std::mutex> wait(_capture_mutex);
    while (!_capture_stop) {
        wait.unlock();
        try {
            _drain();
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

void MicRecorder::_open_stream_locked() {
    if (_stream != nullptr) {
        // A stream whose start failed earlier; release it before opening a new one.
        Pa_CloseStream(static_cast<PaStream*>(_stream));
        _stream = nullptr;
        count_stream(-1);
    }
    PaStream* stream = open_input_stream(_device, channels, sample_rate, &stream_callback, this);
    _stream = stream;
    count_stream(+1);
    if (const PaError start = Pa_StartStream(stream); start != paNoError)
        throw portaudio_error("cannot start the microphone input stream", start);
    _stream_started = true;
}

void MicRecorder::_close_stream_locked() noexcept {
    if (_stream != nullptr) {
        auto* stream = static_cast<PaStream*>(_stream);
        // Abort, not stop: a lost device may never hand back the blocks a stop waits for.
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
        _stream = nullptr;
        count_stream(-1);
    }
    _stream_started = false;
}

void MicRecorder::start_stream() {
    // Once started, the watch keeps the stream and reopens it itself.
    if (_stream_started || _stream_wanted) return;
    ensure_portaudio();
    {
        std::lock_guard guard(_stream_mutex);
        _open_stream_locked();
    }
    _watch.started(StreamWatch::Clock::now(), _callbacks.load(std::memory_order_relaxed));
    _stream_lost = false;
    _stream_wanted = true;
    _start_capture();
}

void MicRecorder::select_device(std::string device) {
    std::lock_guard guard(_stream_mutex);
    if (device == _device) return;
    std::string previous = std::exchange(_device, std::move(device));
    // Not started: start_stream opens the device.
    if (!_stream_wanted) return;
    _close_stream_locked();
    {
        // What the previous device heard is no pre-roll of the next press.
        std::lock_guard lock(_lock);
        _drain_locked();
        _preroll.clear();
        _preroll_len = 0;
    }
    try {
        // A device that came after the start is known only to a fresh device list.
        rescan_portaudio();
        _open_stream_locked();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        _close_stream_locked();
        // The previous device stays in use; if it will not open either, the watch reports the
        // loss and goes on trying it.
        _device = std::move(previous);
        try {
            _open_stream_locked();
        } catch (...) {
            _close_stream_locked();
        }
        std::rethrow_exception(failure);
    }
}

std::string MicRecorder::device() const {
    std::lock_guard guard(_stream_mutex);
    return _device;
}

void MicRecorder::_watch_stream() noexcept {
    if (!_stream_wanted.load()) return;
    const auto now = StreamWatch::Clock::now();
    const std::uint64_t callbacks = _callbacks.load(std::memory_order_relaxed);
    bool active = false;
    {
        std::lock_guard guard(_stream_mutex);
        active = _stream != nullptr && Pa_IsStreamActive(static_cast<PaStream*>(_stream)) == 1;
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
                std::lock_guard guard(_lock);
                _drain_locked();
                _preroll.clear();
                _preroll_len = 0;
            } catch (...) {
            }
            if (!on_stream_lost) return;
            try {
                const auto limit_ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(STREAM_SILENCE_LIMIT)
                        .count();
                on_stream_lost(std::make_exception_ptr(LibraryError(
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
                rescan_portaudio();
                _open_stream_locked();
                _watch.reopened(now, callbacks);
            } catch (...) {
                std::lock_guard guard(_stream_mutex);
                _close_stream_locked();
                _watch.reopen_failed(now);
            }
            return;
        case StreamWatch::Step::restored:
            _stream_lost = false;
            if (!on_stream_restored) return;
            try {
                on_stream_restored();
            } catch (...) {
            }
            return;
    }
}

void MicRecorder::start_recording() {
    if (!_stream_started && !_stream_wanted) start_stream();
    BlockList fresh;  // the old list is released after the lock
    std::lock_guard<std::mutex> guard(_lock);
    // What arrived before the press belongs to the pre-roll.
    _drain_locked();
    if (_recording) return;
    fresh.assign(_preroll.begin(), _preroll.end());
    _chunks.swap(fresh);
    _chunks_len = _preroll_len;
    _chunks_full = false;
    _recording = true;
}

std::optional<MicRecorder::Recording> MicRecorder::stop_recording(double min_duration_sec) {
    BlockList blocks;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (!_recording) return std::nullopt;
        // Everything up to the release belongs to the recording.
        _drain_locked();
        _recording = false;
        _chunks.swap(blocks);
        _chunks_len = 0;
    }
    // From here on the stream goes on filling the pre-roll while the recording is joined.
    if (blocks.empty()) return std::nullopt;

    std::size_t samples = 0;
    for (const Block& block : blocks) samples += block->size();
    Recording recording{{}, sample_rate, channels};
    try {
        recording.samples.resize(samples);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::size_t at = 0;
    for (const Block& block : blocks)
        for (const float sample : *block)
            recording.samples[at++] = static_cast<float>(to_pcm16(sample)) / 32768.0f;
    blocks.clear();

    const std::size_t frames = samples / static_cast<std::size_t>(channels);
    if (frames <= 1) return std::nullopt;
    const double duration = static_cast<double>(frames) / static_cast<double>(sample_rate);
    if (duration < min_duration_sec) return std::nullopt;
    return recording;
}

std::string MicRecorder::save_wav(std::span<const float> samples) {
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = to_pcm16(samples[i]);
    write_file(tmp_wav_path, encode_wav(pcm, sample_rate, channels));
    std::error_code ec;
    // Replaces the previous file in one step: a reader has either the old or the new file.
    std::filesystem::rename(tmp_wav_path, wav_path, ec);
    if (ec) {
        remove_quietly(tmp_wav_path);
        throw OsError(
            ec, "cannot move " + path_to_utf8(tmp_wav_path) + " to " + path_to_utf8(wav_path));
    }
    return path_to_utf8(wav_path);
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
        auto* stream = static_cast<PaStream*>(_stream);
        Pa_StopStream(stream);
        Pa_CloseStream(stream);
        _stream = nullptr;
        count_stream(-1);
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
