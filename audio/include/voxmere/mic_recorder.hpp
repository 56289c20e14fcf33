// mic_recorder: one always-open microphone input stream with a rolling pre-roll, and saving a
// recording as a WAV file at a fixed path.
//
//   MicRecorder rec(16000, 1, path_to_utf8(BASE_DIR));   // back-end thread: creates the folder
//   rec.start_stream();                                   // back-end thread, once
//   rec.start_recording();                                // keyboard hook's thread, at the press
//   auto taken = rec.stop_recording();                    // keyboard hook's thread, at the release
//   if (taken) rec.save_wav(taken->samples);              // the same thread; may fail (full disk)
//   rec.close();                                          // main thread, at quit
//
// Threads: the stream calls the recorder's callback on its own real-time thread; it only copies
// each block into a preallocated ring (atomics, no lock). A capture thread of the recorder,
// which runs while the stream does, moves the blocks from the ring into the pre-roll and the
// recording. start_recording, stop_recording, save_wav and stop_recording_and_save may run on
// any one other thread at a time (the keyboard hook's); the first two take what the ring holds,
// so that a recording runs exactly from the press to the release, and share the buffers with the
// capture thread through a lock that the callback never takes. start_stream and close are not
// synchronised with them: call them when no recording can begin (before the hook is installed,
// after it is removed).
//
// A capture thread that falls more than CAPTURE_RING_S seconds behind loses audio: a block that
// finds the ring full is dropped (the newest; what the ring holds stays whole). Losses are
// counted, and the callback given to set_on_overflow hears of them from the capture thread.
//
// The capture thread also watches the stream once it has started: when the host stops it or no
// block arrives for STREAM_SILENCE_LIMIT (the audio server went away, the device was pulled), the
// stream is closed, the pre-roll emptied and on_stream_lost told; then it reopens the default
// input device, after a back-off of STREAM_RETRY_FIRST doubling up to STREAM_RETRY_MAX, and tells
// on_stream_restored once blocks arrive again.
//
// The file: 16-bit PCM WAV, `channels` channels at `sample_rate`. It is written as
// "<fixed_filename>.tmp" and then renamed over "<fixed_filename>", so a reader that opened the
// previous file goes on reading that whole file, and a reader that opens the path afterwards
// sees the new whole file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace voxmere::audio {

// A recording left running keeps its first MAX_RECORDING_S seconds (pre-roll included); from
// the first block that does not fit on, every block is dropped, so that memory stays bounded
// (64 kB per second at 16 kHz mono) and the kept audio has no gap. Room for the whole bound is
// reserved with the recorder (address space; the system backs only the pages written) and
// serves every recording, so that a recording never moves while the capture thread fills it;
// the stop copies the recording out. After a recording longer than a tenth of the bound the
// buffer is reserved afresh, so that its pages are given back.
inline constexpr int MAX_RECORDING_S = 600;

// The ring between the audio callback and the capture thread holds this many seconds of audio
// (and never fewer than 64 Ki samples, so that a host's largest blocks fit at any rate).
inline constexpr int CAPTURE_RING_S = 4;
// How often the capture thread empties the ring. Recordings do not depend on it: a press and a
// release take what the ring holds themselves.
inline constexpr std::chrono::milliseconds CAPTURE_PERIOD{20};

// No block for this long while the stream should run means it is lost.
inline constexpr std::chrono::milliseconds STREAM_SILENCE_LIMIT{3000};
inline constexpr std::chrono::milliseconds STREAM_RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds STREAM_RETRY_MAX{5000};

// When a running stream counts as lost, when a lost one is tried again and when a reopened one
// counts as working: the capture thread's decisions, apart from the audio system. One thread.
class StreamWatch {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Step {
        none,
        lost,      // close the stream and report the loss
        reopen,    // try to open it again now; then reopened() or reopen_failed()
        closed,    // a reopened stream gave nothing: close it again, without a report
        restored,  // a reopened stream delivers: report it
    };
    StreamWatch(Clock::duration silence_limit = STREAM_SILENCE_LIMIT,
                Clock::duration retry_first = STREAM_RETRY_FIRST,
                Clock::duration retry_max = STREAM_RETRY_MAX);
    // The stream started at `now` with the callback count at `callbacks`.
    void started(Clock::time_point now, std::uint64_t callbacks);
    // Each round: the callback count and whether the host still runs the stream.
    Step step(Clock::time_point now, std::uint64_t callbacks, bool active);
    void reopened(Clock::time_point now, std::uint64_t callbacks);
    void reopen_failed(Clock::time_point now);
    bool lost() const noexcept { return state_ != State::running; }

