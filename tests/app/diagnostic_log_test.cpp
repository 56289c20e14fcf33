/*
 * Exercises the tray's diagnostic log through real files in a temporary folder. The fixture points
 * the process-wide log path at a file, the tests call log and then read the bytes back, and
 * lines_of and kEntry take them apart into entries, time stamps and messages. Format, thread
 * safety, recreation of deleted files, appending, recovery from a truncated entry and silent
 * failure are each checked this way. The path is shared state, so it must be set before a test
 * logs and cleared before the folder goes.
 */
#include "voxmere/diagnostic_log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace voxmere::tray;
using voxmere::testing::read_file;
using voxmere::testing::TempDir;
using voxmere::testing::write_file;

namespace {

// Splits the file into entries at CR LF; fails the test on a bare LF.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For "a\r\nb\r\n" the line feed at 2 yields substr(0, 1), "a", and moves start to 3; the one
    // at 5 yields "b" and leaves start at 6, the text's size.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
        lines.push_back(text.substr(start, i - 1 - start));
        start = i + 1;
    }
    EXPECT_EQ(start, text.size()) << "unterminated last entry";
    return lines;
}

// Groups 1 to 6 are date and time, group 7 the message. The dot matches neither CR nor LF, so a
// stray line end inside an entry fails the match.
const std::regex kEntry(R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\] (.*))");

class LogTest : public ::testing::Test {
  protected:
    LogTest() { set_log_file(base / "tray_debug.log"); }
    // Runs before the members are destroyed, so the log no longer points into tmp when that goes.
    ~LogTest() override { set_log_file({}); }
    TempDir tmp{"vx-log"};
    fs::path base = tmp / "Kördi Ábel";
};

}  // namespace

TEST_F(LogTest, EntriesAreTimeStampedUtf8WithCrLf) {
    log("voxmere_tray start");
    log("notify: Voxmere hiba | első\nmásodik");
    log("");
    const std::string text = read_file(base / "tray_debug.log");
    ASSERT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    const auto lines = lines_of(text);
    // Three calls give four lines, because the second message holds a line feed.
    ASSERT_EQ(lines.size(), 4u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kEntry)) << lines[0];
    EXPECT_EQ(m[7], "voxmere_tray start");
    EXPECT_LE(std::stoi(m[4]), 23);
    ASSERT_TRUE(std::regex_match(lines[1], m, kEntry));
    EXPECT_EQ(m[7], "notify: Voxmere hiba | első");
    // The second line of a message carries no time stamp of its own.
    EXPECT_EQ(lines[2], "második");
    ASSERT_TRUE(std::regex_match(lines[3], m, kEntry));
    EXPECT_EQ(m[7], "");
}

TEST(LogFormat, LineFeedsBecomeCrLfOnce) {
    EXPECT_EQ(format_log_entry("T", "a\nb\r\nc"), "[T] a\r\nb\r\nc\r\n");
    // The message's own line feed gives the first CR LF, the entry's terminator the second.
    EXPECT_EQ(format_log_entry("T", "\n"), "[T] \r\n\r\n");
}

TEST_F(LogTest, ConcurrentEntriesNeverInterleaveOrGetLost) {
    constexpr int kThreads = 16, kEntries = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEntries; ++i)
                log("thread " + std::to_string(t) + " entry " + std::to_string(i) + " " +
                    std::string(static_cast<std::size_t>(i % 50), 'x'));
        });
    for (auto& th : threads) th.join();

    const auto lines = lines_of(read_file(base / "tray_debug.log"));
    ASSERT_EQ(lines.size(), std::size_t{kThreads} * kEntries);
    std::vector<int> next(kThreads, 0);
    const std::regex body(R"(thread (\d+) entry (\d+) (x*))");
    for (const auto& line : lines) {
        std::smatch m, b;
        ASSERT_TRUE(std::regex_match(line, m, kEntry)) << line;
        // A named copy, because the matches in b point into the string they were made from.
        const std::string msg = m[7];
        ASSERT_TRUE(std::regex_match(msg, b, body)) << line;
        const int t = std::stoi(b[1]), i = std::stoi(b[2]);
        EXPECT_EQ(b[3].length(), static_cast<std::size_t>(i % 50));
        // Each thread's entries stand in the order of its calls.
        EXPECT_EQ(i, next[t]++);
    }
}

TEST_F(LogTest, DeletedFileAndFolderAreCreatedAgain) {
    log("one");
    // A log that kept its file open could go on writing to the removed file, and the read below
    // would miss "two".
    fs::remove(base / "tray_debug.log");
    log("two");
    auto lines = lines_of(read_file(base / "tray_debug.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] two"));
    fs::remove_all(base);
    log("three");
    lines = lines_of(read_file(base / "tray_debug.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] three"));
}

TEST_F(LogTest, AppendsAfterWhatIsAlreadyThere) {
    write_file(base / "tray_debug.log", "Nincs meg log.\r\n");
    log("later");
    const auto lines = lines_of(read_file(base / "tray_debug.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Nincs meg log.");
}

// Mended fault: an entry cut off mid-line (a full disk) made the next entry, also the next
// start's first one, run on from its remains.
TEST_F(LogTest, AnEntryCutOffMidLineDoesNotSwallowTheNext) {
    // The second remnant stops between CR and LF; a lone CR does not count as a line end, so a
    // full CR LF must still follow it.
    for (const std::string cut : {"[2026-12-21 05:00:00] HIBA tra", "[2026-12-21 05:00:00] x\r"}) {
        SCOPED_TRACE(cut);
        write_file(base / "tray_debug.log", cut);
        log("voxmere_tray start");
        const std::string text = read_file(base / "tray_debug.log");
        ASSERT_TRUE(text.starts_with(cut + "\r\n[")) << text;
        EXPECT_TRUE(text.ends_with("] voxmere_tray start\r\n")) << text;
    }
}

TEST_F(LogTest, UnwritableFolderLosesEntriesSilently) {
    // A regular file stands where a parent folder is needed, so the log's folder cannot be
    // created.
    write_file(tmp / "blocker", "x");
    set_log_file(tmp / "blocker/base/tray_debug.log");
    EXPECT_NO_THROW(log("lost"));
    fs::create_directories(tmp / "dir/tray_debug.log");  // a folder in the file's place
    set_log_file(tmp / "dir/tray_debug.log");
    EXPECT_NO_THROW(log("lost too"));
    EXPECT_TRUE(fs::is_empty(tmp / "dir/tray_debug.log"));
}
