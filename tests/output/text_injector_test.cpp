// Key batches, typing and the clipboard paste, against a simulated desktop: a focused window
// that turns key events into text (pasting the clipboard on Ctrl+V, possibly late), a key-state
// table, a clipboard that another program can hold, and an input sender that can fail at the
// n-th batch or insert a batch only in part.
#include "voxmere/text_injector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "text_injector_internal.hpp"
#include "voxmere/text.hpp"

namespace voxmere::output {
void PrintTo(const KeyInput& k, std::ostream* os) {
    *os << "{vk " << k.wVk << ", scan " << k.wScan << ", flags " << k.dwFlags << "}";
}
}  // namespace voxmere::output

namespace {

using namespace voxmere;
using namespace voxmere::output;
using Batch = std::vector<KeyInput>;

constexpr int ERROR_ACCESS_DENIED_CODE = 5;
constexpr int SEND_FAILURE_CODE = 87;

KeyInput uni_down(char16_t u) { return {0, static_cast<std::uint16_t>(u), 4}; }
KeyInput uni_up(char16_t u) { return {0, static_cast<std::uint16_t>(u), 6}; }
KeyInput vk_down(std::uint16_t vk) { return {vk, 0, 0}; }
KeyInput vk_up(std::uint16_t vk) { return {vk, 0, 2}; }
Batch uni(char16_t u) { return {uni_down(u), uni_up(u)}; }

std::string u8(const std::u16string& s) { return utf16_to_utf8(s); }

struct Desktop {
    std::vector<std::string> log;  // clipboard, Ctrl+V and sleep steps, in order
    std::optional<std::u16string> clipboard = u"régi szöveg";
    bool clipboard_busy = false;  // another program holds it open
    bool window_lags = false;     // the window handles input only when time passes
    std::u16string screen;        // what the focused window received
    std::set<std::pair<bool, std::uint16_t>> held;  // (unicode, code) of keys down
    std::vector<KeyInput> pending;

    void catch_up() {
        for (const KeyInput& k : pending) handle(k);
        pending.clear();
    }

  private:
    void handle(const KeyInput& k) {
        const bool unicode = (k.dwFlags & KEYEVENTF_UNICODE) != 0;
        const std::pair<bool, std::uint16_t> key{unicode, unicode ? k.wScan : k.wVk};
        if (k.dwFlags & KEYEVENTF_KEYUP) {
            held.erase(key);
            return;
        }
        held.insert(key);
        if (unicode) {
            screen.push_back(static_cast<char16_t>(k.wScan));
        } else if (k.wVk == VK_RETURN) {
            screen.push_back(u'\n');
        } else if (k.wVk == VK_TAB) {
            screen.push_back(u'\t');
        } else if (k.wVk == VK_V && held.count({false, VK_CONTROL})) {
            log.push_back("window pastes");
            screen += clipboard.value_or(u"");
        }
    }
};

class FakeSender : public InputSender {
  public:
    explicit FakeSender(Desktop& d) : desktop_(d) {}
    std::vector<Batch> batches;
    std::map<std::size_t, std::size_t> inserted_at;  // batch index -> events it inserts

    Result send(std::span<const KeyInput> batch) override {
        const std::size_t index = batches.size();
        batches.emplace_back(batch.begin(), batch.end());
        const auto it = inserted_at.find(index);
        const std::size_t n = it == inserted_at.end() ? batch.size() : it->second;
        desktop_.pending.insert(desktop_.pending.end(), batch.begin(), batch.begin() + n);
        if (!desktop_.window_lags) desktop_.catch_up();
        return {n, n == batch.size() ? 0 : SEND_FAILURE_CODE};
    }

    void fail_at(std::size_t index, std::size_t inserted = 0) { inserted_at[index] = inserted; }

  private:
    Desktop& desktop_;
};

class FakeClipboard : public Clipboard {
  public:
    explicit FakeClipboard(Desktop& d) : desktop_(d) {}
    bool read_throws = false;
    std::set<std::size_t> failing_sets;  // indices of set_text calls that fail after emptying
    std::size_t gets = 0, sets = 0;
    std::vector<ClipboardHistory> histories;  // of each set_text call

