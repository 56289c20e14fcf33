// settings.json: the user's model and thread count, read safely, and every invalid value an
// error that names the setting rather than a silent fallback.
#include "voxmere/model_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os_test_support.hpp"
#include "test_support.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::model_store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using voxmere::testing::TempDir;
using voxmere::testing::write_file;

// The program's model on the engine's default thread count, as the program passes them.
const ModelDefaults DEFAULTS{"small", 4};

// A path as a JSON string: a Windows path's backslashes must be escaped.
std::string json_path(const fs::path& p) {
    std::string out = "\"";
    for (const char c : voxmere::path_to_utf8(p)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

TEST(ModelSettings, AbsentUnreadableOrNonObjectFilesMeanTheDefaults) {
    TempDir base("vx-settings");
    const ModelSettings none = read_model_settings(base.path(), DEFAULTS, 16);
    EXPECT_EQ(none.model, "small");
    EXPECT_TRUE(none.default_model);
    EXPECT_EQ(none.threads, DEFAULTS.threads);
    for (const char* text : {"", "not json", "[1, 2]", "\"small\"", "{\"model\": "}) {
        write_file(base / "settings.json", text);
        const ModelSettings s = read_model_settings(base.path(), DEFAULTS, 16);
        EXPECT_TRUE(s.default_model) << text;
        EXPECT_EQ(s.threads, DEFAULTS.threads) << text;
    }
    // A FIFO in the file's place (where the system has them) must not block the start, a
    // folder must not be read.
    fs::remove(base / "settings.json");
    if (voxmere::testing::make_fifo(base / "settings.json"))
        EXPECT_TRUE(read_model_settings(base.path(), DEFAULTS, 16).default_model);
    fs::remove(base / "settings.json");
    fs::create_directory(base / "settings.json");
    EXPECT_TRUE(read_model_settings(base.path(), DEFAULTS, 16).default_model);
    // The default thread count never exceeds the machine's cores.
    fs::remove(base / "settings.json");
    EXPECT_EQ(read_model_settings(base.path(), DEFAULTS, 2).threads, std::min(2, DEFAULTS.threads));
}

// Catches a chosen model silently falling back to "small" when the file cannot be read as
// JSON: the defaults stand, and the problem names the file, the line and what is wrong.
TEST(ModelSettings, AnUnusableFileIsNamedWithItsLine) {
    TempDir base("vx-settings");
    const std::string file = voxmere::path_to_utf8(base / "settings.json");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\n  \"model\": \"openai/whisper-base\",\n}", ": not valid JSON: line 3, column 1:"},
        {"// my model\n{\"model\": \"openai/whisper-base\"}",
         ": not valid JSON: line 1, column 1:"},
        {std::string("\xFF\xFE{\0}\0", 6), ": saved as UTF-16LE, not UTF-8"},
    };
    for (const auto& [text, says] : cases) {
        write_file(base / "settings.json", text);
        const ModelSettings s = read_model_settings(base.path(), DEFAULTS, 16);
        EXPECT_TRUE(s.default_model);
        EXPECT_THAT(s.problem, ::testing::StartsWith(file + says));
    }
    for (const char* fine : {"", " \n", "[1]", "{\"threads\": 2}"}) {
        write_file(base / "settings.json", fine);
        EXPECT_EQ(read_model_settings(base.path(), DEFAULTS, 16).problem, "") << fine;
    }
}

TEST(ModelSettings, ValidValuesAreTakenAndOtherMembersIgnored) {
    TempDir base("vx-settings");
    write_file(base / "settings.json",
               "\xEF\xBB\xBF{\"model\": \"SubZtep/whisper-small-hu-ct2\", \"threads\": 3, "
               "\"theme\": \"dark\"}");
    ModelSettings s = read_model_settings(base.path(), DEFAULTS, 16);
    EXPECT_EQ(s.model, "SubZtep/whisper-small-hu-ct2");
    EXPECT_FALSE(s.default_model);
    EXPECT_EQ(s.threads, 3);

    write_file(base / "settings.json",
               "{\"model\": " + json_path(base.path()) + ", \"threads\": 16}");
    s = read_model_settings(base.path(), DEFAULTS, 16);
    EXPECT_EQ(s.model, voxmere::path_to_utf8(base.path()));
    EXPECT_EQ(s.threads, 16);

    write_file(base / "settings.json", "{\"model\": \"small\"}");
    EXPECT_TRUE(read_model_settings(base.path(), DEFAULTS, 16).default_model);
}

TEST(ModelSettings, InvalidValuesAreErrorsNamingTheSetting) {
    TempDir base("vx-settings");
    const std::string absent_folder = json_path(base / "no such folder");
    const struct {
        std::string json;
        std::string setting;
    } cases[] = {
        {R"({"model": "../models"})", "\"model\""},
        {R"({"model": "owner/../x"})", "\"model\""},
        {R"({"model": "a/b/c/d"})", "\"model\""},
        {R"({"model": ""})", "\"model\""},
        {R"({"model": "whisper-small-hu"})", "\"model\" is \"whisper-small-hu\""},
        {R"({"model": "models"})", "\"model\" is \"models\""},
        {R"({"model": 5})", "\"model\""},
        {"{\"model\": " + absent_folder + "}", "\"model\""},
        {R"({"threads": 0})", "\"threads\""},
        {R"({"threads": "four"})", "\"threads\""},
        {R"({"threads": 2.5})", "\"threads\""},
        {R"({"threads": 17})", "\"threads\""},
        {R"({"threads": -1})", "\"threads\""},
    };
    for (const auto& c : cases) {
        write_file(base / "settings.json", c.json);
        try {
            read_model_settings(base.path(), DEFAULTS, 16);
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), voxmere::ErrorKind::settings) << c.json;
            EXPECT_THAT(e.what(), HasSubstr("settings.json: " + c.setting)) << c.json;
        }
    }
}

}  // namespace
}  // namespace voxmere::model_store
