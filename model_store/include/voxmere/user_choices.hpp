// The user's own choices in settings.json, beside the model settings (model_settings.hpp):
//
//   {"hotkey": ["RightCtrl", "RightShift"], "hotkey_mode": "hold", "microphone": "<device id>"}
//
// Each is absent unless the file gives it. Only the JSON types are checked here; what the names
// mean is the hotkey module's to say, and an error of theirs is reported
// through invalid_setting so that every settings error reads alike. A file that is absent,
// unreadable, not valid JSON or not an object gives nothing. Read when the back end starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace voxmere::model_store {

struct UserChoices {
    std::optional<std::vector<std::string>> hotkey;  // the key names, as written
    std::optional<std::string> hotkey_mode;
    // The input device's id (audio/input_devices.hpp); an empty text counts as absent.
    std::optional<std::string> microphone;
};

// Throws Error(ErrorKind::settings) naming the setting when a value has the wrong JSON type.
UserChoices read_user_choices(const std::filesystem::path& base_dir);

// Saves the microphone's id as "microphone" in <base_dir>/settings.json, keeping the file's other
// members and their order: written to settings.json.tmp beside it and renamed over it, so that
// a reader sees the old file or the new one, never a part. A file that is absent (or empty) is
// made. Throws Error(ErrorKind::settings) and leaves the file as it is when it is present but not a
// readable UTF-8 JSON object (it is the user's to mend, never to be overwritten), OsError when it
// cannot be written. Calls are made one at a time.
void save_microphone(const std::filesystem::path& base_dir, const std::string& device);

// Throws Error(ErrorKind::settings): settings.json: "<setting>" <why>.
[[noreturn]] void invalid_setting(const std::string& setting, const std::string& why);

}  // namespace voxmere::model_store
