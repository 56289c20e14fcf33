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
// Threads: the stream calls _audio_callback on its own real-time thread; it only copies each
// block into a preallocated ring (atomics, no lock). A capture thread of the recorder, which
// runs while the stream does, moves the blocks from the ring into the pre-roll and the
// recording. start_recording, stop_recording, save_wav and stop_recording_and_save may run on
// any one other thread at a time (the keyboard hook's); the first two take what the ring holds,
// so that a recording runs exactly from the press to the release, and share the buffers with the
// capture thread through _lock. start_stream and close are not synchronised with them: call
// them when no recording can begin (before the hook is installed, after it is removed).
//
// A capture thread that falls more than CAPTURE_RING_S seconds behind loses the oldest blocks
// of the ring; they are counted, and on_overflow hears of them from the capture thread.
//
// The capture thread also watches the stream once it has started: when the host stops it or no
// block arrives for STREAM_SILENCE_LIMIT (the audio server went away, the device was pulled), the
// stream is closed, the pre-roll emptied and on_stream_lost told; then it reopens the selected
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
#include <list>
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
// (64 kB per second at 16 kHz mono) and the kept audio has no gap.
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

class MicRecorder {
  public:
    // The audio of one stream callback: frames x channels 32-bit floats, interleaved. Never
    // changed after the copy, so the pre-roll and a recording may hold the same block.
    using Block = std::shared_ptr<const std::vector<float>>;
    // Oldest first.
    using BlockList = std::list<Block>;

    // Sets the fields and creates base_dir with its parents (a failure throws). base_dir absent
    // or empty means get_base_dir(). Does not open the stream. Throws voxmere::Error for a
    // sample_rate or channels below 1.
    explicit MicRecorder(int sample_rate = 16000, int channels = 1,
                         std::optional<std::string> base_dir = std::nullopt,
                         std::string fixed_filename = "last_dictation.wav", int preroll_ms = 400);
    // Closes the stream and ends the capture thread, so that no callback reaches a destroyed
    // recorder.
    ~MicRecorder();
    MicRecorder(const MicRecorder&) = delete;
    MicRecorder& operator=(const MicRecorder&) = delete;

    // Opens and starts the input stream on the selected device (select_device; the default input
    // device unless one was selected), and the capture thread,
    // unless the stream is started already. Throws voxmere::LibraryError("PortAudio", ...) when
    // there is no input device
    // ("no microphone found ...") or the stream cannot be opened or started. May block while
    // the audio system opens the device.
    void start_stream();

    // Begins a recording with the pre-roll's blocks; opens the stream first when it is not
    // started (its failure throws and nothing begins). Does nothing while a recording runs.
    void start_recording();

    // One finished recording: frames x channels interleaved samples, each already at the 16-bit
    // level that the WAV file keeps, so that the recogniser hears exactly what the file holds.
    struct Recording {
        std::vector<float> samples;
        int sample_rate = 0;
        int channels = 0;
    };

    // Ends the recording and returns it, or nothing when not recording, when nothing usable was
    // kept (no blocks, a single frame, shorter than min_duration_sec) or when memory for joining
    // the blocks runs out. Touches no file.
    std::optional<Recording> stop_recording(double min_duration_sec = 0.15);

    // Writes a recording's samples (frames x `channels` at `sample_rate`) to tmp_wav_path and
    // renames it over wav_path; returns the UTF-8 path of wav_path. A failed write or rename
    // throws (OsError or LibraryError), removes the temporary file it made and leaves the
    // previous file in place.
    std::string save_wav(std::span<const float> samples);

    // stop_recording, then save_wav. Blocks for the file work, never the audio thread.
    std::optional<std::string> stop_recording_and_save(double min_duration_sec = 0.15);

    // Records from the input device with this id (input_devices.hpp; empty: the system's
    // default) from now on. Before start_stream it only names the device that start_stream
    // opens. With the stream started it closes the stream, empties the pre-roll, which starts
    // afresh on the new device, and opens the new device at once; when that fails the previous
    // device is opened again and the failure (LibraryError) is thrown. The same id again does
    // nothing. Not while start_stream or close runs on another thread.
    void select_device(std::string device);
    // The id last selected (empty: the default).
    std::string device() const;

    // Stops and releases the stream, then ends the capture thread; failures are swallowed.
    // Leaves the buffers, and what the ring still holds, as they are.
    void close() noexcept;

    // Told, on the capture thread, how many blocks and frames the ring lost since it was last
    // told, when it lost any. Set it before start_stream. A failure it throws is swallowed.
    std::function<void(std::uint64_t blocks, std::uint64_t frames)> on_overflow;
    // Told on the capture thread when the started stream is lost (a LibraryError naming
    // PortAudio) and when a reopened one delivers again; once each per loss. Set them before
    // start_stream. A failure they throw is swallowed. close() waits for them to return.
    std::function<void(std::exception_ptr)> on_stream_lost;
    std::function<void()> on_stream_restored;
    // False from a loss until the reopened stream delivers.
    bool stream_ok() const noexcept { return !_stream_lost.load(); }