    std::optional<std::u16string> get_text() override {
        ++gets;
        desktop_.log.push_back("get");
        if (read_throws) throw std::runtime_error("read failed");
        if (desktop_.clipboard_busy) return std::nullopt;
        return desktop_.clipboard;
    }
    void set_text(std::u16string_view units, ClipboardHistory history) override {
        const std::size_t index = sets++;
        histories.push_back(history);
        desktop_.log.push_back("set " + utf16_to_utf8(units));
        if (desktop_.clipboard_busy) throw OsError(ERROR_ACCESS_DENIED_CODE, "OpenClipboard");
        if (failing_sets.count(index)) {
            desktop_.clipboard.reset();
            throw OsError(SEND_FAILURE_CODE, "SetClipboardData");
        }
        desktop_.clipboard = std::u16string(units);
    }

  private:
    Desktop& desktop_;
};

// The foreground window's process and ours, as the system would report them.
class FakeForeground : public ForegroundWindow {
  public:
    IntegrityLevels levels{0x2000, 0x2000, false};
    int reads = 0;
    IntegrityLevels integrity_levels() override {
        ++reads;
        return levels;
    }
};

constexpr std::uint32_t MEDIUM = 0x2000, HIGH = 0x3000, SYSTEM = 0x4000, LOW = 0x1000;

struct TextInjector : ::testing::Test {
    Desktop desktop;
    FakeSender sender{desktop};
    FakeClipboard clipboard{desktop};
    FakeForeground foreground;
    Output out{sender, clipboard,
               [this](double s) {
                   desktop.log.push_back("sleep " + std::to_string(s).substr(0, 3));
                   desktop.catch_up();
               },
               &foreground};
};

// ---- Key batches --------------------------------------------------------------------------

struct TypingCase {
    const char* name;
    std::string text;
    bool add_space;
    std::vector<Batch> expected;
};

TEST_F(TextInjector, TypesEachCharacterAsItsOwnBatch) {
    const std::vector<TypingCase> cases = {
        {"empty", "", true, {}},
        {"empty without space", "", false, {}},
        {"letters and space", "ab", true, {uni(u'a'), uni(u'b'), uni(u' ')}},
        {"no trailing space", "ab", false, {uni(u'a'), uni(u'b')}},
        {"line feed is Enter", "\n", false, {{vk_down(13), vk_up(13)}}},
        {"CR LF", "\r\n", false, {uni(u'\r'), {vk_down(13), vk_up(13)}}},
        {"two line feeds", "\n\n", false, {{vk_down(13), vk_up(13)}, {vk_down(13), vk_up(13)}}},
        {"tab is Tab", "\t", false, {{vk_down(9), vk_up(9)}}},
        {"space is Unicode", " ", false, {uni(u' ')}},
        {"ő is layout-free", "ő", false, {uni(u'\u0151')}},
        {"above the BMP",
         "😀",
         false,
         {{uni_down(0xD83D), uni_up(0xD83D), uni_down(0xDE00), uni_up(0xDE00)}}},
    };
    for (const auto& c : cases) {
        sender.batches.clear();
        type_text(out, c.text, c.add_space);
        EXPECT_EQ(sender.batches, c.expected) << c.name;
    }
    EXPECT_EQ(clipboard.gets + clipboard.sets, 0u);
}

TEST_F(TextInjector, KeyCommandsAreOneBatchEach) {
    send_ctrl_z(out);
    send_ctrl_v(out);
    send_backspace(out);
    const std::vector<Batch> expected = {
        {vk_down(17), vk_down(90), vk_up(90), vk_up(17)},
        {vk_down(17), vk_down(86), vk_up(86), vk_up(17)},
        {vk_down(8), vk_up(8)},
    };
    EXPECT_EQ(sender.batches, expected);
}

TEST_F(TextInjector, ComboReleasesModifiersInReverseOrder) {
    const std::array<std::uint16_t, 2> mods = {17, 16};
    _vk_combo(sender, mods, 65);
    EXPECT_EQ(sender.batches, (std::vector<Batch>{{vk_down(17), vk_down(16), vk_down(65), vk_up(65),
                                                   vk_up(16), vk_up(17)}}));
}

TEST_F(TextInjector, EmptyBatchIsNotSent) {
    EXPECT_NO_THROW(_send_inputs(sender, {}));
    EXPECT_TRUE(sender.batches.empty());
}

// Guards: a failed batch must stop typing, carry the sender's code and say how much was typed.
TEST_F(TextInjector, TypingStopsAtTheFailingBatch) {
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, ""}, {2, "Jó"}, {4, "Jó n"}};  // the first char, one part-way, the trailing space
    for (const auto& [n, typed] : cases) {
        sender.batches.clear();
        sender.inserted_at.clear();
        desktop.screen.clear();
        sender.fail_at(n);
        try {
            type_text(out, "Jó n", true);
            ADD_FAILURE() << "no error at batch " << n;
        } catch (const TypingError& e) {
            EXPECT_EQ(e.os_code(), SEND_FAILURE_CODE);
            EXPECT_EQ(e.typed_chars(), n);
        }
        EXPECT_EQ(sender.batches.size(), n + 1) << "nothing is sent after the failing batch";
        EXPECT_EQ(u8(desktop.screen), typed);
    }
}

