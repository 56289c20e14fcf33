// The audio callback neither allocates nor frees memory while it holds the recorder's lock: a
// malloc that waits on the allocator's own lock there would hold up the thread that waits for
// the recorder's lock. The global operator new and delete of this program check, on every call,
// whether the watched mutex is held (this test is single-threaded, so a held mutex is held by
// the caller).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "test_support.hpp"
#include "voxmere/mic_recorder.hpp"

namespace {

std::atomic<pthread_mutex_t*> watched{nullptr};
std::atomic<int> calls_under_lock{0};

void note_call() noexcept {
    pthread_mutex_t* m = watched.load();
    if (m == nullptr) return;
    if (pthread_mutex_trylock(m) == 0)
        pthread_mutex_unlock(m);
    else
        ++calls_under_lock;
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

TEST(MicRecorderCallback, NoAllocationOrFreeingUnderTheLock) {
    voxmere::testing::TempDir dir("vx-audio-alloc");
    // 100 Hz, so that the recording reaches its bound within a few hundred blocks.
    MicRecorder rec(100, 1, dir.path().string(), "last_dictation.wav", 400);
    rec._stream_started = true;
    const std::vector<float> small(10, 0.25f), large(100 * MAX_RECORDING_S / 50, 0.5f);

    watched = rec._lock.native_handle();
    for (int i = 0; i < 200; ++i) rec._audio_callback(small.data(), small.size(), nullptr, 0);
    watched = nullptr;  // start_recording copies the pre-roll's references under the lock
    rec.start_recording();
    watched = rec._lock.native_handle();
    for (int i = 0; i < 200; ++i) rec._audio_callback(small.data(), small.size(), nullptr, 0);
    // Large blocks trim every older one and fill the recording up to its bound, and beyond.
    for (int i = 0; i < 60; ++i) rec._audio_callback(large.data(), large.size(), nullptr, 0);
    watched = nullptr;

    EXPECT_EQ(calls_under_lock.load(), 0);
    EXPECT_TRUE(rec._chunks_full);
    EXPECT_EQ(rec._preroll_len, 0);
}
