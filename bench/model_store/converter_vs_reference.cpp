// Prints how our converter compares with CTranslate2's own on one Transformers checkpoint:
// wall time (best of three for ours, one run of the reference, whose virtual environment is
// made first), peak memory of each process, and whether the two model.bin files are equal.
//
// usage: model_store_converter_vs_reference [CHECKPOINT_FOLDER]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "voxmere/errors.hpp"
#include "voxmere/whisper_converter.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_mb(int who) {
    // ru_maxrss is a high-water mark that never falls. For RUSAGE_CHILDREN it is the largest
    // single child that was waited for, not a sum.
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks only at the top level of the folder and counts only the weight files, so config and
// tokenizer files stay out of the figure.
double folder_mb(const fs::path& dir) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".safetensors") total += e.file_size();
    return static_cast<double>(total) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    const char* cache = std::getenv("VOXMERE_CACHE_DIR");
    const char* home = std::getenv("HOME");
    // The argument wins over VOXMERE_CACHE_DIR, which wins over HOME; the last two both lead to
    // the same hub subfolder.
    const fs::path checkpoint =
        argc > 1 ? fs::path(argv[1])
                 : (cache ? fs::path(cache) : fs::path(home ? home : ".") / ".cache" / "voxmere") /
                       "hub" / "openai--whisper-small" / "transformers";
    if (!fs::exists(checkpoint / "config.json")) {
        std::fprintf(stderr,
                     "no checkpoint in %s (run ctest -L hub with "
                     "VOXMERE_HUB_MODELS=openai/whisper-small first, or name one)\n",
                     checkpoint.c_str());
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / "voxmere-bench-converter";
    // Leftovers of an interrupted run must not end up in the comparison.
    fs::remove_all(work);
    const fs::path ours = work / "ours", reference = work / "reference";

    // The baseline before any conversion; printed beside the peak to show how little of it belongs
    // to the bare process.
    const double before = peak_mb(RUSAGE_SELF);
    // Larger than any real run, so the first std::min always takes the measured time.
    double best = 1e9;
    try {
        for (int i = 0; i < 3; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            voxmere::model_store::convert_whisper_checkpoint({checkpoint, ours, {}, {}, {}});
            best = std::min(best, seconds_since(t0));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", voxmere::describe_error(e).c_str());
        return 1;
    }
    const double ours_peak = peak_mb(RUSAGE_SELF);

    // Kept apart from the convert command so that making the virtual environment falls outside the
    // timed span.
    const std::string prepare = std::string("\"") + VOXMERE_PYTHON + "\" \"" +
                                VOXMERE_REFERENCE_CONVERTER + "\" venv > /dev/null";
    const std::string convert =
        std::string("\"") + VOXMERE_PYTHON + "\" \"" + VOXMERE_REFERENCE_CONVERTER +
        "\" convert \"" + checkpoint.string() + "\" \"" + reference.string() + "\" > /dev/null";
    if (std::system(prepare.c_str()) != 0) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(convert.c_str()) != 0) {
        std::fprintf(stderr, "the reference converter failed\n");
        return 1;
    }
    const double reference_s = seconds_since(t0);
    const double reference_peak = peak_mb(RUSAGE_CHILDREN);

    const bool equal = slurp(ours / "model.bin") == slurp(reference / "model.bin");
    std::printf("checkpoint: %s (%.0f MB of safetensors)\n", checkpoint.c_str(),
                folder_mb(checkpoint));
    std::printf("ours:        %.2f s, peak memory %.0f MB (%.0f MB before)\n", best, ours_peak,
                before);
    std::printf("CTranslate2: %.2f s, peak memory %.0f MB\n", reference_s, reference_peak);
    std::printf("time ratio (CTranslate2 / ours): %.1f, memory ratio: %.1f\n", reference_s / best,
                reference_peak / ours_peak);
    std::printf("model.bin: %s\n", equal ? "equal" : "DIFFERENT");
    fs::remove_all(work);
    return equal ? 0 : 1;
}