TEST_F(TextInjector, MalformedTextFailsBeforeAnythingIsSent) {
    EXPECT_THROW(type_text(out, "ab\xff", true), TextError);
    EXPECT_TRUE(sender.batches.empty());
}

// Guards: a batch cut short must not leave Ctrl (or any key) held down, and the error raised is
// still the batch's own.
TEST_F(TextInjector, PartlyInsertedBatchReleasesWhatItPressed) {
    struct Case {
        const char* name;
        void (*op)(InputSender&);
        std::size_t inserted;
        std::optional<Batch> releases;
    };
    const std::vector<Case> cases = {
        {"nothing inserted", send_ctrl_z, 0, std::nullopt},
        {"Ctrl down only", send_ctrl_z, 1, Batch{vk_up(17)}},
        {"Ctrl and Z down", send_ctrl_z, 2, Batch{vk_up(90), vk_up(17)}},
        {"Z released, Ctrl held", send_ctrl_v, 3, Batch{vk_up(17)}},
        {"Backspace down", send_backspace, 1, Batch{vk_up(8)}},
        {"low surrogate down", [](InputSender& s) { _send_unicode_char(s, U'\U0001F600'); }, 3,
         Batch{uni_up(0xDE00)}},
        {"high surrogate pair complete",
         [](InputSender& s) { _send_unicode_char(s, U'\U0001F600'); }, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        sender.batches.clear();
        sender.inserted_at.clear();
        desktop.held.clear();
        sender.fail_at(0, c.inserted);
        try {
            c.op(sender);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const OsError& e) {
            EXPECT_EQ(e.os_code(), SEND_FAILURE_CODE) << c.name;
        }
        ASSERT_EQ(sender.batches.size(), c.releases ? 2u : 1u) << c.name;
        if (c.releases) {
            EXPECT_EQ(sender.batches[1], *c.releases) << c.name;
        }
        EXPECT_TRUE(desktop.held.empty()) << c.name;
    }
}

TEST_F(TextInjector, ReleaseAttemptIsMadeOnceAndDoesNotMaskTheError) {
    sender.fail_at(0, 1);
    sender.fail_at(1, 0);  // the release fails too
    try {
        send_ctrl_v(out);
        ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
        EXPECT_EQ(e.os_code(), SEND_FAILURE_CODE);
    }
    EXPECT_EQ(sender.batches.size(), 2u);
}

// ---- Paste fallback -----------------------------------------------------------------------

TEST_F(TextInjector, EmptyTextTouchesNothing) {
    inject_text_with_fallback(out, "", true);
    EXPECT_TRUE(sender.batches.empty());
    EXPECT_TRUE(desktop.log.empty());
}

TEST_F(TextInjector, SuccessfulTypingNeverOpensTheClipboard) {
    inject_text_with_fallback(out, "Jó napot", true);
    EXPECT_EQ(u8(desktop.screen), "Jó napot ");
    EXPECT_EQ(clipboard.gets + clipboard.sets, 0u);
}

// Guards: the window must receive every character exactly once, however early typing fails.
TEST_F(TextInjector, FailedTypingPastesOnlyWhatWasNotTyped) {
    struct Case {
        std::size_t failing_batch;
        bool add_space;
        std::string pasted;
    };
    const std::vector<Case> cases = {
        {0, true, "Jó napot "}, {3, true, "napot "}, {8, true, " "}, {3, false, "napot"}};
    for (const auto& c : cases) {
        desktop = Desktop{};
        sender.batches.clear();
        sender.inserted_at.clear();
        sender.fail_at(c.failing_batch);
        inject_text_with_fallback(out, "Jó napot", c.add_space);
        EXPECT_EQ(u8(desktop.screen), c.add_space ? "Jó napot " : "Jó napot") << c.failing_batch;
        EXPECT_EQ(desktop.log[1], "set " + c.pasted);
        EXPECT_EQ(u8(*desktop.clipboard), "régi szöveg");
    }
}

TEST_F(TextInjector, CharacterCutShortIsPastedWhole) {
    sender.fail_at(1, 2);  // 😀: only its high surrogate arrives
    inject_text_with_fallback(out, "a😀b", true);
    EXPECT_EQ(desktop.log[1], "set 😀b ");
    EXPECT_TRUE(desktop.held.empty());
}

// Guards: the restore must wait, or a window that handles Ctrl+V late pastes the old text.
TEST_F(TextInjector, RestoreWaitsForTheWindowToPaste) {
    desktop.window_lags = true;
    paste_text_via_clipboard(out, "diktált");
    desktop.catch_up();
    EXPECT_EQ(u8(desktop.screen), "diktált");
    EXPECT_EQ(desktop.log, (std::vector<std::string>{"get", "set diktált", "sleep 0.5",
                                                     "window pastes", "set régi szöveg"}));
    EXPECT_EQ(u8(*desktop.clipboard), "régi szöveg");
    // Neither the dictation nor the user's text put back may add an entry to the history.
    EXPECT_EQ(clipboard.histories, (std::vector<ClipboardHistory>{ClipboardHistory::excluded,
                                                                  ClipboardHistory::excluded}));
    EXPECT_EQ(sender.batches,
              (std::vector<Batch>{{vk_down(17), vk_down(86), vk_up(86), vk_up(17)}}));
}

TEST_F(TextInjector, SavedTextIsRestoredAsItWas) {
    for (const std::u16string& old : {std::u16string(), std::u16string(u"x\xD800y😀")}) {
        desktop.clipboard = old;
        paste_text_via_clipboard(out, "új");
        EXPECT_EQ(desktop.clipboard, old) << "an empty text is put back too";
    }
}

TEST_F(TextInjector, NoSavedTextLeavesThePastedText) {
    for (bool read_throws : {false, true}) {
        desktop = Desktop{};
        desktop.clipboard.reset();  // an image only, say
        clipboard.read_throws = read_throws;
        paste_text_via_clipboard(out, "új");
        EXPECT_EQ(u8(*desktop.clipboard), "új");
        EXPECT_EQ(u8(desktop.screen), "új");
        EXPECT_EQ(std::count(desktop.log.begin(), desktop.log.end(), "sleep 0.5"), 0);
    }
}

TEST_F(TextInjector, BusyClipboardFailsThePasteWithItsCode) {
    desktop.clipboard_busy = true;
    sender.fail_at(0);
    try {
        inject_text_with_fallback(out, "szia", true);
        ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
        EXPECT_EQ(e.os_code(), ERROR_ACCESS_DENIED_CODE) << "the paste's error, not typing's";
    }
    EXPECT_EQ(sender.batches.size(), 1u) << "no Ctrl+V without the text on the clipboard";
    EXPECT_EQ(u8(*desktop.clipboard), "régi szöveg");
}

TEST_F(TextInjector, FailedCtrlVPassesOnAndKeepsThePastedText) {
    sender.fail_at(0);
    EXPECT_THROW(paste_text_via_clipboard(out, "új"), OsError);
    EXPECT_EQ(u8(*desktop.clipboard), "új");
    EXPECT_EQ(clipboard.sets, 1u);
}

// ---- Windows that would drop our input ----------------------------------------------------

// Catches a comparison the wrong way round, a refusal taken for "same level", and unknown
// levels holding typing back.
TEST(InputBlocked, OnlyAHigherOrUnreadableTargetBlocksInput) {
    struct Case {
        IntegrityLevels levels;
        bool blocked;
    };
    const std::vector<Case> cases = {
        {{MEDIUM, MEDIUM, false}, false},
        {{MEDIUM, LOW, false}, false},
        {{HIGH, MEDIUM, false}, false},
        {{MEDIUM, HIGH, false}, true},
        {{MEDIUM, SYSTEM, false}, true},
        {{HIGH, SYSTEM, false}, true},
        {{MEDIUM, std::nullopt, true}, true},  // access denied counts as higher
        {{std::nullopt, std::nullopt, true}, true},
        {{MEDIUM, std::nullopt, false}, false},  // no foreground window
        {{std::nullopt, HIGH, false}, false},    // our own level unknown
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_input_blocked(c.levels), c.blocked)
            << (c.levels.ours ? *c.levels.ours : 0) << " vs "
            << (c.levels.target ? *c.levels.target : 0) << " refused " << c.levels.target_refused;
    }
}

