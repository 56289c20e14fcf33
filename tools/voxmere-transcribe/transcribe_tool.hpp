// The transcription check tool's logic, apart from the process entry point:
//
//   voxmere-transcribe FILE.wav [--base-dir DIR] [--threads N] [--beam-size N] [--model ID|FOLDER]
//                      [--no-voice-filter] [--compute-type T]
//                      [--encoder-window full|MARGIN,FLOOR,zero|silence]
//   voxmere-transcribe --json FILE.wav... [the same options]
//
// Loads the program's speech model (from DIR/models, as the program does), transcribes the file
// with the program's settings and prints each segment with its times, the transcript and what
// the formatter makes of it with the user's files. It types nothing. Any failure (no speech
// engine, no model, an unreadable file, a bad command file) is printed to err as the program
// logs it, with status 1; wrong arguments give status 2.
//
// --json loads the model once for any number of files and prints one JSON object per file as
// soon as it is done: {"file", "audio_seconds", "seconds" (the recognition's wall time),
// "result_seconds" (the recognition and the formatting, from the audio in memory to the text),
// "segments": [{"start", "end", "text", "tokens"}], "transcript", "result", "action"}, or
// {"file", "error"} for a file that failed, after which the others still run (status 1 at the
// end). --no-voice-filter hands the whole audio to the model, as a reference decoder without a
// voice filter does. --compute-type replaces the program's
// int8 (float32, for example) to tell the engine's arithmetic from the decoding loop.
// --encoder-window replaces the model's encoder window for a dictation that fits one window:
// full, or the encoder positions kept past the speech, the fewest frames and what pads the rest
// (zeros or silence's features), for the accuracy benchmark.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "voxmere/speech_types.hpp"

namespace voxmere::transcribe_tool {

// Makes the model loader for a number of CPU threads (--threads, for experiments).
using LoaderFactory = std::function<recognition::ModelLoader(int threads)>;

// The program's loader with the given number of engine threads.
recognition::ModelLoader program_loader(int threads);

// args are the command-line arguments after the program name, as UTF-8. default_base_dir is
// called only when --base-dir is not given; a --base-dir that is not an existing folder is a
// wrong argument. --threads defaults to the engine's thread count and is at most the machine's
// cores; --beam-size defaults to the program's beam size. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::function<std::filesystem::path()>& default_base_dir,
        const LoaderFactory& make_loader);

}  // namespace voxmere::transcribe_tool
