// Building the command, action and replacement tables from the built-in rows and the two files.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formatting_internal.hpp"
#include "os_test_support.hpp"
#include "test_support.hpp"
#include "voxmere/dictation_formatter.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/settings_file.hpp"
#include "voxmere/text.hpp"

namespace fmt = voxmere::formatting;
using voxmere::testing::TempDir;
using voxmere::testing::write_file;

namespace {

std::vector<std::string> keys(const fmt::StringTable& t) {
    std::vector<std::string> out;
    for (const auto& [k, v] : t) out.push_back(k);
    return out;
}

std::string value_of(const fmt::StringTable& t, const std::string& key) {
    for (const auto& [k, v] : t)
        if (k == key) return v;
    return "<absent>";
}

const std::vector<std::string> BUILT_IN_PHRASES = {
    "vessző",       "pont",        "kérdőjel",     "felkiáltójel", "kettőspont",
    "pontosvessző", "idézőjel",    "zárójel nyit", "zárójel zár",  "kötőjel",
    "új sor",       "új bekezdés", "tabulátor"};

class ConfigTest : public ::testing::Test {
  protected:
    TempDir dir{"vx-fmt"};
    void commands_file(std::string_view content) {
        write_file(dir / "command_words_hu.json", content);
    }
    void replacements_file(std::string_view content) {
        write_file(dir / "replacements.json", content);
    }
    fmt::Configs load() { return fmt::load_configs(dir.path()); }
};

}  // namespace

// Guards the row order that decides ties between phrases of equal length.
TEST_F(ConfigTest, WithoutFilesTheBuiltInTablesApplyAloneInTheirOrder) {
    const auto c = load();
    EXPECT_EQ(keys(c.commands), BUILT_IN_PHRASES);
    EXPECT_EQ(keys(c.actions),
              (std::vector<std::string>{"visszavonás", "undo", "töröld", "vissza"}));
    EXPECT_EQ(value_of(c.commands, "új bekezdés"), "\n\n");
    EXPECT_EQ(value_of(c.actions, "vissza"), "BACKSPACE");
    EXPECT_TRUE(c.replacements.empty());
}

// Guards the merge: folded user phrases override built-in rows in place, new ones append in
// first-appearance order, and a recurring phrase keeps its first place with its last value.
TEST_F(ConfigTest, UserEntriesAreFoldedMergedInPlaceAndAppended) {
    commands_file(R"({
        "commands": {"Pont": "PONT", "Kukac": "first", "százalék": "%", "kukac": "@",
                     "ÁRVÍZ": "x", "Pont": "."},
        "actions": {"Vissza": "undo", "MÉGSE": "UNDO"},
        "other": [1, 2]
    })");
    const auto c = load();
    std::vector<std::string> expected = BUILT_IN_PHRASES;
    expected.insert(expected.end(), {"kukac", "százalék", "árvíz"});
    EXPECT_EQ(keys(c.commands), expected);
    EXPECT_EQ(value_of(c.commands, "pont"), ".");
    EXPECT_EQ(value_of(c.commands, "kukac"), "@");
    EXPECT_EQ(keys(c.actions),
              (std::vector<std::string>{"visszavonás", "undo", "töröld", "vissza", "mégse"}));
    EXPECT_EQ(value_of(c.actions, "vissza"), "undo");
}

// Guards the text of non-string values, for commands, actions and replacements alike.
TEST_F(ConfigTest, NonStringValuesBecomeCompactJsonText) {
    commands_file(R"({"commands": {"a": 1, "b": true, "c": null, "d": [1, 2], "e": {"x": "é"},
                                   "f": 2.5},
                      "actions": {"g": false}})");
    replacements_file(R"({"r": [ 1 , "s" ]})");
    const auto c = load();
    EXPECT_EQ(value_of(c.commands, "a"), "1");
    EXPECT_EQ(value_of(c.commands, "b"), "true");
    EXPECT_EQ(value_of(c.commands, "c"), "null");
    EXPECT_EQ(value_of(c.commands, "d"), "[1,2]");
    EXPECT_EQ(value_of(c.commands, "e"), R"({"x":"é"})");
    EXPECT_EQ(value_of(c.commands, "f"), "2.5");
    EXPECT_EQ(value_of(c.actions, "g"), "false");
    ASSERT_EQ(c.replacements.size(), 1u);
    EXPECT_EQ(fmt::_value_text(c.replacements[0].second), R"([1,"s"])");
}

