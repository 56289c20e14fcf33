// Prints how much faster our log-mel features are than the NumPy reference on 30 s of audio,
// both measured in this run on the same samples.
//
// usage: recognition_features_vs_numpy [PYTHON] [REFERENCE_SCRIPT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_support.hpp"

using namespace voxmere::recognition;

// Both sides are reduced to seconds per pass: ours timed in this process, the reference timed by
// the script itself, so interpreter start-up stays out of our own clock readings.
int main(int argc, char** argv) {
    const std::string python = argc > 1 ? argv[1] : VOXMERE_PYTHON;
    const std::string script = argc > 2 ? argv[2] : VOXMERE_MEL_REFERENCE;
    constexpr int RUNS = 30;

    const std::vector<float> audio = bench::dictation_like(30.0);
    const LogMelExtractor extractor(80);
    std::vector<double> ours;
    // The first 3 of the 33 passes are run but not recorded, so cold caches and first-time
    // allocations do not count; 30 samples remain.
    for (int i = 0; i < RUNS + 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const LogMel mel = extractor.compute(audio);
        const auto t1 = std::chrono::steady_clock::now();
        if (mel.data.empty()) return 1;
        if (i >= 3) ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    std::sort(ours.begin(), ours.end());
    // With 30 sorted samples this picks index 15, the upper of the two middle values, so a few
    // slow outliers barely move the result.
    const double ours_s = ours[ours.size() / 2];

    const auto dir = std::filesystem::temp_directory_path();
    const auto in = dir / "voxmere-bench-30s.f32";
    const auto out = dir / "voxmere-bench-30s.mel";
    const auto timing = dir / "voxmere-bench-30s.txt";
    // The samples go out as raw floats with no header. The temporary stream is destroyed at the
    // end of this statement, which flushes and closes the file before the script is started.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()),
               static_cast<std::streamsize>(audio.size() * sizeof(float)));
    // The script's standard output is redirected to the timing file, and its first number is read
    // back below as seconds.
    const std::string cmd = python + " " + script + " " + in.string() + " " + out.string() +
                            " 80 --repeat " + std::to_string(RUNS) + " > " + timing.string();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "the NumPy reference failed: %s\n", cmd.c_str());
        return 1;
    }
    std::ifstream t(timing);
    double numpy_s = 0;
    t >> numpy_s;
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    std::filesystem::remove(timing);

    std::printf("log-mel features of 30 s of audio (80 bins, 3000 frames)\n");
    std::printf("  ours (median of %d):  %.3f ms\n", RUNS, ours_s * 1e3);
    std::printf("  NumPy (mean of %d):   %.3f ms\n", RUNS, numpy_s * 1e3);
    std::printf("  ratio: %.1fx faster (target: at least 10x)\n", numpy_s / ours_s);
    return 0;
}
