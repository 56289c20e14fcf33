// The voice filter's decision on WAV files, for the no-speech and corpus measurements of
// bench/accuracy/voice_filter_bench.py: for each file, the spans that a filter keeps and the
// active speech level of each, and (with --out) the audio the model would hear, written as a
// 16-bit WAV that voxmere-transcribe --no-voice-filter then decodes.
//
//   voice_filter_cut --filter energy|network|floor [--floor DBFS] [--out DIR] FILE.wav...
//
// energy: the band-energy detector the network replaced; network: the Silero VAD spans alone;
// floor: the program's filter, the network's spans above the level floor. One JSON object per
// file and line: {"file", "level_dbfs" (the whole file), "spans": [{"start", "end",
// "level_dbfs", "kept"}], "out" (null when nothing is kept)}.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_wav.hpp"
#include "energy_filter.hpp"
#include "voxmere/whisper_pipeline.hpp"

using namespace voxmere::recognition;

namespace {

nlohmann::json level(double dbfs) {
    return std::isfinite(dbfs) ? nlohmann::json(std::round(dbfs * 100) / 100) : nlohmann::json();
}

}  // namespace

int main(int argc, char** argv) {
    std::string filter = "floor";
    double floor_dbfs = SPEECH_LEVEL_FLOOR_DBFS;
    std::filesystem::path out_dir;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--filter" && i + 1 < argc)
            filter = argv[++i];
        else if (a == "--floor" && i + 1 < argc)
            floor_dbfs = std::stod(argv[++i]);
        else if (a == "--out" && i + 1 < argc)
            out_dir = argv[++i];
        else
            files.push_back(a);
    }
    if (files.empty() || (filter != "energy" && filter != "network" && filter != "floor")) {
        std::cerr << "usage: voice_filter_cut --filter energy|network|floor [--floor DBFS] "
                     "[--out DIR] FILE.wav...\n";
        return 2;
    }
    for (const std::string& file : files) {
        const std::vector<float> x = load_audio(file).samples;
        const std::vector<SpeechSpan> spans =
            filter == "energy"
                ? speech_spans_from_probabilities(bench::energy_probabilities(x), x.size())
                : detect_speech(x);
        nlohmann::json line{{"file", file},
                            {"level_dbfs", level(active_speech_level_dbfs(x))},
                            {"spans", nlohmann::json::array()}};
        std::vector<SpeechSpan> kept;
        for (const SpeechSpan& s : spans) {
            const double dbfs = active_speech_level_dbfs(
                std::span<const float>(x).subspan(s.start, s.end - s.start));
            const bool keep = filter != "floor" || dbfs >= floor_dbfs;
            if (keep) kept.push_back(s);
            line["spans"].push_back(
                {{"start", s.start}, {"end", s.end}, {"level_dbfs", level(dbfs)}, {"kept", keep}});
        }
        line["out"] = nullptr;
        if (!kept.empty() && !out_dir.empty()) {
            const auto out = out_dir / std::filesystem::path(file).filename();
            bench::write_wav(out, collect_speech(x, kept));
            line["out"] = out.string();
        }
        std::cout << line.dump() << '\n';
    }
    return 0;
}
