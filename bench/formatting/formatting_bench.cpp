// The formatter's cost per dictation: with the built-in tables (file reading included), and with
// 1,000 user commands and 1,000 replacements, over growing text lengths.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "formatting_internal.hpp"
#include "voxmere/dictation_formatter.hpp"

namespace fs = std::filesystem;
namespace fmt = voxmere::formatting;

namespace {

// A typical utterance: 20 words, three of them spoken punctuation.
const std::string UTTERANCE =
    "Szia Péter vessző holnap délután három órakor találkozunk a kávézóban pont Hozd el "
    "kérlek a könyvet is amit kértem kérdőjel";

// Appends the whole 20-word utterance until at least `words` words are reached, so the length is
// rounded up to a multiple of 20: 64 gives four copies, 80 words. Zero gives an empty string.
std::string repeat_words(std::size_t words) {
    std::string out;
    for (std::size_t i = 0; i < words; i += 20) {
        if (!out.empty()) out += ' ';
        out += UTTERANCE;
    }
    return out;
}

// The temporary stream is flushed and closed at the end of the statement, so the file can be read
// back as soon as this returns. Binary mode keeps line endings as given. A failed open or write
// isn't reported.
void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// A temporary directory that lives as long as its object. The random suffix keeps runs with the
// same tag apart.
class Folder {
  public:
    explicit Folder(const std::string& tag) {
        path_ = fs::temp_directory_path() /
                ("vx-bench-" + tag + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(path_);
    }
    ~Folder() {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The files as shipped beside the program.
const Folder& default_folder() {
    // Built on the first call and shared by later ones, so the files are copied once per process.
    // The benchmarks call this before their timed loops, which keeps the copying out of the
    // results.
    static const Folder folder = [] {
        Folder f("default");
        for (const char* name : {"command_words_hu.json", "replacements.json"})
            fs::copy_file(fs::path(VOXMERE_RESOURCE_DIR) / name, f.path() / name);
        return f;
    }();
    return folder;
}

// 1,000 two-word commands and 1,000 replacements; a few of each occur in the utterance.
fmt::json large_commands() {
    fmt::json file = fmt::json::object();
    // Keys run from "jel0 szó" to "jel999 szó" and none occurs in the utterance; the two entries
    // after the loop do, which makes 1,002 commands.
    for (int i = 0; i < 1000; ++i)
        file["commands"]["jel" + std::to_string(i) + " szó"] = "<" + std::to_string(i) + ">";
    file["commands"]["holnap délután"] = "holnap du.";
    file["commands"]["kávézóban"] = "kávézóban \\g<0>";
    return file;
}
fmt::json large_replacements() {
    fmt::json file = fmt::json::object();
    // 998 entries that don't occur in the text, plus the two below, make 1,000. Here the pairs sit
    // at the top level, not under a "commands" key.
    for (int i = 0; i < 998; ++i) file["szo" + std::to_string(i) + "x"] = "R" + std::to_string(i);
    file["Péter"] = "Péter úr";
    // The utterance has this only as the beginning of "könyvet", not as a word of its own.
    file["könyv"] = "Könyv";
    return file;
}

const Folder& large_folder() {
    static const Folder folder = [] {
        Folder f("large");
        write(f.path() / "command_words_hu.json", large_commands().dump());
        write(f.path() / "replacements.json", large_replacements().dump());
        return f;
    }();
    return folder;
}

void BM_PostprocessNoFiles(benchmark::State& state) {
    // Created before the loop and removed after it, so neither step is timed.
    Folder empty("empty");
    for (auto _ : state) benchmark::DoNotOptimize(fmt::postprocess(UTTERANCE, empty.path()));
}
BENCHMARK(BM_PostprocessNoFiles)->Unit(benchmark::kMicrosecond);

void BM_PostprocessDefaultFiles(benchmark::State& state) {
    const auto& dir = default_folder().path();
    for (auto _ : state) benchmark::DoNotOptimize(fmt::postprocess(UTTERANCE, dir));
}
BENCHMARK(BM_PostprocessDefaultFiles)->Unit(benchmark::kMicrosecond);

// The parts of one call with the shipped files.
void BM_LoadConfigsDefault(benchmark::State& state) {
    const auto& dir = default_folder().path();
    for (auto _ : state) benchmark::DoNotOptimize(fmt::load_configs(dir));
}
BENCHMARK(BM_LoadConfigsDefault)->Unit(benchmark::kMicrosecond);

void BM_LoadJsonDefault(benchmark::State& state) {
    const auto path = default_folder().path() / "command_words_hu.json";
    for (auto _ : state) benchmark::DoNotOptimize(fmt::_load_json(path));
}
BENCHMARK(BM_LoadJsonDefault)->Unit(benchmark::kMicrosecond);

void BM_PassesBuiltIn(benchmark::State& state) {
    // Loaded once outside the loop, so that only the passes are timed. Their order matters:
    // replacements work on the text the commands produced, and spacing is normalized last.
    const auto configs = fmt::load_configs(default_folder().path());
    for (auto _ : state) {
        auto r = fmt::apply_commands(UTTERANCE, configs.commands, configs.actions);
        benchmark::DoNotOptimize(
            fmt::normalize_spacing(fmt::apply_replacements(r.text, configs.replacements)));
    }
}
BENCHMARK(BM_PassesBuiltIn)->Unit(benchmark::kMicrosecond);

// The whole call with 1,000 + 1,000 entries, text length 20..1,280 words.
void BM_PostprocessLargeTables(benchmark::State& state) {
    const auto& dir = large_folder().path();
    const std::string text = repeat_words(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(fmt::postprocess(text, dir));
    // The fit uses the argument as N, not the rounded word count.
    state.SetComplexityN(state.range(0));
}
// The arguments are 20, 64, 256, 1024 and 1280: both ends of the range plus the powers of 4
// between them.
BENCHMARK(BM_PostprocessLargeTables)
    ->RangeMultiplier(4)
    ->Range(20, 1280)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

// Reading and merging the two 1,000-entry files alone.
void BM_LoadConfigsLarge(benchmark::State& state) {
    const auto& dir = large_folder().path();
    for (auto _ : state) benchmark::DoNotOptimize(fmt::load_configs(dir));
}
BENCHMARK(BM_LoadConfigsLarge)->Unit(benchmark::kMicrosecond);

// The passes alone over loaded 1,000-entry tables, to show the growth in text length.
void BM_PassesLargeTables(benchmark::State& state) {
    // Keeping the load out of the loop removes a cost that doesn't depend on the text length and
    // would flatten the growth curve.
    const auto configs = fmt::load_configs(large_folder().path());
    const std::string text = repeat_words(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = fmt::apply_commands(text, configs.commands, configs.actions);
        benchmark::DoNotOptimize(
            fmt::normalize_spacing(fmt::apply_replacements(r.text, configs.replacements)));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PassesLargeTables)
    ->RangeMultiplier(4)
    ->Range(20, 5120)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