// Guards: a text typed into an elevated window is lost without a word. It must be left on the
// clipboard whole, allowed into the history (the user pastes it like anything copied), with no
// keystroke sent and no old text put back over it.
TEST_F(TextInjector, HigherWindowGetsNothingTypedAndTheTextOnTheClipboard) {
    for (const IntegrityLevels& levels :
         {IntegrityLevels{MEDIUM, HIGH, false}, IntegrityLevels{MEDIUM, std::nullopt, true}}) {
        desktop = Desktop{};
        sender.batches.clear();
        clipboard.histories.clear();
        foreground.levels = levels;
        EXPECT_EQ(inject_text_with_fallback(out, "Jó napot", true), Delivery::on_clipboard);
        EXPECT_TRUE(sender.batches.empty());
        EXPECT_EQ(desktop.log, (std::vector<std::string>{"set Jó napot "}));
        EXPECT_EQ(clipboard.histories, (std::vector<ClipboardHistory>{ClipboardHistory::allowed}));
        EXPECT_EQ(u8(*desktop.clipboard), "Jó napot ");
    }
}

TEST_F(TextInjector, SameOrLowerWindowIsTypedInto) {
    for (const IntegrityLevels& levels :
         {IntegrityLevels{MEDIUM, MEDIUM, false}, IntegrityLevels{HIGH, MEDIUM, false},
          IntegrityLevels{MEDIUM, std::nullopt, false}}) {
        desktop = Desktop{};
        foreground.levels = levels;
        EXPECT_EQ(inject_text_with_fallback(out, "szia", false), Delivery::typed);
        EXPECT_EQ(u8(desktop.screen), "szia");
        EXPECT_EQ(clipboard.sets, 0u);
    }
    EXPECT_EQ(inject_text_with_fallback(out, "", true), Delivery::typed);
    EXPECT_EQ(foreground.reads, 3) << "an empty text looks at nothing";
}

// Guards: with the text neither typed nor on the clipboard, the dictation would be gone and the
// tray would still say it is done.
TEST_F(TextInjector, HigherWindowWithABusyClipboardFails) {
    foreground.levels = {MEDIUM, HIGH, false};
    desktop.clipboard_busy = true;
    try {
        inject_text_with_fallback(out, "szia", true);
        ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
        EXPECT_EQ(e.os_code(), ERROR_ACCESS_DENIED_CODE);
    }
    EXPECT_TRUE(sender.batches.empty());
}

TEST_F(TextInjector, FailedRestoreIsIgnored) {
    clipboard.failing_sets = {1};
    EXPECT_NO_THROW(paste_text_via_clipboard(out, "új"));
    EXPECT_FALSE(desktop.clipboard.has_value());
}

}  // namespace