// Guards every way a command file is ignored without a message.
TEST_F(ConfigTest, UnusableCommandFilesLeaveTheBuiltInTables) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"array", R"([{"commands": {"x": "y"}}])"},
        {"invalid UTF-8", "{\"commands\": {\"x\xC3\": \"y\"}}"},
        {"invalid JSON", R"({"commands": {"x": "y"})"},
        {"trailing garbage", R"({"commands": {"x": "y"}} x)"},
        {"empty file", ""},
        {"string", R"("commands")"},
        {"null", "null"},
        {"empty commands", R"({"commands": {}})"},
    };
    for (const auto& [what, content] : cases) {
        SCOPED_TRACE(what);
        commands_file(content);
        const auto c = load();
        EXPECT_EQ(keys(c.commands), BUILT_IN_PHRASES);
        EXPECT_EQ(c.actions.size(), 4u);
    }
}

// Catches a present but unusable file meaning the defaults without a word: what Notepad's
// "Unicode" writes, a trailing comma, a comment. Absent and blank files stay silent.
TEST_F(ConfigTest, APresentButUnusableFileIsNamedWithWhatIsWrong) {
    struct Case {
        const char* what;
        std::string content;
        const char* says;  // empty: no problem
    };
    const std::vector<Case> cases = {
        {"UTF-16LE", std::string("\xFF\xFE{\0}\0", 6), "saved as UTF-16LE, not UTF-8"},
        {"UTF-16BE", std::string("\xFE\xFF\0{\0}", 6), "saved as UTF-16BE"},
        {"trailing comma", "{\"commands\": {\"x\": \"y\",\n}}",
         "not valid JSON: line 2, column 1: syntax error"},
        {"comment", "// mine\n{}", "not valid JSON: line 1, column 1"},
        {"invalid UTF-8", "{\"x\xC3\": 1}", "not valid UTF-8"},
        {"blank", " \r\n", ""},
        {"valid", "{}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        commands_file(c.content);
        replacements_file(c.content);
        const fmt::Configs configs = load();
        EXPECT_EQ(keys(configs.commands), BUILT_IN_PHRASES);
        if (*c.says == '\0') {
            EXPECT_TRUE(configs.problems.empty());
            continue;
        }
        ASSERT_EQ(configs.problems.size(), 2u);
        EXPECT_EQ(
            configs.problems[0].rfind(voxmere::path_to_utf8(dir / "command_words_hu.json"), 0), 0u)
            << configs.problems[0];
        EXPECT_NE(configs.problems[0].find(c.says), std::string::npos) << configs.problems[0];
        EXPECT_NE(configs.problems[1].find("replacements.json: "), std::string::npos);
    }
    std::vector<std::string> problems{"stale"};
    EXPECT_EQ(fmt::postprocess("szia", dir.path(), &problems).text, "szia");
    EXPECT_TRUE(problems.empty());
}

TEST_F(ConfigTest, AFolderOrAnUnreadableFileCountsAsAnEmptyObject) {
    std::filesystem::create_directories(dir / "command_words_hu.json");
    replacements_file(R"({"kft": "Kft."})");
    auto c = load();
    EXPECT_EQ(keys(c.commands), BUILT_IN_PHRASES);
    EXPECT_EQ(c.replacements.size(), 1u);

    std::filesystem::remove(dir / "command_words_hu.json");
    commands_file(R"({"commands": {"x": "y"}})");
    const voxmere::testing::UnreadableFile unreadable(dir / "replacements.json");
    if (!unreadable.active()) GTEST_SKIP() << "running with rights that read any file";
    c = load();
    EXPECT_EQ(c.commands.size(), 14u);
    EXPECT_TRUE(c.replacements.empty());
}

// Guards the one failure of the load: it must name the file and the member.
TEST_F(ConfigTest, ACommandsOrActionsMemberThatIsNoObjectFailsNamingFileAndMember) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"commands": ["pont"]})", "commands"}, {R"({"commands": null})", "commands"},
        {R"({"commands": "x"})", "commands"},      {R"({"commands": {}, "actions": 3})", "actions"},
        {R"({"actions": true})", "actions"},
    };
    for (const auto& [content, member] : cases) {
        SCOPED_TRACE(content);
        commands_file(content);
        try {
            load();
            ADD_FAILURE() << "no error";
        } catch (const voxmere::Error& e) {
            EXPECT_EQ(e.kind(), voxmere::ErrorKind::config);
            const std::string msg = e.what();
            EXPECT_NE(msg.find(voxmere::path_to_utf8(dir / "command_words_hu.json")),
                      std::string::npos)
                << msg;
            EXPECT_NE(msg.find("\"" + member + "\""), std::string::npos) << msg;
        }
    }
}

