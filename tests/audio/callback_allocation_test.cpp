// The audio callback neither allocates nor frees memory, and never waits for the recorder's
// lock: on a loaded machine a callback that waits on the allocator's lock, or on a thread that
// holds the recorder's lock while it allocates, misses its deadline and audio is lost. The
// global operator new and delete of this program count the calls made inside the callback (a
// thread-local flag marks it), while other threads start and stop recordings, drain the ring
// and hold the lock; they can also make every other thread's allocation wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "capture_buffers.hpp"
#include "fake_microphone.hpp"
#include "test_support.hpp"
#include "voxmere/mic_recorder.hpp"

namespace {

thread_local bool in_callback = false;
std::atomic<int> calls_in_callback{0};
// While set, an allocation outside the callback waits until it is cleared.
std::atomic<bool> stall_allocations{false};
std::atomic<int> stalled{0};

void note_call() noexcept {
    if (in_callback) {
        ++calls_in_callback;
        return;
    }
    if (!stall_allocations) return;
    ++stalled;
    while (stall_allocations) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --stalled;
}

}  // namespace

void* operator new(std::size_t n) {
    note_call();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p != nullptr && in_callback) ++calls_in_callback;
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

using voxmere::audio::MAX_RECORDING_S;
using voxmere::audio::MicRecorder;
using voxmere::testing::FakeMicrophone;

namespace {

void callback(FakeMicrophone& mic, const std::vector<float>& block) {
    in_callback = true;
    mic.deliver(block.data(), block.size());
    in_callback = false;
}

bool wait_for(const std::atomic<bool>& flag) {
    for (int i = 0; i < 60000; ++i) {
        if (flag) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag;
}

}  // namespace

// Every path of the callback: idle, recording, up to the recording's bound and beyond, a full
// ring dropping the newest blocks, a block larger than the ring, all while another thread
// starts and stops recordings (which allocate) and the capture thread drains the ring.
TEST(MicRecorderCallback, NeverAllocatesOrFreesWhateverTheOtherThreadsDo) {
    calls_in_callback = 0;
    voxmere::testing::TempDir dir("vx-audio-alloc");
    FakeMicrophone mic;
    // 100 Hz, so that a recording reaches its bound within a few hundred blocks.
    MicRecorder rec(100, 1, dir.path().string(), "last_dictation.wav", 400, mic.opener());
    rec.start_stream();
    const std::vector<float> small(10, 0.25f), block512(512, 0.1f),
        large(100 * MAX_RECORDING_S / 50, 0.5f),
        huge(70000, 0.75f);  // more than the ring's 64 Ki samples

    std::atomic<bool> stop{false};
    std::thread hook([&] {
        while (!stop) {
            rec.start_recording();
            std::this_thread::yield();
            rec.stop_recording_and_save(0.0);
        }
    });
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 200; ++i) callback(mic, small);
        for (int i = 0; i < 60; ++i) callback(mic, block512);
        callback(mic, huge);
        // Faster than the capture thread drains: the ring fills and drops the newest blocks.
        for (int i = 0; i < 200; ++i) callback(mic, large);
        std::this_thread::yield();
    }
    stop = true;
    hook.join();

    // One long recording past its bound; each start drains the ring (and changes nothing
    // else), as the capture thread does meanwhile.
    rec.start_recording();
    for (int i = 0; i < 60; ++i) {
        callback(mic, large);
        rec.start_recording();
    }
    const auto kept = rec.stop_recording(0.0);
    ASSERT_TRUE(kept);
    // Up to the bound: the pre-roll it began with may hold some of the small blocks.
    EXPECT_LE(kept->samples.size(), 100u * MAX_RECORDING_S);
    EXPECT_GT(kept->samples.size(), 100u * MAX_RECORDING_S - large.size());
    EXPECT_GT(rec.dropped_blocks(), 0u);
    EXPECT_EQ(calls_in_callback.load(), 0);
}

// The callback finishes while the consumer holds the buffers' lock and waits in the allocator
// (a recording with no memory reserved grows as it fills). A callback that took the lock, or
// allocated, would hang here; the wait for it is generous, so that a slow machine does not fail.
TEST(MicRecorderCallback, NeverWaitsForTheRecordersLock) {
    calls_in_callback = 0;
    voxmere::audio::CaptureBuffers buffers(1, 40, 1 << 16, 100 * MAX_RECORDING_S, 0);
    const voxmere::audio::StreamCallback stream{&voxmere::audio::CaptureBuffers::deliver, &buffers};
    const auto deliver = [&](const std::vector<float>& block) {
        in_callback = true;
        stream.deliver(stream.user, block.data(), block.size());
        in_callback = false;
    };
    const std::vector<float> block(512, 0.25f), first(200, 0.5f);
    std::atomic<bool> go{false}, finished{false}, drain{false};
    std::thread audio([&] {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 1000; ++i) deliver(block);
        finished = true;
    });
    std::thread capture([&] {
        while (!drain) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        buffers.drain();  // grows the recording, under the lock
    });
    buffers.start_recording();
    deliver(first);
    // From here on this thread allocates nothing until the stall ends.
    stall_allocations = true;
    drain = true;
    for (int i = 0; i < 60000 && stalled == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool capture_stalled = stalled > 0;
    go = true;
    const bool done = wait_for(finished);
    stall_allocations = false;
    audio.join();
    capture.join();
    EXPECT_TRUE(capture_stalled);
    EXPECT_TRUE(done);
    EXPECT_EQ(calls_in_callback.load(), 0);
    const auto kept = buffers.stop_recording();
    ASSERT_TRUE(kept);
    EXPECT_GE(kept->size(), first.size());
}
