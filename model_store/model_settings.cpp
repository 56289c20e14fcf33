/*
 * Reads the model and the thread count from the settings file in a base folder, starting from the
 * caller's defaults and replacing only what the file names. A file in a foreign encoding or with
 * broken JSON does not throw: the defaults come back with the reason in the problem field. A key
 * of the wrong kind or out of range throws a settings error instead, so a caller has to handle
 * both ways of failing.
 */
#include "voxmere/model_settings.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "voxmere/errors.hpp"
#include "voxmere/model_files.hpp"
#include "voxmere/settings_file.hpp"
#include "voxmere/text.hpp"

namespace voxmere::model_store {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void invalid(const std::string& setting, const std::string& why) {
    throw Error(ErrorKind::settings, std::string(SETTINGS_FILE) + ": \"" + setting + "\" " + why);
}

}  // namespace

int machine_threads() {
    // hardware_concurrency may return 0 when the count is unknown; one thread is the fallback, so
    // the result is at least 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

ModelSettings read_model_settings(const fs::path& base_dir, const ModelDefaults& defaults,
                                  int max_threads) {
    ModelSettings settings{defaults.model, defaults.threads, true};
    // Only the default is lowered here; a value from the file that exceeds the limit is refused
    // further down. A max_threads of 0 or less means no limit.
    if (max_threads > 0 && settings.threads > max_threads) settings.threads = max_threads;
    const std::optional<std::string> text = read_settings_file(base_dir / SETTINGS_FILE);
    if (!text) return settings;
    const std::string file = path_to_utf8(base_dir / SETTINGS_FILE);
    if (const std::string_view bom = foreign_byte_order_mark(*text); !bom.empty()) {
        settings.problem =
            file + ": saved as " + std::string(bom) + ", not UTF-8; save it as UTF-8";
        return settings;
    }
    // An empty file is what a user starts from; it means the defaults without a word.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return settings;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        settings.problem = file + ": not valid JSON: " + json_parse_error_text(e.what());
        return settings;
    }
    if (!doc.is_object()) return settings;

    if (const auto m = doc.find("model"); m != doc.end()) {
        if (!m->is_string()) invalid("model", "must be a text, not " + m->dump());
        const std::string model = m->get<std::string>();
        ModelSource source;
        try {
            source = describe_model_source(model);
        } catch (const Error& e) {
            invalid("model", e.what());
        }
        // A bare word other than the program's own model is most likely a folder meant relative
        // to somewhere; taken as a name it would fetch a hub repository nobody chose.
        if (source.kind == ModelSource::Kind::named && model != defaults.model)
            invalid("model", "is \"" + model + "\": neither \"" + defaults.model +
                                 "\", a hub repository id (owner/name) nor an absolute folder "
                                 "path");
        settings.model = model;
        settings.default_model = model == defaults.model;
    }
    if (const auto t = doc.find("threads"); t != doc.end()) {
        const std::string limit = max_threads > 0 ? std::to_string(max_threads) : "the core count";
        const std::string range = "must be a whole number from 1 to " + limit;
        if (!t->is_number_integer()) invalid("threads", range + ", not " + t->dump());
        // Read as long long so that the range is tested before narrowing to int. With max_threads
        // 8, a value of 8 passes, 0 and 9 are refused, and 4.0 has already failed as a
        // floating-point number.
        const auto n = t->get<long long>();
        if (n < 1 || (max_threads > 0 && n > max_threads))
            invalid("threads", range + ", not " + t->dump());
        settings.threads = static_cast<int>(n);
    }
    return settings;
}

}  // namespace voxmere::model_store
