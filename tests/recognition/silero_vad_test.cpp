// Our Silero VAD network against the upstream package (its TorchScript network with the same
// weights and its get_speech_timestamps), on clips made here: synthesised Hungarian speech clean
// and in noise, digital silence, noise alone, speech from the first sample, speech up to the
// last sample, and a 0.3 s word. A fault anywhere in the forward pass (the context, the
// reflection at the end, a layer's padding or stride, the gate order, the state carried across
// windows) moves probabilities far past 1e-4; a fault in the span rules moves a span.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "os_test_support.hpp"
#include "test_support.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/whisper_pipeline.hpp"

using namespace voxmere::recognition;
using voxmere::testing::TempDir;

namespace {

// The command's standard output.
std::string run(const TempDir& dir, const std::string& cmd) {
    const auto out = dir.path() / "stdout.txt";
    const std::string full = cmd + " > " + out.string();
    const int rc = std::system(full.c_str());
    if (rc != 0) ADD_FAILURE() << "failed (" << rc << "): " << full;
    return voxmere::testing::read_file(out);
}

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

struct Clip {
    std::string name;
    std::vector<float> samples;
};

// The clips, made with espeak-ng and sox (repeatable noise) and read back at 16 kHz.
std::vector<Clip> make_clips(const TempDir& dir) {
    const std::string d = dir.path().string() + "/";
    const auto say = [&](const std::string& wav, const std::string& text) {
        sh("espeak-ng -v hu -w " + d + wav + " '" + text + "'");
    };
    say("a.wav", "Szia, hogy vagy? Ma egy kicsit később érkezem az irodába.");
    say("b.wav", "Köszönöm, jól vagyok, vessző, és te mit csinálsz ma délután?");
    say("word.wav", "igen");
    // All at 16 kHz, with espeak-ng's own leading and trailing silence cut off.
    const std::string trim = "silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse";
    for (const char* f : {"a", "b", "word"})
        sh("sox " + d + f + ".wav -r 16000 -b 32 -e float " + d + f + "16.wav " + trim);
    const auto sil = [&](const std::string& wav, double s) {
        sh("sox -n -r 16000 -b 32 -e float -c 1 " + d + wav + " trim 0 " + std::to_string(s));
    };
    sil("sil1.wav", 1.0);
    sil("sil3.wav", 3.0);
    sh("sox " + d + "sil1.wav " + d + "a16.wav " + d + "sil3.wav " + d + "b16.wav " + d +
       "sil1.wav " + d + "clean.wav");
    sh("sox -R " + d + "clean.wav " + d + "pink.wav synth pinknoise vol 0.05");
    sh("sox -R -m " + d + "clean.wav " + d + "pink.wav " + d + "noisy.wav");
    sh("sox -R -n -r 16000 -b 32 -e float -c 1 " + d +
       "noise.wav synth 4 brownnoise vol 0.3 : " + "synth 2 whitenoise vol 0.05");
    sh("sox " + d + "a16.wav " + d + "sil1.wav " + d + "start.wav");
    sh("sox " + d + "sil1.wav " + d + "b16.wav " + d + "end.wav");
    sh("sox " + d + "word16.wav " + d + "word03.wav trim 0 0.3");
    sh("sox " + d + "sil1.wav " + d + "word03.wav " + d + "sil1.wav " + d + "short.wav");

    std::vector<Clip> clips;
    for (const char* name : {"clean", "noisy", "noise", "start", "end", "short"})
        clips.push_back({name, load_audio(dir.path() / (std::string(name) + ".wav")).samples});
    clips.push_back({"silence", std::vector<float>(3 * SAMPLE_RATE + 100, 0.0f)});
    return clips;
}

nlohmann::json reference(const TempDir& dir, const std::vector<Clip>& clips) {
    std::string args;
    for (const Clip& c : clips) {
        const auto f = dir.path() / (c.name + ".f32");
        voxmere::testing::write_file(
            f, std::string_view(reinterpret_cast<const char*>(c.samples.data()),
                                c.samples.size() * sizeof(float)));
        args += " " + f.string();
    }
    std::string python = run(dir, std::string(VOXMERE_PYTHON) + " " + VOXMERE_VENV_HELPER +
                                      " silero-vad " + VOXMERE_VAD_REQUIREMENTS);
    while (!python.empty() && std::isspace(static_cast<unsigned char>(python.back())))
        python.pop_back();
    if (python.empty()) return {};
    return nlohmann::json::parse(
        run(dir, python + " " + VOXMERE_VAD_REFERENCE + " " + VOXMERE_VAD_WEIGHTS + args));
}

std::vector<std::vector<std::size_t>> as_pairs(const std::vector<SpeechSpan>& spans) {
    std::vector<std::vector<std::size_t>> out;
    for (const SpeechSpan& s : spans) out.push_back({s.start, s.end});
    return out;
}

}  // namespace