  private:
    enum class State { running, lost, reopened };
    void _schedule_retry(Clock::time_point now);

    Clock::duration silence_limit_, retry_first_, retry_max_, retry_;
    State state_ = State::running;
    std::uint64_t callbacks_ = 0;
    Clock::time_point heard_{};  // the last new block, or the (re)start
    Clock::time_point retry_at_{};
};

// The input stream facility under the recorder: PortAudio's default input device in the
// program (open_portaudio_stream), a scripted microphone in tests.
//
// What a stream calls with each block, on its own real-time thread: `samples` holds frames x
// channels interleaved floats, valid during the call only. `deliver` keeps the recorder's
// real-time contract (no allocation, no lock, no system call).
struct StreamCallback {
    void (*deliver)(void* user, const float* samples, unsigned long frames) noexcept = nullptr;
    void* user = nullptr;
};

// One open input stream. Closing it is destroying it: after the destructor no block is
// delivered any more. The recorder calls these one at a time.
class InputStream {
  public:
    virtual ~InputStream() = default;
    // Starts delivering blocks. Throws voxmere::LibraryError.
    virtual void start() = 0;
    // Whether the host still runs the stream.
    virtual bool active() noexcept = 0;
    // Stops at once, without waiting for the blocks in flight (a lost device may never hand
    // them back); failures are swallowed.
    virtual void abort() noexcept = 0;
    // Stops after the blocks in flight; failures are swallowed.
    virtual void stop() noexcept = 0;
};

// Opens (does not start) an input stream of `channels` 32-bit float channels at `sample_rate`
// that calls `callback` with each block. `reopen` is true when it replaces a lost stream, so
// that the audio system looks at its devices afresh. Throws voxmere::LibraryError.
using StreamOpener = std::function<std::unique_ptr<InputStream>(
    int sample_rate, int channels, StreamCallback callback, bool reopen)>;

// The default input device at its default latency, the block size left to the host. Throws
// LibraryError("PortAudio", "no microphone found ...") when there is no input device.
std::unique_ptr<InputStream> open_portaudio_stream(int sample_rate, int channels,
                                                   StreamCallback callback, bool reopen);
// The same on the input device with this id (input_devices.hpp; empty: the default). Throws
// LibraryError("PortAudio", ...) when that device is not there or cannot be opened.
std::unique_ptr<InputStream> open_portaudio_device_stream(const std::string& device,
                                                          int sample_rate, int channels,
                                                          StreamCallback callback, bool reopen);

class CaptureBuffers;

class MicRecorder {
  public:
    // Sets the fields and creates base_dir with its parents (a failure throws). base_dir absent
    // or empty means get_base_dir(). Does not open the stream. Throws voxmere::Error for a
    // sample_rate or channels below 1. An empty open_stream means open_portaudio_stream.
    explicit MicRecorder(int sample_rate = 16000, int channels = 1,
                         std::optional<std::string> base_dir = std::nullopt,
                         std::string fixed_filename = "last_dictation.wav", int preroll_ms = 400,
                         StreamOpener open_stream = open_portaudio_stream);
    // Closes the stream and ends the capture thread, so that no callback reaches a destroyed
    // recorder.
    ~MicRecorder();
    MicRecorder(const MicRecorder&) = delete;
    MicRecorder& operator=(const MicRecorder&) = delete;

    // Opens and starts the input stream, and the capture thread, unless the stream is started
    // already. Throws voxmere::LibraryError("PortAudio", ...) when there is no input device
    // ("no microphone found ...") or the stream cannot be opened or started. May block while
    // the audio system opens the device.
    void start_stream();

    // Begins a recording with the pre-roll; opens the stream first when it is not started (its
    // failure throws and nothing begins). Does nothing while a recording runs.
    void start_recording();

    // One finished recording: frames x channels interleaved samples, each already at the 16-bit
    // level that the WAV file keeps, so that the recogniser hears exactly what the file holds.
    struct Recording {
        std::vector<float> samples;
        int sample_rate = 0;
        int channels = 0;
    };

    // Ends the recording and returns it, or nothing when not recording, when nothing usable was
    // kept (no blocks, a single frame, shorter than min_duration_sec) or when memory for handing
    // it over runs out. Touches no file.
    std::optional<Recording> stop_recording(double min_duration_sec = 0.15);

