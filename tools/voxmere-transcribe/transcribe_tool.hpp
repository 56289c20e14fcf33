// The transcription check tool's logic, apart from the process entry point:
//
//   voxmere-transcribe FILE.wav [--base-dir DIR]
//
// Loads the program's speech model (from DIR/models, as the program does), transcribes the file
// with the program's settings and prints each segment with its times, the transcript and what
// the formatter makes of it with the user's files. It types nothing. Any failure (no speech
// engine, no model, an unreadable file, a bad command file) is printed to err as the program
// logs it, with status 1; wrong arguments give status 2.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "voxmere/voxmere_core.hpp"

namespace voxmere::transcribe_tool {

// args are the command-line arguments after the program name, as UTF-8. default_base_dir is
// called only when --base-dir is not given. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::function<std::filesystem::path()>& default_base_dir,
        const recognition::ModelLoader& loader);

}  // namespace voxmere::transcribe_tool
