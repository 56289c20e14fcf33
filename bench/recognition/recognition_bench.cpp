// Front-end costs of one dictation: the voice filter of a 30 s dictation (the Silero VAD network
// on one thread, the speech level of its spans, and the band-energy detector it replaced beside
// it), the features of a full
// 30 s window, and everything before the model for a 10 s dictation (read the WAV, filter,
// features, window, prompt); and the start-up cost of reading Whisper's tokenizer.json.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "energy_filter.hpp"
#include "test_support.hpp"
#include "whisper_model_generator.hpp"

using namespace voxmere::recognition;

// Argument 0: the kernels the program uses (AVX2 with FMA where present); 1: the baseline ones.
static void BM_VoiceFilter30s(benchmark::State& state) {
    const std::vector<float> audio = bench::dictation_like(30.0);
    const SileroVad& vad = SileroVad::built_in();  // parsed once, before the first dictation
    const VadKernels kernels = state.range(0) == 0 ? VadKernels::best : VadKernels::portable;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            speech_spans_from_probabilities(vad.probabilities(audio, kernels), audio.size())
                .data());
    state.SetLabel(std::string("Silero VAD, 30 s of audio, one thread, ") +
                   (state.range(0) == 0 ? "best kernels" : "baseline kernels"));
}
BENCHMARK(BM_VoiceFilter30s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the level floor adds: the active speech level of 30 s, the most a dictation's spans hold.
static void BM_SpeechLevel30s(benchmark::State& state) {
    const std::vector<float> audio = bench::dictation_like(30.0);
    for (auto _ : state) benchmark::DoNotOptimize(active_speech_level_dbfs(audio));
    state.SetLabel("the active speech level of 30 s of audio, one thread");
}
BENCHMARK(BM_SpeechLevel30s)->Unit(benchmark::kMillisecond);

static void BM_EnergyFilter30s(benchmark::State& state) {
    const std::vector<float> audio = bench::dictation_like(30.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            speech_spans_from_probabilities(bench::energy_probabilities(audio), audio.size())
                .data());
    state.SetLabel("the replaced band-energy detector, 30 s of audio");
}
BENCHMARK(BM_EnergyFilter30s)->Unit(benchmark::kMillisecond);

static void BM_LogMel30s(benchmark::State& state) {
    const std::vector<float> audio = bench::dictation_like(30.0);
    const LogMelExtractor extractor(80);
    for (auto _ : state) benchmark::DoNotOptimize(extractor.compute(audio).data.data());
    state.SetLabel("30 s of audio");
}
BENCHMARK(BM_LogMel30s)->Unit(benchmark::kMillisecond);

static void BM_FrontEnd10sDictation(benchmark::State& state) {
    const auto wav = std::filesystem::temp_directory_path() / "voxmere-bench-dictation.wav";
    {
        const std::vector<float> audio = bench::dictation_like(10.0);
        SF_INFO info{};
        info.samplerate = SAMPLE_RATE;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
        sf_writef_float(f, audio.data(), static_cast<sf_count_t>(audio.size()));
        sf_close(f);
    }
    auto generator = std::make_unique<bench::SilentGenerator>();
    WhisperPipeline pipeline(
        std::move(generator),
        BpeTokenizer::from_json(voxmere::testing::byte_level_tokenizer_json()));
    const TranscribeOptions options{"hu", true, 8, 0.0, INITIAL_PROMPT};
    for (auto _ : state) {
        const Audio audio = load_audio(wav);
        benchmark::DoNotOptimize(pipeline.transcribe(audio, options));
    }
    std::filesystem::remove(wav);
    state.SetLabel("read + filter + features + window + prompt");
}
BENCHMARK(BM_FrontEnd10sDictation)->Unit(benchmark::kMillisecond);

// Whisper's real vocabulary: 50k merges and 52k tokens, a 2.5 MB file.
static void BM_TokenizerFromFile(benchmark::State& state) {
    if (!voxmere::testing::whisper_vocabulary_found()) {
        state.SkipWithError("whisper-multilingual.tiktoken was not found by the build");
        return;
    }
    const voxmere::testing::TempDir dir("vx-bench-tokenizer");
    try {
        voxmere::testing::make_whisper_model(dir.path());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const auto file = dir / "tokenizer.json";
    for (auto _ : state) {
        std::optional<BpeTokenizer> tok = BpeTokenizer::from_file(file);
        benchmark::DoNotOptimize(*tok);
        state.PauseTiming();  // the program reads it once and keeps it: freeing is not timed
        tok.reset();
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(std::filesystem::file_size(file) / 1024) + " KiB");
}
BENCHMARK(BM_TokenizerFromFile)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