TEST(SileroVad, MatchesTheUpstreamPackage) {
    if (!voxmere::testing::linux_tools_available())
        GTEST_SKIP() << "the reference (PyPI's silero-vad with PyTorch) and the clips (espeak-ng, "
                        "sox) run on Linux only";
    TempDir dir("vx-silero");
    const std::vector<Clip> clips = make_clips(dir);
    const nlohmann::json ref = reference(dir, clips);
    ASSERT_TRUE(ref.is_object());

    VadOptions min_speech_250;
    min_speech_250.min_speech_ms = 250;
    for (const Clip& clip : clips) {
        SCOPED_TRACE(clip.name);
        const nlohmann::json& r = ref.at(clip.name);
        const auto theirs = r.at("probs").get<std::vector<double>>();
        // Both compiled forms of the hot loops (on a processor without AVX2 they are one).
        double max_diff = 0;
        for (const VadKernels kernels : {VadKernels::best, VadKernels::portable}) {
            const std::vector<float> ours =
                SileroVad::built_in().probabilities(clip.samples, kernels);
            ASSERT_EQ(ours.size(), theirs.size());
            std::size_t worst = 0;
            double diff = 0;
            for (std::size_t i = 0; i < ours.size(); ++i)
                if (std::abs(ours[i] - theirs[i]) > diff) {
                    diff = std::abs(ours[i] - theirs[i]);
                    worst = i;
                }
            EXPECT_LT(diff, 1e-4) << (kernels == VadKernels::best ? "best" : "portable")
                                  << " kernels, window " << worst << ": ours " << ours[worst]
                                  << ", reference " << theirs[worst];
            max_diff = std::max(max_diff, diff);
        }
        const auto ref_spans = r.at("spans").get<std::vector<std::vector<std::size_t>>>();
        EXPECT_EQ(as_pairs(detect_speech(clip.samples)), ref_spans);
        EXPECT_EQ(as_pairs(detect_speech(clip.samples, min_speech_250)),
                  (r.at("spans_min_speech_250").get<std::vector<std::vector<std::size_t>>>()));
        std::cout << clip.name << ": " << theirs.size() << " windows, max |ours - reference| "
                  << max_diff << ", spans " << r.at("spans").dump()
                  << "; the package's ONNX model differs by up to " << r.at("onnx_max_diff")
                  << ", its spans " << r.at("onnx_spans").dump() << "\n";
    }
    // The clips show what they are meant to: speech where there is speech, nothing elsewhere.
    EXPECT_EQ(ref.at("clean").at("spans").size(), 2u);
    EXPECT_EQ(ref.at("noisy").at("spans").size(), 2u);
    EXPECT_EQ(ref.at("short").at("spans").size(), 1u);
    EXPECT_EQ(ref.at("start").at("spans").at(0).at(0), 0u);
    EXPECT_EQ(ref.at("end").at("spans").back().at(1), clips[4].samples.size());
    EXPECT_TRUE(ref.at("silence").at("spans").empty());
    EXPECT_TRUE(ref.at("noise").at("spans").empty());
}

TEST(SileroVad, RejectsMalformedWeights) {
    // A weights file that is cut short, names a tensor wrongly or gives it another shape must
    // fail loudly: a network that ran on garbage would silently drop or pass speech.
    const std::string header =
        R"({"conv1.weight":{"dtype":"F32","shape":[128,129,3],"data_offsets":[0,8]}})";
    std::string file(8, '\0');
    for (int i = 0; i < 8; ++i)
        file[static_cast<std::size_t>(i)] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
    file += header + std::string(8, '\0');
    const auto bytes = [](const std::string& s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                              s.size());
    };
    const std::string cases[] = {std::string("\x10\0\0", 3), std::string(8, '\x7f') + "{}",
                                 std::string("\x02\0\0\0\0\0\0\0{x", 10), file};
    for (const std::string& c : cases) {
        try {
            SileroVad vad(bytes(c));
            ADD_FAILURE() << "accepted a malformed file of " << c.size() << " bytes";
        } catch (const voxmere::Error& e) {
            EXPECT_EQ(e.kind(), voxmere::ErrorKind::vad) << e.what();
        }
    }
}

TEST(SileroVad, GivesOneProbabilityPerWindowAndNoneForNoAudio) {
    const SileroVad& vad = SileroVad::built_in();
    EXPECT_TRUE(vad.probabilities({}).empty());
    EXPECT_EQ(vad.probabilities(std::vector<float>(1, 0.0f)).size(), 1u);
    EXPECT_EQ(vad.probabilities(std::vector<float>(512, 0.0f)).size(), 1u);
    EXPECT_EQ(vad.probabilities(std::vector<float>(513, 0.0f)).size(), 2u);
    for (float p : vad.probabilities(std::vector<float>(SAMPLE_RATE, 0.0f))) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LT(p, 0.1f);
    }
}