    // The stream's block callback: indata holds frames x channels interleaved samples.
    //
    // Real-time contract: it runs on the audio system's thread and must return quickly every
    // time. It copies the block into the ring, which was allocated with the recorder, and
    // publishes it with one atomic store: no allocation, no freeing, no lock, no system call,
    // no file work, no logging. When the ring is full the oldest blocks in it make room (and
    // are counted); a block larger than the whole ring is dropped and counted. time_info and
    // status (the host's overflow reports) are not used. It counts the blocks (one relaxed
    // atomic add), so that the watch hears when they stop.
    void _audio_callback(const float* indata, unsigned long frames, const void* time_info,
                         unsigned long status) noexcept;

    // Moves every whole block in the ring into the pre-roll and, while recording, the
    // recording (the capture thread's work; start_recording and stop_recording_and_save do it
    // too). Takes _lock. A block that cannot be copied for want of memory is dropped.
    void _drain();
    // Calls on_overflow with the losses since the last call, when there are any. One thread at
    // a time (the capture thread).
    void _report_overflow() noexcept;
    // Starts and ends the capture thread (start_stream and close do).
    void _start_capture();
    void _stop_capture() noexcept;
    // Words the ring holds now: a block takes a length word and one word for every two samples.
    std::uint64_t _ring_used() const noexcept {
        return _ring_head.load(std::memory_order_acquire) -
               _ring_tail.load(std::memory_order_acquire);
    }

    int sample_rate;
    int channels;
    int preroll_ms;
    std::filesystem::path base_dir;
    std::filesystem::path wav_path;
    std::filesystem::path tmp_wav_path;

    // Guards _recording, _chunks, _chunks_len, _chunks_full, _preroll and _preroll_len, and
    // makes the ring's readers one at a time. The audio callback never takes it. Not re-entrant.
    std::mutex _lock;
    bool _recording = false;
    BlockList _chunks;           // the running recording, oldest first
    long long _chunks_len = 0;   // frames in _chunks
    bool _chunks_full = false;   // a block was dropped at MAX_RECORDING_S: drop all later ones
    int _preroll_samples;        // frames the pre-roll may hold: 6400 with the defaults
    BlockList _preroll;          // whole blocks only, oldest first
    long long _preroll_len = 0;  // frames in _preroll, at most _preroll_samples

    // Guards _stream, _device and every PortAudio call on the stream (start_stream, close,
    // select_device, the watch).
    mutable std::mutex _stream_mutex;
    void* _stream = nullptr;  // the PortAudio stream, or absent
    std::atomic<bool> _stream_started{false};
    // From a successful start_stream to close: the watch keeps the stream (and reopens it).
    std::atomic<bool> _stream_wanted{false};
    std::atomic<bool> _stream_lost{false};
    std::atomic<std::uint64_t> _callbacks{0};  // blocks delivered since construction
    StreamWatch _watch;                        // the capture thread's alone once it runs

    // The ring: blocks one after another, each a word with its frame count followed by its
    // samples' bits, two to a word, at word positions counted from the start (taken modulo
    // _ring_size). _ring_head is moved by the callback alone, once a block is whole;
    // _ring_tail by the reader when it has taken a block, and by the callback when it drops the
    // oldest block, so the reader keeps a block only when its own move of _ring_tail succeeds.
    std::uint64_t _ring_size;  // words, a power of two
    std::unique_ptr<std::atomic<std::uint64_t>[]> _ring;
    std::atomic<std::uint64_t> _ring_head{0};
    std::atomic<std::uint64_t> _ring_tail{0};
    std::atomic<std::uint64_t> _dropped_blocks{0};  // lost in the ring, since construction
    std::atomic<std::uint64_t> _dropped_frames{0};
    std::uint64_t _reported_blocks = 0;  // what on_overflow has been told of
    std::uint64_t _reported_frames = 0;

    std::thread _capture;
    std::mutex _capture_mutex;  // guards _capture_stop
    std::condition_variable _capture_wake;
    bool _capture_stop = false;

    // Frames in one block.
    std::size_t _frames_of(const Block& block) const noexcept {
        return block->size() / static_cast<std::size_t>(channels);
    }

  private:
    std::string _device;   // the input device's id; empty: the default
    void _drain_locked();  // _drain with _lock held
    // With _stream_mutex held: opens and starts the selected input device (throws), or aborts
    // and closes it.
    void _open_stream_locked();
    void _close_stream_locked() noexcept;
    void _watch_stream() noexcept;  // the capture thread, each round
    void _keep(Block block);
    void _capture_loop() noexcept;
};

}  // namespace voxmere::audio
