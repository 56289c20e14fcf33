// voxmere-format as users run it: a real process, fed and read through pipes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "os_test_support.hpp"
#include "test_support.hpp"
#include "voxmere/dictation_formatter.hpp"

namespace {

using voxmere::formatting::json;
using voxmere::testing::ChildProcess;
using voxmere::testing::TempDir;
using voxmere::testing::write_file;

// The tool beside this test program's folder, with VOXMERE_HOME set to `home` or removed.
class Tool : public ChildProcess {
  public:
    // With no `home` given, the variable is removed from the child's environment, so a value set
    // on the machine running the tests cannot change a result.
    explicit Tool(const std::vector<std::string>& args, std::optional<std::string> home = {})
        : ChildProcess(voxmere::testing::executable_dir() / VOXMERE_FORMAT_TOOL, args,
                       {{"VOXMERE_HOME", std::move(home)}}) {}
};

// For tests that need no reply midway: all input goes in first, then finish() ends it and collects
// status and both streams.
ChildProcess::Finished run_tool(const std::vector<std::string>& args, std::string_view input,
                                std::optional<std::string> home = {}) {
    Tool t(args, std::move(home));
    t.write(input);
    return t.finish();
}

class FormatToolTest : public ::testing::Test {
  protected:
    TempDir dir{"vx-fmt-tool"};
    std::string base() const { return voxmere::testing::utf8(dir.path()); }
    // Replaces the whole file, so a test can call it again between two inputs to change the
    // tables.
    void commands_file(std::string_view content) {
        write_file(dir / "command_words_hu.json", content);
    }
};

}  // namespace

TEST_F(FormatToolTest, PlainModeFormatsAllOfTheInputAsOneTranscript) {
    // The inner line break survives as text, while the last one is trimmed as white space; the
    // line break ending the output is the tool's own.
    auto r = run_tool({"--base-dir", base()}, "Szia vessző hogy vagy kérdőjel\nVége pont\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Szia, hogy vagy?\nVége.\n");
    EXPECT_EQ(r.err, "");

    // The other spelling of the option. The blanks are trimmed and case is ignored, so the input
    // equals an action phrase and no text is printed.
    r = run_tool({"--base-dir=" + base()}, "  Visszavonás ");
    EXPECT_EQ(r.out, "ACTION UNDO\n");
}

// Guards the contract that a broken file is a failure the user sees, with status 1.
TEST_F(FormatToolTest, PlainModeReportsConfigAndTemplateErrorsOnStandardError) {
    commands_file(R"({"commands": [1]})");
    auto r = run_tool({"--base-dir", base()}, "pont");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("ConfigError"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("command_words_hu.json"), std::string::npos) << r.err;

    // After JSON decoding the value is a backslash and "d", an invalid template. It fails the run
    // although "per jel" does not occur in the input.
    commands_file(R"({"commands": {"per jel": "\\d"}})");
    r = run_tool({"--base-dir", base()}, "pont");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("TemplateError"), std::string::npos) << r.err;
}

// Guards one flushed reply per line while the input stays open, fresh file reads per line, and
// that failing lines never end the run.
TEST_F(FormatToolTest, JsonModeAnswersEachLineAtOnceAndRereadsTheFiles) {
    Tool t({"--json", "--base-dir", base()});
    t.write("\"Szia vessző hogy vagy kérdőjel\"\n");
    EXPECT_EQ(t.read_line(), R"({"text": "Szia, hogy vagy?", "action": null})");

    commands_file(R"({"commands": {"kukac": "@"}})");
    t.write("\"a kukac b\"\n");
    EXPECT_EQ(t.read_line(), R"({"text": "a @ b", "action": null})");

    // "töröld" is a built-in action, yet the line fails, because the tables are loaded before the
    // action test.
    commands_file(R"({"commands": null})");
    t.write("\"töröld\"\n");
    const auto failed = t.read_line();
    ASSERT_TRUE(failed);
    const json reply = json::parse(*failed);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_NE(reply.at("error").get<std::string>().find("ConfigError"), std::string::npos);

    // With the broken file gone, the errors below can come only from the lines themselves: invalid
    // JSON, an empty line, values that are no string, and invalid UTF-8.
    std::filesystem::remove(dir / "command_words_hu.json");
    for (const char* bad : {"nope", "", "42", "[\"a\"]", "\"\xFF\""}) {
        t.write(std::string(bad) + "\n");
        const auto line = t.read_line();
        ASSERT_TRUE(line) << bad;
        EXPECT_TRUE(json::parse(*line).contains("error")) << *line;
    }
    // The first line holds an escaped line break, so it is still one request; the leading breaks
    // are trimmed from its reply. The second has no line end and is answered once finish() ends
    // the input.
    t.write("\"új sor\\nmásik\"\n\"vissza\"");
    EXPECT_EQ(t.read_line(), R"({"text": "másik", "action": null})");
    const auto rest = t.finish();
    EXPECT_EQ(rest.status, 0);
    EXPECT_EQ(rest.out, "{\"text\": \"\", \"action\": \"BACKSPACE\"}\n");
}

// Guards "no crash on any input": arbitrary bytes still give one JSON object per line.
TEST_F(FormatToolTest, JsonModeGivesOneObjectPerLineForArbitraryBytes) {
    std::string input;
    for (int i = 0; i < 200; ++i) {
        for (int j = 0; j < i % 37; ++j) {
            const char c = static_cast<char>((i * 131 + j * 29) % 256);
            // A raw line break would split the line and upset the count, so a quote takes its
            // place.
            input.push_back(c == '\n' ? '"' : c);
        }
        input.push_back('\n');
    }
    input += "\"" + std::string(100000, 'x') + " pont\"\n";
    const auto r = run_tool({"--json", "--base-dir", base()}, input);
    EXPECT_EQ(r.status, 0);
    std::size_t lines = 0;
    std::size_t start = 0;
    // Each reply must end in a line break: 200 generated lines and the long one give 201, and
    // `start` finally equals the output size only if no partial line follows.
    for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const json obj = json::parse(r.out.substr(start, nl - start));
        EXPECT_TRUE(obj.is_object());
        ++lines;
    }
    EXPECT_EQ(lines, 201u);
    EXPECT_EQ(start, r.out.size());
}

TEST_F(FormatToolTest, WithoutBaseDirTheProgramsBaseFolderIsUsed) {
    commands_file(R"({"commands": {"kukac": "@"}})");
    // "kukac" is no built-in phrase, so the "@" shows that the file under VOXMERE_HOME was read.
    const auto r = run_tool({}, "a kukac", base());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a @\n");
}

TEST_F(FormatToolTest, BadArgumentsAreRefusedWithUsage) {
    // An option lacking its value and an unknown option; status 2 sets both apart from the status
    // 1 of broken files.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--base-dir"}, {"--frobnicate"}}) {
        const auto r = run_tool(args, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: voxmere-format"), std::string::npos);
    }
}
