// mic_recorder: one always-open microphone input stream with a rolling pre-roll, and saving a
// recording as a WAV file at a fixed path.
//
//   MicRecorder rec(16000, 1, path_to_utf8(BASE_DIR));   // back-end thread: creates the folder
//   rec.start_stream();                                   // back-end thread, once
//   rec.start_recording();                                // keyboard hook's thread, at the press
//   auto wav = rec.stop_recording_and_save();             // keyboard hook's thread, at the release
//   rec.close();                                          // main thread, at quit
//
// Threads: the stream calls _audio_callback on its own real-time thread. start_recording and
// stop_recording_and_save may run on any one other thread at a time (the keyboard hook's); they
// share the buffers with the callback through _lock. start_stream and close are not
// synchronised with start_recording/stop_recording_and_save: call them when no recording can
// begin (before the hook is installed, after it is removed).
//
// The file: 16-bit PCM WAV, `channels` channels at `sample_rate`. It is written as
// "<fixed_filename>.tmp" and then renamed over "<fixed_filename>", so a reader that opened the
// previous file goes on reading that whole file, and a reader that opens the path afterwards
// sees the new whole file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voxmere::audio {

// A recording left running keeps its first MAX_RECORDING_S seconds (pre-roll included); from
// the first block that does not fit on, every block is dropped, so that memory stays bounded
// (64 kB per second at 16 kHz mono) and the kept audio has no gap.
inline constexpr int MAX_RECORDING_S = 600;

class MicRecorder {
  public:
    // The audio of one stream callback: frames x channels 32-bit floats, interleaved. Never
    // changed after the copy, so the pre-roll and a recording may hold the same block.
    using Block = std::shared_ptr<const std::vector<float>>;
    // Oldest first. A linked list, so that a node made outside the lock can be spliced in
    // under it.
    using BlockList = std::list<Block>;

    // Sets the fields and creates base_dir with its parents (a failure throws). base_dir absent
    // or empty means get_base_dir(). Does not open the stream. Throws voxmere::Error for a
    // sample_rate or channels below 1.
    explicit MicRecorder(int sample_rate = 16000, int channels = 1,
                         std::optional<std::string> base_dir = std::nullopt,
                         std::string fixed_filename = "last_dictation.wav", int preroll_ms = 400);
    // Closes the stream, so that no callback reaches a destroyed recorder.
    ~MicRecorder();
    MicRecorder(const MicRecorder&) = delete;
    MicRecorder& operator=(const MicRecorder&) = delete;

    // Opens and starts the input stream on the default input device, unless it is started
    // already. Throws voxmere::LibraryError("PortAudio", ...) when there is no input device
    // ("no microphone found ...") or the stream cannot be opened or started. May block while
    // the audio system opens the device.
    void start_stream();

    // Begins a recording with the pre-roll's blocks; opens the stream first when it is not
    // started (its failure throws and nothing begins). Does nothing while a recording runs.
    void start_recording();

    // Ends the recording and writes it; returns the UTF-8 path of wav_path, or nothing when
    // not recording, when nothing usable was kept (no blocks, a single frame, shorter than
    // min_duration_sec) or when memory for joining the blocks runs out. A failed write or
    // rename throws (OsError or LibraryError) and leaves the previous file in place. Blocks for
    // the file work, never the audio thread.
    std::optional<std::string> stop_recording_and_save(double min_duration_sec = 0.15);

    // Stops and releases the stream; failures are swallowed. Leaves the buffers as they are.
    void close() noexcept;

    // The stream's block callback: indata holds frames x channels interleaved samples.
    //
    // Real-time contract: it runs on the audio system's thread and must return quickly every
    // time. It copies the block and makes its list nodes before the lock is taken; under
    // _lock it only relinks nodes (appends the block to the pre-roll, trims the pre-roll,
    // appends it to a running recording): no allocation, no freeing, never a copy of the
    // pre-roll or of the recording. Trimmed blocks and unused nodes are freed after the lock is
    // released. It does no file work, no logging and calls nothing that can block apart from
    // that short lock. Every failure (out of memory, ...) is caught and the block is dropped.
    // time_info and status (overflow reports) are not used.
    void _audio_callback(const float* indata, unsigned long frames, const void* time_info,
                         unsigned long status) noexcept;

    int sample_rate;
    int channels;
    int preroll_ms;
    std::filesystem::path base_dir;
    std::filesystem::path wav_path;
    std::filesystem::path tmp_wav_path;

    // Guards _recording, _chunks, _chunks_len, _chunks_full, _preroll and _preroll_len. Not
    // re-entrant.
    std::mutex _lock;
    bool _recording = false;
    BlockList _chunks;           // the running recording, oldest first
    long long _chunks_len = 0;   // frames in _chunks
    bool _chunks_full = false;   // a block was dropped at MAX_RECORDING_S: drop all later ones
    int _preroll_samples;        // frames the pre-roll may hold: 6400 with the defaults
    BlockList _preroll;          // whole blocks only, oldest first
    long long _preroll_len = 0;  // frames in _preroll, at most _preroll_samples

    void* _stream = nullptr;  // the PortAudio stream, or absent
    bool _stream_started = false;

    // Frames in one block.
    std::size_t _frames_of(const Block& block) const noexcept {
        return block->size() / static_cast<std::size_t>(channels);
    }
};

}  // namespace voxmere::audio