// Guards the file that Windows Notepad writes by default: its byte-order mark must not make the
// user's commands vanish.
TEST_F(ConfigTest, AByteOrderMarkIsSkippedAndTheFileUsed) {
    commands_file("\xEF\xBB\xBF{\"commands\": {\"x\": \"y\"}}");
    replacements_file("\xEF\xBB\xBF{\"kft\": \"Kft.\"}");
    const auto c = load();
    EXPECT_EQ(value_of(c.commands, "x"), "y");
    ASSERT_EQ(c.replacements.size(), 1u);
    EXPECT_EQ(c.replacements[0].first, "kft");
    // Only at the start: elsewhere it is no white space and the JSON is invalid.
    commands_file("{\xEF\xBB\xBF\"commands\": {\"x\": \"y\"}}");
    EXPECT_EQ(load().commands.size(), 13u);
}

// Guards against a FIFO that blocks every dictation and a link to an endless device that is read
// until memory runs out: only regular files up to the bound are read.
TEST_F(ConfigTest, OnlyRegularFilesWithinTheBoundAreRead) {
    const auto file = dir / "command_words_hu.json";
    // FIFOs, endless devices and links where the system has them (Windows has none of the first
    // two in its file system).
    if (voxmere::testing::make_fifo(file)) {
        EXPECT_EQ(fmt::_load_json(file), fmt::json::object());  // would block without the test
        std::filesystem::remove(file);
    }
    if (const auto device = voxmere::testing::endless_device();
        device && voxmere::testing::make_symlink(*device, file)) {
        EXPECT_EQ(fmt::_load_json(file), fmt::json::object());
        std::filesystem::remove(file);
    }

    // A regular file through a link is still read.
    write_file(dir / "real.json", R"({"commands": {"x": "y"}})");
    if (voxmere::testing::make_symlink(dir / "real.json", file)) {
        EXPECT_EQ(value_of(load().commands, "x"), "y");
        std::filesystem::remove(file);
    }

    // Exactly at the bound the file is used; one byte more and it counts as unreadable.
    std::string big = R"({"commands": {"x": "y"}})";
    big.append(voxmere::MAX_SETTINGS_FILE_BYTES - big.size(), ' ');
    commands_file(big);
    EXPECT_EQ(value_of(load().commands, "x"), "y");
    commands_file(big + " ");
    EXPECT_EQ(load().commands.size(), 13u);
}

// Guards that replacement keys keep their case and file order, duplicates counting once.
TEST_F(ConfigTest, ReplacementKeysKeepCaseAndFileOrder) {
    replacements_file(R"({"KFT": "a", "kft": "b", "x": 1, "KFT": "c"})");
    const auto c = load();
    ASSERT_EQ(c.replacements.size(), 3u);
    EXPECT_EQ(c.replacements[0].first, "KFT");
    EXPECT_EQ(c.replacements[0].second, "c");
    EXPECT_EQ(c.replacements[1].first, "kft");
    EXPECT_EQ(c.replacements[2].first, "x");
}

