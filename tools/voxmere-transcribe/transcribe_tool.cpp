/*
 * Transcribes WAV files through the dictation core and prints the results as plain text or as one
 * JSON line per file. run checks the arguments first and returns 2 if they are wrong; then it
 * reads the settings, builds one VoxmereCore and passes each file's audio through it. The caller
 * supplies the loader factory, so the way a model is loaded can be exchanged without touching run.
 * In the plain mode an exception ends the run with status 1; in the JSON mode a file's own failure
 * goes into its line and the next file follows.
 */
#include "transcribe_tool.hpp"

#include <cstdio>
#include <ostream>

#include "voxmere/ctranslate2_model.hpp"
#include "voxmere/dictation_formatter.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/model_files.hpp"
#include "voxmere/model_settings.hpp"
#include "voxmere/text.hpp"
#include "voxmere/voxmere_core.hpp"

namespace voxmere::transcribe_tool {

namespace {

constexpr const char* USAGE =
    "usage: voxmere-transcribe FILE.wav [--base-dir DIR] [--threads N] [--beam-size N]"
    " [--model ID|FOLDER] [--no-voice-filter] [--compute-type T]\n"
    "       [--encoder-window full|MARGIN,FLOOR,zero|silence]\n"
    "       voxmere-transcribe --json FILE.wav... [options as above]\n";

constexpr const char* HELP =
    "\n"
    "Transcribes a WAV file with the program's speech model and settings and prints each segment\n"
    "with its times, the transcript and what the formatter makes of it. Nothing is typed.\n"
    "\n"
    "  --base-dir DIR      the base folder whose models/, settings.json and command files are\n"
    "                      used (default: the program's own); it must exist\n"
    "  --threads N         the speech engine's threads, 1 to the number of cores (default: as\n"
    "                      the program, or settings.json's \"threads\")\n"
    "  --beam-size N       the decoder's beam size (default 8)\n"
    "  --model ID|FOLDER   another model for this run: \"small\", a hub repository id\n"
    "                      (owner/name) or an absolute folder (default: settings.json's)\n"
    "  --no-voice-filter   hand the whole audio to the model, without the voice filter\n"
    "  --compute-type T    the engine's arithmetic (default int8; float32, for example)\n"
    "  --json              any number of files, one JSON object per file and line\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status: 0 done, 1 a failure (printed as the program logs it), 2 wrong arguments.\n";

using formatting::json;

std::string json_line(const json& j) {
    // Malformed UTF-8, in a file name for example, becomes U+FFFD. The default handler would
    // throw, and since run calls this outside the catch for a single file, the remaining files
    // would be lost.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string seconds(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", t);
    return buf;
}

// A whole positive number, or nothing.
std::optional<int> positive(const std::string& text) {
    // With six digits at most, the value tops out at 999999 and cannot overflow an int.
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "24": 0 * 10 + 2 = 2, then 2 * 10 + 4 = 24.
        value = value * 10 + (c - '0');
    }
    return value > 0 ? std::optional<int>(value) : std::nullopt;
}

// "full", or encoder positions past the speech, the fewest frames and the padding:
// "64,1000,silence".
std::optional<recognition::EncoderWindow> encoder_window(const std::string& text) {
    // "full" gives a default window, which is not the same as no value: that means the text could
    // not be read.
    if (text == "full") return recognition::EncoderWindow{};
    // Without a comma, first + 1 wraps round to 0 and the second search finds nothing either; the
    // next line turns this away before a substring is taken.
    const auto first = text.find(','), second = text.find(',', first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    const std::string margin = text.substr(0, first);
    const std::optional<int> floor = positive(text.substr(first + 1, second - first - 1));
    const std::string pad = text.substr(second + 1);
    if (!floor || (pad != "zero" && pad != "silence")) return std::nullopt;
    // positive refuses 0, but a margin of 0 is allowed, so exactly "0" is handled apart.
    std::optional<int> positions = margin == "0" ? std::optional<int>(0) : positive(margin);
    if (!positions) return std::nullopt;
    // "64,1000,silence" gives {64, 1000, true}; "0,500,zero" gives {0, 500, false}.
    return recognition::EncoderWindow{*positions, *floor, pad == "silence"};
}

}  // namespace

recognition::ModelLoader program_loader(int threads) {
    // threads is captured by value, because the loader is used after this call has returned.
    return [threads](const recognition::ModelRequest& request) {
        return recognition::load_whisper_model(request, {}, threads);
    };
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::function<std::filesystem::path()>& default_base_dir,
        const LoaderFactory& make_loader) {
    std::vector<std::string> wavs;
    // An empty optional means the option was not given: the loop uses that to refuse a second one,
    // and the code after it to fall back on a default or on the settings.
    std::optional<std::string> base, model, compute_type;
    std::optional<int> threads, beam_size;
    std::optional<recognition::EncoderWindow> window;
    bool json_mode = false, voice_filter = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option with a value matches only if another argument follows and it was not given
        // before; otherwise it falls through to the last branch, which prints the usage. The value
        // is taken as it stands, even if it looks like an option.
        if (args[i] == "--base-dir" && i + 1 < args.size() && !base) {
            base = args[++i];
        } else if (args[i] == "--threads" && i + 1 < args.size() && !threads) {
            // The program's own bound: more threads than cores only slow the engine down.
            threads = positive(args[++i]);
            if (!threads || *threads > model_store::machine_threads()) {
                err << "--threads takes a whole number from 1 to " << model_store::machine_threads()
                    << "\n"
                    << USAGE;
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
        } else if (args[i] == "--compute-type" && i + 1 < args.size() && !compute_type) {
            compute_type = args[++i];
        } else if (args[i] == "--encoder-window" && i + 1 < args.size() && !window) {
            window = encoder_window(args[++i]);
            if (!window) {
                err << "--encoder-window takes full or MARGIN,FLOOR,zero|silence\n" << USAGE;
                return 2;
            }
        } else if (args[i] == "--json") {
            json_mode = true;
        } else if (args[i] == "--no-voice-filter") {
            voice_filter = false;
        } else if (args[i] == "-h" || args[i] == "--help") {
            // Arguments are taken in order, so help needs no file name, but a wrong argument
            // standing before it still ends the run with 2.
            out << USAGE << HELP;
            return 0;
        } else if (!args[i].starts_with("--")) {
            wavs.push_back(args[i]);
        } else {
            err << USAGE;
            return 2;
        }
    }
    // Several files only in the JSON mode, whose lines say which file each one is.
    if (wavs.empty() || (wavs.size() > 1 && !json_mode)) {
        err << USAGE;
        return 2;
    }

    // A mistyped folder would otherwise be created, and its models/ with it, and the model
    // downloaded into it.
    if (base) {
        // With an error code, is_directory returns false instead of throwing when the path cannot
        // be examined, so that case is refused here too.
        std::error_code ec;
        if (!std::filesystem::is_directory(path_from_utf8(*base), ec)) {
            err << "--base-dir: " << *base << " is not a folder\n" << USAGE;
            return 2;
        }
    }

    using namespace recognition;
    using namespace model_store;
    try {
        const std::filesystem::path base_dir = base ? path_from_utf8(*base) : default_base_dir();
        // In the plain mode an unreadable file fails before the model is loaded.
        std::optional<Audio> first;
        if (!json_mode) first = load_audio(path_from_utf8(wavs[0]));
        // The program's settings.json, with --model naming another model for this run.
        const ModelSettings settings = read_model_settings(
            base_dir, {MODEL_NAME, default_engine_threads(machine_threads())}, machine_threads());
        // --model replaces only the name; the thread count still comes from the settings unless
        // --threads was given.
        std::string model_name = settings.model;
        if (model) {
            try {
                // Called only for the Error it may throw, since its result is dropped. The catch
                // puts the option's name in front, so that the message points at the command line
                // and not at settings.json.
                describe_model_source(*model);
            } catch (const Error& e) {
                throw Error(ErrorKind::settings, std::string("--model: ") + e.what());
            }
            model_name = *model;
        }
        // The program's own dictation, typing nothing: the same model, settings and formatter.
        dictation::VoxmereCore core(
            base_dir, model_name, LANGUAGE, compute_type.value_or(COMPUTE_TYPE),
            beam_size.value_or(BEAM_SIZE), voice_filter, INITIAL_PROMPT, {},
            [&err](const std::string& p) { err << p << "\n"; },
            make_loader(threads.value_or(settings.threads)), dictation::CoreOutput{}, window);

        if (!json_mode) {
            // first was filled above under the same condition, so it holds a value here.
            const dictation::Recognised r = core.recognise(*first);
            for (const Segment& s : r.segments)
                out << "[" << seconds(s.start) << " -> " << seconds(s.end) << "]" << s.text << "\n";
            out << "transcript: " << r.transcript << "\n";
            if (r.quiet_speech.spans > 0) {
                char line[160];
                std::snprintf(line, sizeof line,
                              "left out as too quiet: %d span(s), %.2f s, loudest %.1f dBFS "
                              "(floor %.1f dBFS)\n",
                              r.quiet_speech.spans, r.quiet_speech.seconds,
                              r.quiet_speech.loudest_dbfs, r.quiet_speech.floor_dbfs);
                out << line;
            }
            // A formatter failure arrives inside the result, not as an exception. Rethrowing it
            // only now leaves the segments and the transcript printed, and the outer catch then
            // returns 1.
            if (r.format_error) std::rethrow_exception(r.format_error);
            if (r.result.action)
                out << "action: " << *r.result.action << "\n";
            else
                out << "result: " << r.result.text << "\n";
            return 0;
        }

        // One line per file, written at once, so that a caller can read the results as they
        // come; a file that fails gets an error line and the others go on.
        int status = 0;
        for (const std::string& wav : wavs) {
            // Fields are added as they become known, so a failed line shows how far the file got:
            // only "file" and "error" if its audio could not be loaded.
            json line = json::object();
            line["file"] = wav;
            try {
                const Audio audio = load_audio(path_from_utf8(wav));
                const dictation::Recognised r = core.recognise(audio);
                // The cast keeps the fraction: at 16000 samples a second, 24000 samples would give
                // 1.5.
                line["audio_seconds"] = static_cast<double>(audio.samples.size()) / SAMPLE_RATE;
                line["seconds"] = r.model_seconds;
                json parts = json::array();
                for (const Segment& s : r.segments)
                    parts.push_back({{"start", s.start},
                                     {"end", s.end},
                                     {"text", s.text},
                                     {"tokens", s.tokens}});
                line["segments"] = std::move(parts);
                // The key is present only when at least one span was left out, so a reader must
                // not rely on it.
                if (const recognition::QuietSpeech& q = r.quiet_speech; q.spans > 0)
                    line["quiet_speech"] = {{"spans", q.spans},
                                            {"seconds", q.seconds},
                                            {"loudest_dbfs", q.loudest_dbfs},
                                            {"floor_dbfs", q.floor_dbfs},
                                            {"nothing_kept", q.nothing_kept}};
                line["transcript"] = r.transcript;
                // Thrown after the transcript is stored, so such a line has both "transcript" and
                // "error", but no "result" or "action".
                if (r.format_error) std::rethrow_exception(r.format_error);
                line["result"] = r.result.text;
                // Without an action the key is still written, as null, so a reader can tell plain
                // text from an action by its value.
                line["action"] = r.result.action ? json(*r.result.action) : json(nullptr);
                // What the user waits for after letting go: recognition and formatting.
                line["result_seconds"] = r.seconds;
            } catch (const std::exception& e) {
                line["error"] = describe_error(e);
                // Later files that succeed do not reset this: one failure among many still gives
                // exit status 1.
                status = 1;
            }
            out << json_line(line) << std::endl;
        }
        return status;
    } catch (const std::exception& e) {
        // Failures that reach this point concern the whole run, such as settings that cannot be
        // read. In the JSON mode too they go to err as text, not to out as an object.
        err << "HIBA " << describe_error(e) << "\n";
        return 1;
    }
}

}  // namespace voxmere::transcribe_tool
