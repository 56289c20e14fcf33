// The audio callback neither allocates nor frees memory, and never waits for the recorder's
// lock: on a loaded machine a callback that waits on the allocator's lock, or on a thread that
// holds the recorder's lock while it allocates, misses its deadline and audio is lost. The
// global operator new and delete of this program count the calls made inside the callback (a
// thread-local flag marks it), while other threads start and stop recordings, drain the ring
// and hold the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "voxmere/mic_recorder.hpp"

namespace {

thread_local bool in_callback = false;
std::atomic<int> calls_in_callback{0};

void note_call() noexcept {
    if (in_callback) ++calls_in_callback;
}

}  // namespace

void* operator new(std::size_t n) {
    note_call();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p != nullptr) note_call();
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

using voxmere::audio::MAX_RECORDING_S;
using voxmere::audio::MicRecorder;

namespace {

void callback(MicRecorder& rec, const std::vector<float>& block) {
    in_callback = true;
    rec._audio_callback(block.data(), block.size(), nullptr, 0);
    in_callback = false;
}

}  // namespace

// Every path of the callback: idle, recording, up to the recording's bound and beyond, a full
// ring dropping its oldest blocks, a block larger than the ring, all while another thread
// starts and stops recordings (which allocate under the lock) and drains the ring.
TEST(MicRecorderCallback, NeverAllocatesOrFreesWhateverTheOtherThreadsDo) {
    calls_in_callback = 0;
    voxmere::testing::TempDir dir("vx-audio-alloc");
    // 100 Hz, so that a recording reaches its bound within a few hundred blocks.
    MicRecorder rec(100, 1, dir.path().string(), "last_dictation.wav", 400);
    rec._stream_started = true;
    const std::vector<float> small(10, 0.25f), block512(512, 0.1f),
        large(100 * MAX_RECORDING_S / 50, 0.5f),
        huge(static_cast<std::size_t>(rec._ring_size) * 2 + 1, 0.75f);  // more than the ring

    std::atomic<bool> stop{false};
    std::thread hook([&] {
        while (!stop) {
            rec.start_recording();
            rec._drain();
            std::this_thread::yield();
            rec.stop_recording_and_save(0.0);
        }
    });
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 200; ++i) callback(rec, small);
        for (int i = 0; i < 60; ++i) callback(rec, block512);
        callback(rec, huge);
        // Without a drain the ring fills and drops its oldest blocks.
        for (int i = 0; i < 200; ++i) callback(rec, large);
        std::this_thread::yield();
    }
    stop = true;
    hook.join();

    // One long recording, drained as the capture thread would, past its bound.
    rec.start_recording();
    for (int i = 0; i < 60; ++i) {
        callback(rec, large);
        rec._drain();
    }
    EXPECT_TRUE(rec._chunks_full);
    EXPECT_GT(rec._dropped_blocks.load(), 0u);
    EXPECT_EQ(calls_in_callback.load(), 0);
}

// The callback finishes while another thread holds the recorder's lock. A callback that took
// the lock would hang here; the wait for it is generous, so that a slow machine does not fail.
TEST(MicRecorderCallback, NeverWaitsForTheRecordersLock) {
    calls_in_callback = 0;
    voxmere::testing::TempDir dir("vx-audio-lock");
    MicRecorder rec(16000, 1, dir.path().string());
    rec._stream_started = true;
    rec.start_recording();
    const std::vector<float> block(512, 0.25f);
    std::unique_lock<std::mutex> held(rec._lock);
    auto done = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) callback(rec, block);
    });
    const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    held.unlock();
    done.wait();
    EXPECT_TRUE(finished);
    EXPECT_EQ(calls_in_callback.load(), 0);
}
