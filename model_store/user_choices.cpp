#include "voxmere/user_choices.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "voxmere/errors.hpp"
#include "voxmere/model_settings.hpp"
#include "voxmere/settings_file.hpp"

namespace voxmere::model_store {
namespace fs = std::filesystem;
namespace {

std::optional<nlohmann::json> read_document(const fs::path& base_dir) {
    const std::optional<std::string> text = read_settings_file(base_dir / SETTINGS_FILE);
    if (!text) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

}  // namespace

void invalid_setting(const std::string& setting, const std::string& why) {
    throw Error(ErrorKind::settings, std::string(SETTINGS_FILE) + ": \"" + setting + "\" " + why);
}

UserChoices read_user_choices(const fs::path& base_dir) {
    UserChoices choices;
    const std::optional<nlohmann::json> doc = read_document(base_dir);
    if (!doc) return choices;
    if (const auto h = doc->find("hotkey"); h != doc->end()) {
        const std::string form =
            "must be a list of key names such as [\"RightCtrl\", \"RightShift\"]";
        if (!h->is_array()) invalid_setting("hotkey", form + ", not " + h->dump());
        std::vector<std::string> names;
        for (const nlohmann::json& k : *h) {
            if (!k.is_string()) invalid_setting("hotkey", form + ", not " + h->dump());
            names.push_back(k.get<std::string>());
        }
        choices.hotkey = std::move(names);
    }
    if (const auto m = doc->find("hotkey_mode"); m != doc->end()) {
        if (!m->is_string())
            invalid_setting("hotkey_mode", "must be \"hold\" or \"toggle\", not " + m->dump());
        choices.hotkey_mode = m->get<std::string>();
    }
    return choices;
}

}  // namespace voxmere::model_store