    // Writes a recording's samples (frames x `channels` at `sample_rate`) to tmp_wav_path and
    // renames it over wav_path; returns the UTF-8 path of wav_path. A failed write or rename
    // throws (OsError or LibraryError), removes the temporary file it made and leaves the
    // previous file in place.
    std::string save_wav(std::span<const float> samples);

    // stop_recording, then save_wav. Blocks for the file work, never the audio thread.
    std::optional<std::string> stop_recording_and_save(double min_duration_sec = 0.15);

    // Closes a started stream and opens it again through the opener (which may now open
    // another device), the pre-roll emptied so that it starts afresh; before start_stream it
    // does nothing. A failed open throws (LibraryError) and leaves the stream closed: the watch
    // reports it lost and goes on trying. Not while start_stream or close runs on another
    // thread.
    void reopen_stream();

    // Stops and releases the stream, then ends the capture thread; failures are swallowed.
    // Leaves the buffers, and what the ring still holds, as they are.
    void close() noexcept;

    // Told, on the capture thread, how many blocks and frames the ring lost since it was last
    // told, when it lost any. Set it before start_stream. A failure it throws is swallowed.
    void set_on_overflow(std::function<void(std::uint64_t blocks, std::uint64_t frames)> f);
    // Told on the capture thread when the started stream is lost (a LibraryError naming
    // PortAudio) and when a reopened one delivers again; once each per loss. Set them before
    // start_stream. A failure they throw is swallowed. close() waits for them to return.
    void set_on_stream_lost(std::function<void(std::exception_ptr)> f);
    void set_on_stream_restored(std::function<void()> f);

    // False from a loss until the reopened stream delivers.
    bool stream_ok() const noexcept { return !_stream_lost.load(); }
    bool stream_started() const noexcept { return _stream_started.load(); }
    bool recording() const;
    // Blocks and frames the ring has lost since construction (the callback drops a block that
    // finds it full).
    std::uint64_t dropped_blocks() const noexcept;
    std::uint64_t dropped_frames() const noexcept;

    int sample_rate() const noexcept { return _sample_rate; }
    int channels() const noexcept { return _channels; }
    // Frames the pre-roll may hold: 6400 with the defaults. It keeps whole blocks only.
    int preroll_samples() const noexcept { return _preroll_samples; }
    const std::filesystem::path& base_dir() const noexcept { return _base_dir; }
    const std::filesystem::path& wav_path() const noexcept { return _wav_path; }
    const std::filesystem::path& tmp_wav_path() const noexcept { return _tmp_wav_path; }

  private:
    // With _stream_mutex held: opens and starts the input (throws), or aborts and closes it.
    void _open_stream_locked(bool reopen = false);
    void _close_stream_locked() noexcept;
    void _watch_stream() noexcept;  // the capture thread, each round
    // Calls on_overflow with the losses since the last call, when there are any. The capture
    // thread alone.
    void _report_overflow() noexcept;
    void _start_capture();
    void _stop_capture() noexcept;
    void _capture_loop() noexcept;

    int _sample_rate;
    int _channels;
    std::filesystem::path _base_dir;
    std::filesystem::path _wav_path;
    std::filesystem::path _tmp_wav_path;
    int _preroll_samples;

    // The ring the stream's callback fills, the pre-roll and the recording (see
    // capture_buffers.hpp). The callback only ever touches its ring.
    std::unique_ptr<CaptureBuffers> _buffers;

    std::function<void(std::uint64_t, std::uint64_t)> _on_overflow;
    std::function<void(std::exception_ptr)> _on_stream_lost;
    std::function<void()> _on_stream_restored;

    // Guards _stream and every call on it (start_stream, close, the watch).
    StreamOpener _open_stream;
    std::mutex _stream_mutex;
    std::unique_ptr<InputStream> _stream;  // the input stream, or absent
    std::atomic<bool> _stream_started{false};
    // From a successful start_stream to close: the watch keeps the stream (and reopens it).
    std::atomic<bool> _stream_wanted{false};
    std::atomic<bool> _stream_lost{false};
    StreamWatch _watch;                  // the capture thread's alone once it runs
    std::uint64_t _reported_blocks = 0;  // what on_overflow has been told of
    std::uint64_t _reported_frames = 0;

    std::thread _capture;
    std::mutex _capture_mutex;  // guards _capture_stop
    std::condition_variable _capture_wake;
    bool _capture_stop = false;
};

}  // namespace voxmere::audio
