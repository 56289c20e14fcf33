#include "capture_buffers.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace voxmere::audio {

// The callback's whole exchange with the consumer is these atomics; none may fall back on a lock.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

BlockRing::BlockRing(std::size_t samples, std::size_t blocks)
    : samples_(std::make_unique<float[]>(std::bit_ceil(std::max<std::size_t>(samples, 1)))),
      lengths_(std::make_unique<std::uint32_t[]>(std::bit_ceil(std::max<std::size_t>(blocks, 1)))),
      mask_(std::bit_ceil(std::max<std::size_t>(samples, 1)) - 1),
      block_mask_(std::bit_ceil(std::max<std::size_t>(blocks, 1)) - 1) {}

bool BlockRing::push(const float* samples, std::size_t count) noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t block = block_head_.load(std::memory_order_relaxed);
    // Stale values of the consumer's side only make the ring look fuller than it is.
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    const std::uint64_t block_tail = block_tail_.load(std::memory_order_acquire);
    if (count > capacity() - (head - tail) || block - block_tail > block_mask_) {
        dropped_blocks_.fetch_add(1, std::memory_order_relaxed);
        dropped_samples_.fetch_add(count, std::memory_order_relaxed);
        return false;
    }
    const std::size_t start = static_cast<std::size_t>(head) & mask_;
    const std::size_t first = std::min(count, capacity() - start);
    std::memcpy(samples_.get() + start, samples, first * sizeof(float));
    std::memcpy(samples_.get(), samples + first, (count - first) * sizeof(float));
    lengths_[block & block_mask_] = static_cast<std::uint32_t>(count);
    head_.store(head + count, std::memory_order_relaxed);
    block_head_.store(block + 1, std::memory_order_release);
    return true;
}

Preroll::Preroll(std::size_t frames, int channels)
    : channels_(static_cast<std::size_t>(channels)),
      samples_(frames * static_cast<std::size_t>(channels)),
      // A block has at least one frame, and the newest is counted before the trimming.
      lengths_(frames + 1) {}

void Preroll::add(const BlockView& block) noexcept {
    const std::size_t count = block.size();
    const std::size_t room = samples_.size();
    if (count > room) {
        // Trimmed like any other block: it and every older one leave.
        clear();
        return;
    }
    for (const std::span<const float> piece : {block.first, block.second}) {
        std::size_t from = 0;
        while (from < piece.size()) {
            const std::size_t n = std::min(piece.size() - from, room - end_);
            std::memcpy(samples_.data() + end_, piece.data() + from, n * sizeof(float));
            from += n;
            end_ = (end_ + n) % room;
        }
    }
    lengths_[(first_ + blocks_) % lengths_.size()] = count;
    ++blocks_;
    kept_ += count;
    // The newest samples overwrote the oldest; those blocks leave now.
    while (kept_ > room) {
        kept_ -= lengths_[first_];
        first_ = (first_ + 1) % lengths_.size();
        --blocks_;
    }
}

void Preroll::clear() noexcept {
    kept_ = 0;
    blocks_ = 0;
    first_ = 0;
}

void Preroll::append_to(std::vector<float>& out) const {
    const std::size_t room = samples_.size();
    const std::size_t start = (end_ + room - kept_) % room;
    const std::size_t first = std::min(kept_, room - start);
    out.insert(out.end(), samples_.begin() + static_cast<std::ptrdiff_t>(start),
               samples_.begin() + static_cast<std::ptrdiff_t>(start + first));
    out.insert(out.end(), samples_.begin(),
               samples_.begin() + static_cast<std::ptrdiff_t>(kept_ - first));
}

CaptureBuffers::CaptureBuffers(int channels, std::size_t preroll_frames, std::size_t ring_samples,
                               std::size_t max_recording_frames, std::size_t reserve_frames)
    : channels_(static_cast<std::size_t>(channels)),
      max_recording_samples_(max_recording_frames * static_cast<std::size_t>(channels)),
      reserve_samples_(std::min(reserve_frames, max_recording_frames) *
                       static_cast<std::size_t>(channels)),
      // Blocks of fewer than 16 samples on average would fill the block list first; no host
      // delivers such blocks at any useful rate.
      ring_(ring_samples, ring_samples / 16),
      preroll_(std::max<std::size_t>(preroll_frames, 1), channels) {
    recording_.reserve(reserve_samples_);
}

void CaptureBuffers::drain() {
    std::lock_guard guard(lock_);
    drain_locked();
}

void CaptureBuffers::drain_locked() {
    ring_.pop_all([this](const BlockView& block) {
        preroll_.add(block);
        if (!recording_on_ || recording_full_) return;
        // Once one block does not fit, none after it is kept: the kept audio has no gap.
        if (recording_.size() + block.size() > max_recording_samples_) {
            recording_full_ = true;
            return;
        }
        try {
            recording_.insert(recording_.end(), block.first.begin(), block.first.end());
            recording_.insert(recording_.end(), block.second.begin(), block.second.end());
        } catch (const std::bad_alloc&) {
            // Out of memory past the reservation: the recording ends here, without a gap.
            recording_.resize(recording_.size() - (recording_.size() % channels_));
            recording_full_ = true;
        }
    });
}

bool CaptureBuffers::start_recording() {
    std::lock_guard guard(lock_);
    // What arrived before the press belongs to the pre-roll.
    drain_locked();
    if (recording_on_) return false;
    recording_.clear();
    preroll_.append_to(recording_);
    recording_on_ = true;
    recording_full_ = false;
    return true;
}

std::optional<std::vector<float>> CaptureBuffers::stop_recording() {
    std::vector<float> taken;
    {
        std::lock_guard guard(lock_);
        if (!recording_on_) return std::nullopt;
        // Everything up to the release belongs to the recording.
        drain_locked();
        recording_on_ = false;
        taken.swap(recording_);
    }
    // Copied out of the lock into a vector of its own size; the reserved buffer, its pages
    // already backed, serves the next recording without faulting them in again.
    std::optional<std::vector<float>> samples;
    try {
        samples.emplace(taken.begin(), taken.end());
    } catch (const std::bad_alloc&) {
        samples.reset();
    }
    // After a long recording the buffer is given back and reserved afresh, so that a program
    // left running does not keep the pages of its longest recording.
    if (taken.size() > reserve_samples_ / 10) std::vector<float>().swap(taken);
    taken.clear();
    if (taken.capacity() < reserve_samples_) {
        try {
            taken.reserve(reserve_samples_);
        } catch (const std::bad_alloc&) {
            // The next recording grows as it goes.
        }
    }
    {
        std::lock_guard guard(lock_);
        if (!recording_on_ && recording_.capacity() < taken.capacity()) recording_.swap(taken);
    }
    if (!samples) throw std::bad_alloc();
    return samples;
}

void CaptureBuffers::clear_preroll() {
    std::lock_guard guard(lock_);
    drain_locked();
    preroll_.clear();
}

RingLosses CaptureBuffers::losses() const noexcept {
    return {ring_.dropped_blocks(), ring_.dropped_samples() / channels_};
}

bool CaptureBuffers::recording() const {
    std::lock_guard guard(lock_);
    return recording_on_;
}

std::size_t CaptureBuffers::recorded_frames() const {
    std::lock_guard guard(lock_);
    return recording_.size() / channels_;
}

std::size_t CaptureBuffers::preroll_frames() const {
    std::lock_guard guard(lock_);
    return preroll_.frames();
}

std::size_t CaptureBuffers::preroll_blocks() const {
    std::lock_guard guard(lock_);
    return preroll_.blocks();
}

}  // namespace voxmere::audio
