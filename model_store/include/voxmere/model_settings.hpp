// settings.json in the base folder: which speech model runs and on how many threads.
//
//   {"model": "small", "threads": 4}
//
// "model" is "small" (the default: models/small/ or the Systran hub cache; no other bare name is
// taken, for a relative folder must not become a download), a hub repository id
// "owner/name" or "owner/name/folder" of a CTranslate2 conversion or a Transformers checkpoint
// (downloaded into models/<owner>--<name>/ with the same checks as the default, and converted
// when it is a checkpoint), or an absolute path of a folder that holds a converted model (used
// in place, never written to) or a checkpoint (converted into models/). "threads" is the engine's
// thread count, 1 to the number of cores. Other members are ignored. A file that is absent,
// unreadable, not valid JSON or not an object means the defaults (an unusable one is named in
// ModelSettings::problem, for the user to be told); a value that is present but invalid is an
// error, never a silent fallback. Read once, when the back end starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace voxmere::model_store {

inline constexpr const char* SETTINGS_FILE = "settings.json";
// What runs when settings.json says nothing: the program's own model name and the speech
// engine's thread count, both the caller's to know.
struct ModelDefaults {
    std::string model;
    int threads = 1;
};

struct ModelSettings {
    std::string model;  // as written; see model_files.hpp for the three forms
    int threads = 0;
    bool default_model = true;  // "model" absent, or the default model's name
    // Set when the file is present but unusable (saved as UTF-16, not valid JSON): the file,
    // the line and what is wrong, on one line. The defaults stand then.
    std::string problem;
};

// Reads <base_dir>/settings.json. Throws Error(ErrorKind::settings) naming the file and the setting
// when a value is invalid. max_threads is the machine's core count (0: not known, no limit); the
// default thread count is lowered to it.
ModelSettings read_model_settings(const std::filesystem::path& base_dir,
                                  const ModelDefaults& defaults, int max_threads);

// The machine's core count, at least 1.
int machine_threads();

}  // namespace voxmere::model_store
