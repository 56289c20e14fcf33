// The user's own choices in settings.json, beside the model settings (model_settings.hpp):
//
//   {"hotkey": ["RightCtrl", "RightShift"], "hotkey_mode": "hold"}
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
};

// Throws Error(ErrorKind::settings) naming the setting when a value has the wrong JSON type.
UserChoices read_user_choices(const std::filesystem::path& base_dir);

// Throws Error(ErrorKind::settings): settings.json: "<setting>" <why>.
[[noreturn]] void invalid_setting(const std::string& setting, const std::string& why);

}  // namespace voxmere::model_store
