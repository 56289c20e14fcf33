/*
 * Reads the user's hotkey and microphone choices from the settings file and writes a new
 * microphone back into it. Reading is lenient about the file as a whole, where a missing or
 * unparsable document gives an empty set of choices, but throws on a present key of the wrong
 * type. Saving is strict: it refuses to replace a file it cannot parse, keeps the other keys, and
 * swaps in the new text through a temporary file and a rename.
 */
#include "voxmere/user_choices.hpp"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "voxmere/errors.hpp"
#include "voxmere/model_settings.hpp"
#include "voxmere/settings_file.hpp"
#include "voxmere/text.hpp"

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
    if (const auto m = doc->find("microphone"); m != doc->end()) {
        if (!m->is_string())
            invalid_setting("microphone",
                            "must be the name of an input device as a text, not " + m->dump());
        // An empty name is treated like an absent key, so microphone keeps its initial value.
        if (!m->get<std::string>().empty()) choices.microphone = m->get<std::string>();
    }
    return choices;
}

void save_microphone(const fs::path& base_dir, const std::string& device) {
    // Threads of this process take turns, because they share one temporary file name and each save
    // reads, changes and rewrites the whole file.
    static std::mutex one_at_a_time;
    std::lock_guard guard(one_at_a_time);
    const fs::path file = base_dir / SETTINGS_FILE;
    const std::string name = path_to_utf8(file);
    auto refuse = [&](const std::string& why) {
        throw Error(ErrorKind::settings, name + ": " + why + "; the microphone is not saved");
    };
    // ordered_json keeps the keys in the order the user wrote them; plain json would sort them.
    // The object stays empty when the file is missing or blank.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    std::error_code ec;
    if (fs::exists(file, ec)) {
        const std::optional<std::string> text = read_settings_file(file);
        if (!text) refuse("cannot be read");
        if (const std::string_view bom = foreign_byte_order_mark(*text); !bom.empty())
            refuse("saved as " + std::string(bom) + ", not UTF-8");
        if (text->find_first_not_of(" \t\r\n") != std::string::npos) {
            try {
                doc = nlohmann::ordered_json::parse(*text);
            } catch (const nlohmann::json::exception& e) {
                refuse("not valid JSON: " + json_parse_error_text(e.what()));
            }
            if (!doc.is_object()) refuse("not a JSON object");
        }
    } else if (ec) {
        // exists also answers false when the lookup itself failed, and only then is ec set. Going
        // on would overwrite a file that may be there.
        throw OsError(ec, "cannot look for " + name);
    }
    doc["microphone"] = device;
    const std::string out = doc.dump(2) + "\n";
    // Kept in the same folder as the settings file so that the rename stays on one volume.
    const fs::path tmp = base_dir / (std::string(SETTINGS_FILE) + ".tmp");
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) throw_last_os_error("cannot create " + path_to_utf8(tmp));
        f.write(out.data(), static_cast<std::streamsize>(out.size()));
        f.close();
        if (!f) {
            // Taken before the removal, whose own system calls could replace the code.
            const int code = last_os_error();
            fs::remove(tmp, ec);
            throw OsError(code, "cannot write " + path_to_utf8(tmp));
        }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        // A separate code, so that cleaning up does not erase the rename error thrown below.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw OsError(ec, "cannot move " + path_to_utf8(tmp) + " to " + name);
    }
}

}  // namespace voxmere::model_store
