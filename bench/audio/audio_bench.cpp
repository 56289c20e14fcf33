// The recorder's audio callback per 512-frame block (idle, and at several points of a recording
// up to its ten-minute bound), the capture thread's work for the same block (moving it from the
// ring into the pre-roll and the recording), and writing a 10 s recording at the release.
// The first two use the recorder's buffers directly, as its stream's callback does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture_buffers.hpp"
#include "voxmere/mic_recorder.hpp"

namespace fs = std::filesystem;
using voxmere::audio::CaptureBuffers;
using voxmere::audio::MicRecorder;

namespace {

constexpr unsigned long kBlock = 512;
constexpr int kRate = 16000;

struct BenchDir {
    fs::path path =
        fs::temp_directory_path() / ("vx-audio-bench-" + std::to_string(std::random_device{}()));
    BenchDir() { fs::create_directories(path); }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::vector<float> speechlike_block() {
    std::vector<float> block(kBlock);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    for (float& x : block) x = std::clamp(noise(rng), -1.0f, 1.0f);
    return block;
}

// The recorder's buffers as MicRecorder makes them at 16 kHz mono: the ring, the 400 ms
// pre-roll, and the ten-minute bound, reserved.
CaptureBuffers make_buffers() {
    const std::size_t bound = std::size_t{kRate} * voxmere::audio::MAX_RECORDING_S;
    return CaptureBuffers(1, 6400, std::size_t{1} << 16, bound, bound);
}

// The pre-roll full and, for minutes >= 0, a recording of that many minutes running; every
// block has been through the ring. An earlier dictation of 55 s has used the recording's
// memory before, as in a program that has dictated for a while (a longer one gives it back).
void prepare(CaptureBuffers& buffers, const std::vector<float>& block, long minutes) {
    const auto deliver = [&] {
        buffers.push(block.data(), kBlock);
        buffers.drain();
    };
    for (int i = 0; i < 16; ++i) deliver();
    if (minutes >= 0) {
        buffers.start_recording();
        const long earlier = 55L * kRate / static_cast<long>(kBlock);
        for (long i = 0; i < earlier; ++i) deliver();
        buffers.stop_recording();
        buffers.start_recording();
        const long blocks = minutes * 60 * kRate / static_cast<long>(kBlock);
        for (long i = 0; i < blocks; ++i) deliver();
    }
}

void report(benchmark::State& state, std::vector<double>& ns, const CaptureBuffers& buffers) {
    std::sort(ns.begin(), ns.end());
    state.counters["median_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
    state.counters["kept_s"] = static_cast<double>(buffers.recorded_frames()) / kRate;
}

// One callback per iteration, timed on its own, through the stream's callback entry; the
// counters give the median and the 99th percentile per block. Argument: minutes already
// recorded (-1: not recording). The ring is drained after each block, untimed, as the capture
// thread would.
void BM_AudioCallback512(benchmark::State& state) {
    CaptureBuffers buffers = make_buffers();
    const std::vector<float> block = speechlike_block();
    prepare(buffers, block, state.range(0));
    const voxmere::audio::StreamCallback callback{&CaptureBuffers::deliver, &buffers};
    std::vector<double> ns;
    ns.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        callback.deliver(callback.user, block.data(), kBlock);
        const auto t1 = std::chrono::steady_clock::now();
        const double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        ns.push_back(d * 1e9);
        buffers.drain();
        // In the program the capture thread drains on another core; the fence keeps the drain's
        // pending stores on this core out of the next callback's time.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    report(state, ns, buffers);
}
// 2000 blocks (64 s of audio) per run, so that the last row stays below the 600 s bound.
BENCHMARK(BM_AudioCallback512)
    ->Arg(-1)
    ->Arg(0)
    ->Arg(3)
    ->Arg(6)
    ->Arg(8)
    ->Iterations(2000)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->ReportAggregatesOnly(true);

// The capture thread's share of the same block: taking it from the ring and adding it to the
// pre-roll and the recording.
void BM_CaptureDrain512(benchmark::State& state) {
    CaptureBuffers buffers = make_buffers();
    const std::vector<float> block = speechlike_block();
    prepare(buffers, block, state.range(0));
    std::vector<double> ns;
    ns.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        buffers.push(block.data(), kBlock);
        const auto t0 = std::chrono::steady_clock::now();
        buffers.drain();
        const auto t1 = std::chrono::steady_clock::now();
        const double d = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(d);
        ns.push_back(d * 1e9);
    }
    report(state, ns, buffers);
}
BENCHMARK(BM_CaptureDrain512)
    ->Arg(-1)
    ->Arg(0)
    ->Arg(8)
    ->Iterations(2000)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->ReportAggregatesOnly(true);

// A scripted stream: the benchmark delivers the blocks itself.
class ScriptedStream final : public voxmere::audio::InputStream {
  public:
    explicit ScriptedStream(voxmere::audio::StreamCallback& out,
                            voxmere::audio::StreamCallback callback) {
        out = callback;
    }
    void start() override {}
    bool active() noexcept override { return true; }
    void abort() noexcept override {}
    void stop() noexcept override {}
};

// stop_recording_and_save for 10 s of 512-frame blocks (the pre-roll included): the hand-over,
// 16-bit rounding, encoding, the .tmp write and the rename into place.
void BM_StopAndSave10s(benchmark::State& state) {
    BenchDir dir;
    voxmere::audio::StreamCallback callback;
    MicRecorder rec(kRate, 1, dir.path.string(), "last_dictation.wav", 400,
                    [&](int, int, voxmere::audio::StreamCallback cb, bool) {
                        return std::make_unique<ScriptedStream>(callback, cb);
                    });
    rec.start_stream();
    const std::vector<float> block = speechlike_block();
    const long blocks = 10L * kRate / static_cast<long>(kBlock);
    for (auto _ : state) {
        rec.start_recording();
        for (long i = 0; i < blocks; ++i) {
            callback.deliver(callback.user, block.data(), kBlock);
            // Paced, so that the ring never overflows: one drain per 100 blocks.
            if (i % 100 == 99) rec.start_recording();
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto path = rec.stop_recording_and_save();
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(path);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_StopAndSave10s)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