// Guards that the two files are independent of each other.
TEST_F(ConfigTest, EachFileIsUsedWhenTheOtherIsUnusable) {
    commands_file(R"({"commands": {"x": "y"}})");
    replacements_file(R"(["kft"])");
    auto c = load();
    EXPECT_EQ(c.commands.size(), 14u);
    EXPECT_TRUE(c.replacements.empty());

    commands_file("{oops");
    replacements_file(R"({"kft": "Kft."})");
    c = load();
    EXPECT_EQ(c.commands.size(), 13u);
    EXPECT_EQ(c.replacements.size(), 1u);
}

// Guards the reader itself: any top-level kind comes back, nested duplicates count once.
TEST_F(ConfigTest, LoadJsonKeepsAnyValueAndNestedMemberOrder) {
    commands_file(R"([3, {"b": 1, "a": 2, "b": 3}])");
    const auto v = fmt::_load_json(dir / "command_words_hu.json");
    EXPECT_EQ(v.dump(), R"([3,{"b":3,"a":2}])");
    EXPECT_EQ(fmt::_load_json(dir / "absent.json"), fmt::json::object());
    commands_file(std::string(600, '[') + std::string(600, ']'));
    EXPECT_EQ(fmt::_load_json(dir / "command_words_hu.json"), fmt::json::object());
}

// Guards the shortcut that spares ICU for Latin, Greek and Cyrillic text: it must agree with
// ICU's full mapping for every character it covers, and for the context-dependent final sigma.
TEST(LowerCase, FullMappingAgreesWithIcuThroughTheCommonScripts) {
    for (char32_t c = 1; c < 0x600; ++c) {
        const std::string s = voxmere::utf32_to_utf8(std::u32string{U'A', c, U'Á'});
        std::string expected;
        icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(expected);
        ASSERT_EQ(fmt::_lower_full(s), expected) << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_EQ(fmt::_lower_full("ΟΔΟΣ ÁRVÍZ"), "οδος árvíz");
    EXPECT_EQ(fmt::_lower_full("İ"), "i\u0307");
}

// Guards the indexed paths that large files take (long objects, long tables): the same first
// place and last value as for small ones.
TEST_F(ConfigTest, LargeFilesKeepFirstPlaceAndLastValue) {
    std::string commands = R"({"commands": {"PONT": "dot")";
    for (int i = 0; i < 100; ++i) commands += ", \"p" + std::to_string(i) + "\": \"a\"";
    for (int i = 0; i < 100; i += 3) commands += ", \"P" + std::to_string(i) + "\": \"b\"";
    commands += R"(, "Vessző": "comma", "p7": "c"}})";
    commands_file(commands);
    std::string replacements = "{";
    for (int i = 0; i < 100; ++i) replacements += "\"k" + std::to_string(i) + "\": \"v\", ";
    replacements += R"("K7": "upper", "k7": "last", "k99": "end"})";
    replacements_file(replacements);

    const auto c = load();
    ASSERT_EQ(c.commands.size(), 113u);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.commands[13 + i].first, "p" + std::to_string(i));
        EXPECT_EQ(c.commands[13 + i].second, i == 7 ? "c" : i % 3 == 0 ? "b" : "a");
    }
    EXPECT_EQ(value_of(c.commands, "pont"), "dot");
    EXPECT_EQ(value_of(c.commands, "vessző"), "comma");
    ASSERT_EQ(c.replacements.size(), 101u);
    EXPECT_EQ(c.replacements[7].first, "k7");
    EXPECT_EQ(c.replacements[7].second, "last");
    EXPECT_EQ(c.replacements[99].second, "end");
    EXPECT_EQ(c.replacements[100].first, "K7");
}
