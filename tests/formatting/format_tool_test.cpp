// voxmere-format as users run it: a real process, fed and read through pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "voxmere/dictation_formatter.hpp"

extern char** environ;

namespace {

using voxmere::formatting::json;
using voxmere::testing::TempDir;
using voxmere::testing::write_file;

// A running tool with its standard streams on pipes.
class Tool {
  public:
    explicit Tool(const std::vector<std::string>& args, std::optional<std::string> home = {}) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> argv_s{VOXMERE_FORMAT_TOOL};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "VOXMERE_HOME=", 13) != 0) env_s.emplace_back(*e);
        if (home) env_s.push_back("VOXMERE_HOME=" + *home);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc =
            posix_spawn(&pid_, VOXMERE_FORMAT_TOOL, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
    }
    ~Tool() {
        close_input();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    void write(std::string_view s) {
        while (!s.empty()) {
            const ssize_t n = ::write(in_, s.data(), s.size());
            if (n <= 0) throw std::runtime_error("write to the tool failed");
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // One line of standard output, or nullopt when none comes within the timeout: the reply of
    // an unflushed tool never arrives while its input stays open.
    std::optional<std::string> read_line(int timeout_ms = 10000) {
        while (true) {
            const auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    struct Finished {
        int status;
        std::string out, err;
    };
    // Closes the input, reads everything and waits for the exit.
    Finished finish() {
        close_input();
        Finished f{-1, pending_, ""};
        pending_.clear();
        drain(out_, f.out);
        drain(err_, f.err);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return f;
    }

  private:
    static void drain(int fd, std::string& into) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string pending_;
};

Tool::Finished run_tool(const std::vector<std::string>& args, std::string_view input,
                        std::optional<std::string> home = {}) {
    Tool t(args, std::move(home));
    t.write(input);
    return t.finish();
}

class FormatToolTest : public ::testing::Test {
  protected:
    TempDir dir{"vx-fmt-tool"};
    std::string base() const { return dir.path().string(); }
    void commands_file(std::string_view content) {
        write_file(dir / "command_words_hu.json", content);
    }
};

}  // namespace

TEST_F(FormatToolTest, PlainModeFormatsAllOfTheInputAsOneTranscript) {
    auto r = run_tool({"--base-dir", base()}, "Szia vessző hogy vagy kérdőjel\nVége pont\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Szia, hogy vagy?\nVége.\n");
    EXPECT_EQ(r.err, "");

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

    commands_file(R"({"commands": null})");
    t.write("\"töröld\"\n");
    const auto failed = t.read_line();
    ASSERT_TRUE(failed);
    const json reply = json::parse(*failed);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_NE(reply.at("error").get<std::string>().find("ConfigError"), std::string::npos);

    std::filesystem::remove(dir / "command_words_hu.json");
    for (const char* bad : {"nope", "", "42", "[\"a\"]", "\"\xFF\""}) {
        t.write(std::string(bad) + "\n");
        const auto line = t.read_line();
        ASSERT_TRUE(line) << bad;
        EXPECT_TRUE(json::parse(*line).contains("error")) << *line;
    }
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
            input.push_back(c == '\n' ? '"' : c);
        }
        input.push_back('\n');
    }
    input += "\"" + std::string(100000, 'x') + " pont\"\n";
    const auto r = run_tool({"--json", "--base-dir", base()}, input);
    EXPECT_EQ(r.status, 0);
    std::size_t lines = 0;
    std::size_t start = 0;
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
    const auto r = run_tool({}, "a kukac", base());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a @\n");
}

TEST_F(FormatToolTest, BadArgumentsAreRefusedWithUsage) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--base-dir"}, {"--frobnicate"}}) {
        const auto r = run_tool(args, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: voxmere-format"), std::string::npos);
    }
}
