// The recorder's audio buffers: the ring between the stream's callback and the capture thread,
// the rolling pre-roll and the running recording. Internal to voxmere_audio; its tests and its
// benchmark use it directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace voxmere::audio {

// One block as the ring hands it out: its samples in at most two pieces (the ring wraps).
struct BlockView {
    std::span<const float> first, second;
    std::size_t size() const noexcept { return first.size() + second.size(); }
};

// Blocks of samples from one producer (the audio callback) to one consumer at a time. All memory
// is allocated with the ring. The producer never waits and never moves the consumer's side: a
// block that does not fit is dropped, the newest, and counted.
class BlockRing {
  public:
    // Room for `samples` samples in at most `blocks` blocks, both rounded up to powers of two.
    BlockRing(std::size_t samples, std::size_t blocks);

    // Producer: copies the block in; false when it was dropped (full, or larger than the ring).
    bool push(const float* samples, std::size_t count) noexcept;

    // Consumer: hands every whole block to take(BlockView), oldest first, and frees its room
    // after take returns. Returns the number of blocks taken.
    template <class Take>
    std::size_t pop_all(Take&& take);

    std::size_t capacity() const noexcept { return mask_ + 1; }
    // Samples held now (a snapshot).
    std::size_t used() const noexcept {
        return static_cast<std::size_t>(head_.load(std::memory_order_acquire) -
                                        tail_.load(std::memory_order_acquire));
    }
    // Dropped since construction.
    std::uint64_t dropped_blocks() const noexcept {
        return dropped_blocks_.load(std::memory_order_relaxed);
    }
    std::uint64_t dropped_samples() const noexcept {
        return dropped_samples_.load(std::memory_order_relaxed);
    }

  private:
    std::unique_ptr<float[]> samples_;
    std::unique_ptr<std::uint32_t[]> lengths_;  // samples in each block, by block number
    std::size_t mask_, block_mask_;
    // Written by the producer.
    alignas(64) std::atomic<std::uint64_t> head_{0};  // samples written
    std::atomic<std::uint64_t> block_head_{0};        // blocks published
    std::atomic<std::uint64_t> dropped_blocks_{0};
    std::atomic<std::uint64_t> dropped_samples_{0};
    // Written by the consumer.
    alignas(64) std::atomic<std::uint64_t> tail_{0};  // samples freed
    std::atomic<std::uint64_t> block_tail_{0};        // blocks freed
};

template <class Take>
std::size_t BlockRing::pop_all(Take&& take) {
    const std::uint64_t end = block_head_.load(std::memory_order_acquire);
    std::uint64_t block = block_tail_.load(std::memory_order_relaxed);
    std::uint64_t at = tail_.load(std::memory_order_relaxed);
    std::size_t taken = 0;
    for (; block != end; ++block, ++taken) {
        const std::size_t count = lengths_[block & block_mask_];
        const std::size_t start = static_cast<std::size_t>(at) & mask_;
        const std::size_t first = std::min(count, capacity() - start);
        take(BlockView{{samples_.get() + start, first}, {samples_.get(), count - first}});
        at += count;
        tail_.store(at, std::memory_order_release);
        block_tail_.store(block + 1, std::memory_order_release);
    }
    return taken;
}

// The newest whole blocks that together hold at most `frames` frames, oldest first, in one
// circular buffer allocated with it. A block longer than the whole pre-roll empties it.
class Preroll {
  public:
    Preroll(std::size_t frames, int channels);
    void add(const BlockView& block) noexcept;
    void clear() noexcept;
    std::size_t frames() const noexcept { return kept_ / channels_; }
    std::size_t blocks() const noexcept { return blocks_; }
    // Appends the kept samples to `out`, oldest first (allocates only when out lacks room).
    void append_to(std::vector<float>& out) const;

  private:
    std::size_t channels_;
    std::vector<float> samples_;        // capacity: frames x channels
    std::vector<std::size_t> lengths_;  // samples of each kept block, circular
    std::size_t end_ = 0;               // where the next block's samples go
    std::size_t kept_ = 0;              // samples kept, ending at end_
    std::size_t first_ = 0;             // the oldest kept block in lengths_
    std::size_t blocks_ = 0;
};

// Frames and blocks lost in the ring.
struct RingLosses {
    std::uint64_t blocks = 0;
    std::uint64_t frames = 0;
    friend bool operator==(const RingLosses&, const RingLosses&) = default;
};

// The ring, the pre-roll and the recording. push is the audio thread's; every other operation
// takes the buffers' lock, which push never does, and may run on any thread.
class CaptureBuffers {
  public:
    // preroll_frames: at least 1. max_recording_frames: what a recording keeps at most.
    // reserve_frames: memory reserved for each recording ahead of its press; a longer one grows
    // on the consumer's side, under the lock.
    CaptureBuffers(int channels, std::size_t preroll_frames, std::size_t ring_samples,
                   std::size_t max_recording_frames, std::size_t reserve_frames);

    // The audio callback's whole work. Real-time: no allocation, no lock, no system call; a
    // block that does not fit in the ring is dropped and counted. Counts every call.
    void push(const float* samples, unsigned long frames) noexcept {
        delivered_.fetch_add(1, std::memory_order_relaxed);
        if (samples == nullptr || frames == 0) return;
        ring_.push(samples, static_cast<std::size_t>(frames) * channels_);
    }
    // Calls push on a CaptureBuffers given as `user` (a stream's C-style callback).
    static void deliver(void* user, const float* samples, unsigned long frames) noexcept {
        static_cast<CaptureBuffers*>(user)->push(samples, frames);
    }
    std::uint64_t delivered() const noexcept { return delivered_.load(std::memory_order_relaxed); }

    // Moves every whole block in the ring into the pre-roll and, while recording, the recording.
    void drain();
    // Begins a recording with the pre-roll (after a drain); false when one runs already.
    bool start_recording();
    // Ends the recording (after a drain) and returns a copy of its samples; nothing when none
    // ran. Throws std::bad_alloc when there is no memory for the copy (the recording is lost).
    std::optional<std::vector<float>> stop_recording();
    // Forgets the pre-roll (what the ring holds too).
    void clear_preroll();

    RingLosses losses() const noexcept;
    std::size_t ring_capacity() const noexcept { return ring_.capacity(); }
    std::size_t ring_used() const noexcept { return ring_.used(); }
    bool recording() const;
    std::size_t recorded_frames() const;
    std::size_t preroll_frames() const;
    std::size_t preroll_blocks() const;

  private:
    void drain_locked();

    std::size_t channels_;
    std::size_t max_recording_samples_;
    std::size_t reserve_samples_;
    alignas(64) std::atomic<std::uint64_t> delivered_{0};
    BlockRing ring_;

    mutable std::mutex lock_;  // all below; never taken by push
    Preroll preroll_;
    std::vector<float> recording_;  // the running recording, reserved ahead
    bool recording_on_ = false;
    bool recording_full_ = false;  // a block was dropped at the bound: drop all later ones
};

}  // namespace voxmere::audio
