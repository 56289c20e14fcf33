#include "transcribe_tool.hpp"

#include <cstdio>
#include <ostream>

#include "voxmere/ctranslate2_model.hpp"
#include "voxmere/dictation_formatter.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/model_files.hpp"
#include "voxmere/model_settings.hpp"
#include "voxmere/text.hpp"

namespace voxmere::transcribe_tool {

namespace {

constexpr const char* USAGE =
    "usage: voxmere-transcribe FILE.wav [--base-dir DIR] [--threads N] [--beam-size N]"
    " [--model ID|FOLDER]\n";

std::string seconds(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", t);
    return buf;
}

// A whole positive number, or nothing.
std::optional<int> positive(const std::string& text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value > 0 ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

recognition::ModelLoader program_loader(int threads) {
    return [threads](const recognition::ModelRequest& request) {
        return recognition::load_whisper_model(request, {}, threads);
    };
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::function<std::filesystem::path()>& default_base_dir,
        const LoaderFactory& make_loader) {
    std::optional<std::string> wav, base, model;
    std::optional<int> threads, beam_size;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--base-dir" && i + 1 < args.size() && !base) {
            base = args[++i];
        } else if (args[i] == "--threads" && i + 1 < args.size() && !threads) {
            threads = positive(args[++i]);
            if (!threads) {
                err << "--threads takes a whole number above 0\n" << USAGE;
                return 2;
            }
        } else if (args[i] == "--beam-size" && i + 1 < args.size() && !beam_size) {
            beam_size = positive(args[++i]);
            if (!beam_size) {
                err << "--beam-size takes a whole number above 0\n" << USAGE;
                return 2;
            }
        } else if (args[i] == "--model" && i + 1 < args.size() && !model) {
            model = args[++i];
        } else if (args[i] == "-h" || args[i] == "--help") {
            out << USAGE;
            return 0;
        } else if (!args[i].starts_with("--") && !wav) {
            wav = args[i];
        } else {
            err << USAGE;
            return 2;
        }
    }
    if (!wav) {
        err << USAGE;
        return 2;
    }

    using namespace recognition;
    using namespace model_store;
    try {
        const std::filesystem::path base_dir = base ? path_from_utf8(*base) : default_base_dir();
        const Audio audio = load_audio(path_from_utf8(*wav));
        // The program's settings.json, with --model naming another model for this run.
        const ModelSettings settings = read_model_settings(
            base_dir, {MODEL_NAME, default_engine_threads(machine_threads())}, machine_threads());
        std::string model_name = settings.model;
        if (model) {
            try {
                describe_model_source(*model);
            } catch (const Error& e) {
                throw Error("SettingsError", std::string("--model: ") + e.what());
            }
            model_name = *model;
        }
        std::filesystem::create_directories(base_dir / "models");
        const ModelLoader loader = make_loader(threads.value_or(settings.threads));
        const auto engine =
            loader(ModelRequest{model_name, "cpu", COMPUTE_TYPE, base_dir / "models",
                                [&err](const std::string& p) { err << p << "\n"; }});
        const TranscribeOptions options{LANGUAGE, true, beam_size.value_or(BEAM_SIZE), 0.0,
                                        INITIAL_PROMPT};
        std::string joined;
        for (const Segment& s : engine->transcribe(audio, options)) {
            out << "[" << seconds(s.start) << " -> " << seconds(s.end) << "]" << s.text << "\n";
            joined += s.text;
        }
        const std::string transcript = trim_utf8(joined);
        out << "transcript: " << transcript << "\n";
        const formatting::FormatResult result = formatting::postprocess(transcript, base_dir);
        if (result.action)
            out << "action: " << *result.action << "\n";
        else
            out << "result: " << result.text << "\n";
        return 0;
    } catch (const std::exception& e) {
        err << "HIBA " << describe_error(e) << "\n";
        return 1;
    }
}

}  // namespace voxmere::transcribe_tool
