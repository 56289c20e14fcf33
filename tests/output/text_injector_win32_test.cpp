// The Win32 input and clipboard facilities for real, run under Wine: a focused window of the
// test's own records the WM_CHARs and key presses it gets (and pastes the clipboard on Ctrl+V,
// possibly late), a low-level keyboard hook of its own records what the system saw, and the
// clipboard is read and written back through Win32 directly.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "text_injector_internal.hpp"
#include "voxmere/text.hpp"
#include "voxmere/text_injector.hpp"

using namespace voxmere;
namespace out = voxmere::output;

namespace {

// Holds copies of the hook's fields, because the structure Windows passes to the hook is valid
// only during that call. The defaulted comparison lets a test compare whole vectors, so a missing,
// extra or reordered event fails as surely as a wrong flag.
struct HookEvent {
    WPARAM message;  // WM_KEYDOWN or WM_KEYUP
    DWORD vk, scan, flags;
    bool operator==(const HookEvent&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// HookEvent; otherwise a failed comparison prints raw bytes. A message such as WM_SYSKEYDOWN shows
// as "other".
void PrintTo(const HookEvent& e, std::ostream* os) {
    *os << "{"
        << (e.message == WM_KEYUP     ? "up"
            : e.message == WM_KEYDOWN ? "down"
                                      : "other")
        << ", vk " << e.vk << ", scan " << e.scan << ", flags " << e.flags << "}";
}

// Wine's ntdll exports wine_get_version and Windows' own does not, so finding the export decides.
// The typing test needs the answer for the flags it expects on a VK_PACKET release.
bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The clipboard's whole CF_UNICODETEXT block as code units (NULs included), or absent.
std::optional<std::u16string> raw_clipboard_block() {
    // An absent result has several causes: the clipboard could not be opened, it holds no text
    // format, or the block could not be locked.
    if (!OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::u16string> units;
    // The handle stays the clipboard's property: it is not freed here, and its contents must be
    // copied out before CloseClipboard.
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (const void* p = GlobalLock(h)) {
            // GlobalSize counts bytes and a code unit takes two, so a 10-byte block gives 5 units.
            // Nothing is cut at a NUL, which lets the tests check the terminator and whatever
            // follows it.
            units.emplace(GlobalSize(h) / 2, u'\0');
            std::memcpy(units->data(), p, units->size() * 2);
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return units;
}

bool clipboard_has(UINT format) {
    if (!OpenClipboard(nullptr)) return false;
    const bool has = IsClipboardFormatAvailable(format) != 0;
    CloseClipboard();
    return has;
}

// The markers that keep a clipboard entry out of Windows' clipboard history and cloud
// clipboard, each read back as the DWORD it holds ("absent" when the format is missing).
std::vector<std::string> history_markers() {
    std::vector<std::string> found;
    // This one-element answer can equal neither MARKED nor UNMARKED, which have three, so a busy
    // clipboard fails either comparison.
    if (!OpenClipboard(nullptr)) return {"clipboard busy"};
    for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing",
                                L"CanIncludeInClipboardHistory", L"CanUploadToCloudClipboard"}) {
        std::string value = "absent";
        // Registering a name that already exists returns the same format number, so the markers
        // are found by name without sharing any constant with the code that wrote them.
        if (HANDLE h = GetClipboardData(RegisterClipboardFormatW(name))) {
            // Remains in place when the block is smaller than a DWORD or cannot be locked. The
            // marker then reads "4294967295", which differs from both "0" and "absent".
            DWORD v = 0xFFFFFFFF;
            if (GlobalSize(h) >= sizeof v) {
                if (const void* p = GlobalLock(h)) {
                    std::memcpy(&v, p, sizeof v);
                    GlobalUnlock(h);
                }
            }
            value = std::to_string(v);
        }
        found.push_back(value);
    }
    CloseClipboard();
    return found;
}
// One entry per format, in the order of the loop in history_markers. "0" means the format is
// present and holds a zero DWORD, which is not the same as a missing format.
const std::vector<std::string> MARKED = {"0", "0", "0"};
const std::vector<std::string> UNMARKED = {"absent", "absent", "absent"};

// Puts a block of exactly these bytes on the clipboard in one format.
void put_clipboard_block(UINT format, const void* bytes, std::size_t size) {
    // SetClipboardData requires memory allocated as moveable, hence the lock and unlock around the
    // copy.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    ASSERT_NE(block, nullptr);
    std::memcpy(GlobalLock(block), bytes, size);
    GlobalUnlock(block);
    ASSERT_TRUE(OpenClipboard(nullptr));
    // Drops every format left by an earlier test, so that an old text cannot remain beside a newly
    // placed image.
    EmptyClipboard();
    // On success the system owns the block, so it must be neither freed nor written to after this.
    ASSERT_NE(SetClipboardData(format, block), nullptr);
    CloseClipboard();
}

// The caller supplies the terminator as part of the string, so blocks with a NUL in the middle can
// be staged too. Five units, "régi" and its NUL, become 10 bytes.
void put_clipboard_units(const std::u16string& units_with_nul) {
    put_clipboard_block(CF_UNICODETEXT, units_with_nul.data(), units_with_nul.size() * 2);
}

// Builds a one-pixel, 32-bit bitmap: the header followed by the 4 bytes of its single pixel.
// Windows derives no text from a bitmap, so the clipboard then has content but no text to save.
void put_clipboard_image() {
    BITMAPINFOHEADER dib{};
    dib.biSize = sizeof dib;
    dib.biWidth = 1;
    dib.biHeight = 1;
    dib.biPlanes = 1;
    dib.biBitCount = 32;
    dib.biCompression = BI_RGB;
    unsigned char bytes[sizeof dib + 4] = {};
    std::memcpy(bytes, &dib, sizeof dib);
    put_clipboard_block(CF_DIB, bytes, sizeof bytes);
}

// Gives a missing block a printable value that differs from an empty text, so the two cannot be
// confused in a comparison.
std::u16string text_of(std::optional<std::u16string> block) {
    if (!block) return u"<absent>";
    return *block;
}

// A window with the keyboard focus and a WH_KEYBOARD_LL hook, both on a thread of their own
// that pumps messages (the hook needs it, and the window answers while the test blocks).
class FocusedWindow {
  public:
    // current_ is set before the thread starts because window_proc already runs during
    // CreateWindowExW and finds the object through it. The wait ends once run() has tried to take
    // the focus and installed the hook, so keys sent after construction can be recorded.
    FocusedWindow() {
        current_ = this;
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return started_; });
    }
    ~FocusedWindow() {
        // WM_QUIT ends the message loop, after which the thread removes its own hook and window; a
        // window can be destroyed only by the thread that created it. current_ is cleared after
        // the join, so callbacks during the teardown still find a live object.
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
        current_ = nullptr;
    }

    // Needs no lock: the value is written once, before started_ is set under the mutex that the
    // constructor waits on.
    bool has_focus() const { return focused_; }

    // Forgets what was recorded; Ctrl+V is then handled after delay_ms (0: at once).
    void reset(UINT paste_delay_ms = 0) {
        std::lock_guard lock(mutex_);
        paste_delay_ms_ = paste_delay_ms;
        chars_.clear();
        hook_events_.clear();
        key_downs_.clear();
        pastes_.clear();
        paste_markers_.clear();
    }

    // Waits until pred holds on the recorded state, pumping nothing on this thread.
    bool wait_for(const std::function<bool()>& pred, int timeout_ms = 5000) {
        // Polls every 5 ms until the deadline. pred runs with the mutex held, so it must use the
        // _unlocked accessors; chars() or pastes() would lock the same non-recursive mutex a
        // second time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            {
                // The inner scope releases the mutex before the sleep, otherwise the window and
                // the hook could not record what is being waited for.
                std::lock_guard lock(mutex_);
                if (pred()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A last look after the deadline catches a change that came during the final sleep.
        std::lock_guard lock(mutex_);
        return pred();
    }
    // Lets input still in flight arrive, so that extra events would be seen.
    void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

    std::u16string chars() {
        std::lock_guard lock(mutex_);
        return chars_;
    }
    std::vector<HookEvent> hook_events() {
        std::lock_guard lock(mutex_);
        return hook_events_;
    }
    int key_downs(WPARAM vk) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (WPARAM k : key_downs_) n += k == vk;
        return n;
    }
    std::vector<std::u16string> pastes() {
        std::lock_guard lock(mutex_);
        return pastes_;
    }
    // The history markers on the clipboard at each paste.
    std::vector<std::vector<std::string>> paste_markers() {
        std::lock_guard lock(mutex_);
        return paste_markers_;
    }
    // Called with the mutex held (inside wait_for).
    std::size_t chars_unlocked() const { return chars_.size(); }
    std::size_t hook_count_unlocked() const { return hook_events_.size(); }
    std::size_t paste_count_unlocked() const { return pastes_.size(); }

  private:
    void run() {
        thread_id_ = GetCurrentThreadId();
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = &FocusedWindow::window_proc;
        wc.hInstance = instance;
        wc.lpszClassName = L"VoxmereOutputTestWindow";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"Voxmere output test",
                                WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 300, nullptr,
                                nullptr, instance, nullptr);
        ShowWindow(hwnd_, SW_SHOWNORMAL);
        SetForegroundWindow(hwnd_);
        SetActiveWindow(hwnd_);
        SetFocus(hwnd_);
        // Let the activation settle before anyone types.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        MSG msg;
        // Asks for the foreground again every 10 ms, since a single request may be refused, and
        // dispatches messages meanwhile because activation itself needs the window to answer.
        // After 3 seconds it gives up, and the tests see that through has_focus().
        while (std::chrono::steady_clock::now() < until && GetForegroundWindow() != hwnd_) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            SetForegroundWindow(hwnd_);
        }
        SetFocus(hwnd_);
        // Both conditions are needed: the foreground window is chosen for the whole desktop, while
        // GetFocus reports the focus within this thread.
        focused_ = GetForegroundWindow() == hwnd_ && GetFocus() == hwnd_;
        // Thread id 0 makes the hook cover the whole desktop, so it sees input sent from the
        // test's thread. Its calls are delivered through this thread's message loop, which
        // therefore has to start right after.
        hook_ = SetWindowsHookExW(WH_KEYBOARD_LL, &FocusedWindow::hook_proc, instance, 0);
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        cv_.notify_all();
        // GetMessageW returns 0 for WM_QUIT and -1 for an error; comparing with > 0 leaves the
        // loop in both cases.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            // Turns key presses, VK_PACKET ones included, into the WM_CHAR messages that fill
            // chars_. Without it only key_downs_ and the hook's record would grow.
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        UnhookWindowsHookEx(hook_);
        DestroyWindow(hwnd_);
        UnregisterClassW(wc.lpszClassName, instance);
    }

    // Reads the text as an ordinary program would, up to the first NUL: "ab\0cd\0" becomes "ab". A
    // clipboard that cannot be opened is recorded as "<absent>", so the paste still counts and the
    // text comparison fails.
    void read_paste() {
        std::u16string text = text_of(raw_clipboard_block());
        if (const auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
        std::vector<std::string> markers = history_markers();
        // Taken after the slow clipboard calls, and held over both additions, so a test that sees
        // a new paste also finds its markers at the same index.
        std::lock_guard lock(mutex_);
        pastes_.push_back(text);
        paste_markers_.push_back(std::move(markers));
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        FocusedWindow* self = current_;
        if (self != nullptr) {
            switch (msg) {
                // Each message carries one UTF-16 unit, so 😀 arrives as two of them and Enter
                // arrives as a carriage return.
                case WM_CHAR: {
                    std::lock_guard lock(self->mutex_);
                    self->chars_.push_back(static_cast<char16_t>(wp));
                    return 0;
                }
                case WM_KEYDOWN: {
                    {
                        std::lock_guard lock(self->mutex_);
                        self->key_downs_.push_back(wp);
                    }
                    // GetKeyState gives the state belonging to the message being handled, not that
                    // of the moment. Ctrl therefore still counts as down here even if its release
                    // is already waiting in the queue.
                    if (wp == 'V' && GetKeyState(VK_CONTROL) < 0) {
                        const UINT delay = self->paste_delay_ms_;
                        if (delay == 0) {
                            self->read_paste();
                        } else {
                            // A timer rather than a sleep keeps this thread pumping, so the hook
                            // and the window go on answering during the delay.
                            SetTimer(hwnd, 1, delay, nullptr);
                        }
                    }
                    return 0;
                }
                case WM_TIMER:
                    // A timer repeats until it is killed; left running, one Ctrl+V would be
                    // recorded as several pastes.
                    KillTimer(hwnd, 1);
                    self->read_paste();
                    return 0;
            }
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    static LRESULT CALLBACK hook_proc(int code, WPARAM wp, LPARAM lp) {
        FocusedWindow* self = current_;
        if (code == HC_ACTION && self != nullptr) {
            const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
            std::lock_guard lock(self->mutex_);
            self->hook_events_.push_back({wp, k->vkCode, k->scanCode, k->flags});
        }
        // Passes the key on. A non-zero result returned instead would swallow the event, and the
        // window would receive nothing.
        return CallNextHookEx(nullptr, code, wp, lp);
    }

    // Static because neither Win32 callback is given an object to work on, which allows one live
    // FocusedWindow at a time. Atomic because the test's thread writes it while the window's
    // thread reads it.
    static inline std::atomic<FocusedWindow*> current_{nullptr};
    // Atomic because window_proc reads it without taking the mutex.
    std::atomic<UINT> paste_delay_ms_{0};
    std::thread thread_;
    DWORD thread_id_ = 0;
    HWND hwnd_ = nullptr;
    HHOOK hook_ = nullptr;
    bool focused_ = false;
    // Guards started_ and the five records below it, which the window's thread fills and the tests
    // read.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool started_ = false;
    std::u16string chars_;
    std::vector<HookEvent> hook_events_;
    std::vector<WPARAM> key_downs_;
    std::vector<std::u16string> pastes_;
    std::vector<std::vector<std::string>> paste_markers_;
};

// One window for the whole program: activating a window under Wine takes a while.
FocusedWindow* shared_window = nullptr;

class WindowEnvironment : public ::testing::Environment {
  public:
    // GoogleTest calls this before the first test, not during static initialisation, so the window
    // and its thread start once main is running.
    void SetUp() override { shared_window = new FocusedWindow(); }
    void TearDown() override {
        delete shared_window;
        shared_window = nullptr;
    }
};
// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const window_environment =
    ::testing::AddGlobalTestEnvironment(new WindowEnvironment);

// The shared window, emptied, with Ctrl+V handled after paste_delay_ms.
FocusedWindow& focused_window(UINT paste_delay_ms = 0) {
    // Must come before the reset: late events are then recorded and wiped, instead of being
    // counted as the new test's own.
    shared_window->settle();  // input of an earlier test still in flight
    shared_window->reset(paste_delay_ms);
    return *shared_window;
}

// Windows marks events made by SendInput as injected, so a key pressed on a real keyboard would
// not match these flags.
constexpr DWORD INJECTED = LLKHF_INJECTED;
constexpr DWORD INJECTED_UP = LLKHF_INJECTED | LLKHF_UP;

}  // namespace

TEST(Win32Typing, HungarianTextArrivesAsExactlyItsCharacters) {
    FocusedWindow& window = focused_window();
    ASSERT_TRUE(window.has_focus());
    const std::string text = "Árvíztűrő tükörfúrógép\n😀\t";
    out::type_text(text, true);

    // The line feed is sent as Enter, which the window receives as \r, and the last space is the
    // one type_text was asked to add.
    std::u16string expected_chars = u"Árvíztűrő tükörfúrógép\r\U0001F600\t ";
    // Comparing with >= also ends the wait when too much arrives; the settling time then lets any
    // surplus in, and the exact comparison below reports it.
    ASSERT_TRUE(window.wait_for([&] { return window.chars_unlocked() >= expected_chars.size(); }));
    window.settle();
    EXPECT_EQ(utf16_to_utf8(window.chars()), utf16_to_utf8(expected_chars));
    // Shows that the line feed came as a real Enter key and not as a Unicode character.
    EXPECT_EQ(window.key_downs(VK_RETURN), 1);

    // Wine 8 leaves LLKHF_UP off the release of a VK_PACKET; the message still says WM_KEYUP.
    const DWORD packet_up_flags = running_under_wine() ? INJECTED : INJECTED_UP;
    std::vector<HookEvent> expected_hook;
    auto unicode = [&](char16_t u) {
        // The system reports a Unicode event as VK_PACKET with the UTF-16 unit in the scan code,
        // so 😀 is expected as a press and release of 0xD83D, then of 0xDE00.
        expected_hook.push_back({WM_KEYDOWN, VK_PACKET, u, INJECTED});
        expected_hook.push_back({WM_KEYUP, VK_PACKET, u, packet_up_flags});
    };
    auto vk = [&](DWORD code) {
        expected_hook.push_back({WM_KEYDOWN, code, 0, INJECTED});
        expected_hook.push_back({WM_KEYUP, code, 0, INJECTED_UP});
    };
    for (char16_t u : std::u16string(u"Árvíztűrő tükörfúrógép")) unicode(u);
    vk(VK_RETURN);
    unicode(0xD83D);
    unicode(0xDE00);
    vk(VK_TAB);
    unicode(u' ');
    EXPECT_EQ(window.hook_events(), expected_hook);
}

// Our own window runs at our level: the check before typing must let the text through, as it
// does for every window of a program that is not elevated.
TEST(Win32Typing, WindowAtOurOwnIntegrityLevelIsTypedInto) {
    FocusedWindow& window = focused_window();
    ASSERT_TRUE(window.has_focus());
    const out::IntegrityLevels levels = out::system_foreground_window().integrity_levels();
    // With our own level unknown, _input_blocked lets everything through, and the checks below
    // would pass without comparing any levels.
    ASSERT_TRUE(levels.ours.has_value());
    EXPECT_EQ(levels.target, levels.ours);
    EXPECT_FALSE(levels.target_refused);
    EXPECT_FALSE(out::_input_blocked(levels));

    // The explicit length keeps the NUL in the string; built from the literal alone, it would end
    // before it.
    put_clipboard_units(std::u16string(u"régi\0", 5));
    EXPECT_EQ(out::inject_text_with_fallback("Jó napot"), out::Delivery::typed);
    // Eight characters of "Jó napot" and the trailing space added by default make 9.
    ASSERT_TRUE(window.wait_for([&] { return window.chars_unlocked() >= 9; }));
    window.settle();
    EXPECT_EQ(utf16_to_utf8(window.chars()), "Jó napot ");
    EXPECT_EQ(text_of(raw_clipboard_block()), std::u16string(u"régi\0", 5));
}

TEST(Win32Typing, KeyCommandsReachTheSystemAsVirtualKeys) {
    FocusedWindow& window = focused_window();
    ASSERT_TRUE(window.has_focus());
    out::send_ctrl_z();
    out::send_backspace();
    const std::vector<HookEvent> expected = {
        {WM_KEYDOWN, VK_CONTROL, 0, INJECTED}, {WM_KEYDOWN, 'Z', 0, INJECTED},
        {WM_KEYUP, 'Z', 0, INJECTED_UP},       {WM_KEYUP, VK_CONTROL, 0, INJECTED_UP},
        {WM_KEYDOWN, VK_BACK, 0, INJECTED},    {WM_KEYUP, VK_BACK, 0, INJECTED_UP}};
    ASSERT_TRUE(window.wait_for([&] { return window.hook_count_unlocked() >= expected.size(); }));
    window.settle();
    EXPECT_EQ(window.hook_events(), expected);
}

TEST(Win32Clipboard, WritesExactlyTheUnitsAndOneNul) {
    // The empty text must give a block holding a single NUL, not a missing block. The lone
    // surrogate 0xD800 must come back unchanged, which a detour through UTF-8 would not allow.
    for (const std::u16string& units :
         {std::u16string(u"ab"), std::u16string(), std::u16string(u"x\xD800y\U0001F600")}) {
        for (auto history : {out::ClipboardHistory::excluded, out::ClipboardHistory::allowed}) {
            out::system_clipboard().set_text(units, history);
            EXPECT_EQ(text_of(raw_clipboard_block()), units + u'\0');
        }
    }
}

// The three formats read back as Windows' clipboard history would read them; a text meant for
// the user carries none of them, and a marked text set after it replaces them all.
TEST(Win32Clipboard, TextKeptOutOfTheHistoryCarriesTheThreeMarkers) {
    out::system_clipboard().set_text(u"titok", out::ClipboardHistory::excluded);
    EXPECT_EQ(history_markers(), MARKED);
    EXPECT_EQ(text_of(raw_clipboard_block()), std::u16string(u"titok") + u'\0');
    out::system_clipboard().set_text(u"neked", out::ClipboardHistory::allowed);
    EXPECT_EQ(history_markers(), UNMARKED);
    EXPECT_EQ(text_of(raw_clipboard_block()), std::u16string(u"neked") + u'\0');
}

// (A block without any NUL cannot be staged here: Wine terminates CF_UNICODETEXT blocks itself.)
TEST(Win32Clipboard, ReadsUpToTheFirstNulWithinTheBlock) {
    struct Case {
        std::u16string block;
        std::optional<std::u16string> read;
    };
    // The lengths count the units including every NUL. The second case expects an empty text,
    // which is a value, unlike the absent result expected for the image below.
    const std::vector<Case> cases = {
        {std::u16string(u"ab\0cd\0", 6), u"ab"},
        {std::u16string(u"\0", 1), u""},
        {std::u16string(u"x\xDC00y\0", 4), u"x\xDC00y"},
    };
    for (const auto& c : cases) {
        put_clipboard_units(c.block);
        EXPECT_EQ(text_of(out::system_clipboard().get_text()), text_of(c.read));
    }
    put_clipboard_image();
    EXPECT_FALSE(out::system_clipboard().get_text().has_value());
}

// Each old clipboard content is put back as the units that were saved, in CF_UNICODETEXT only
// with the history markers; the dictation the window pasted carried them too.
TEST(Win32Paste, OldTextComesBackAsSavedAndBothStayOutOfTheHistory) {
    FocusedWindow& window = focused_window();
    ASSERT_TRUE(window.has_focus());
    struct Case {
        std::u16string old_block;
        std::u16string restored_block;
    };
    const std::vector<Case> cases = {
        {std::u16string(u"ab\0cd\0", 6), std::u16string(u"ab\0", 3)},
        {std::u16string(u"x\xD800y\0", 4), std::u16string(u"x\xD800y\0", 4)},
        {std::u16string(u"\0", 1), std::u16string(u"\0", 1)},
    };
    // The window's records are kept between the cases, so each round waits for one paste more than
    // the last; otherwise back() could still return the previous round's paste.
    std::size_t pastes = 0;
    for (const auto& c : cases) {
        put_clipboard_units(c.old_block);
        out::paste_text_via_clipboard("diktált");
        ++pastes;
        ASSERT_TRUE(window.wait_for([&] { return window.paste_count_unlocked() >= pastes; }));
        EXPECT_EQ(utf16_to_utf8(window.pastes().back()), "diktált");
        EXPECT_EQ(window.paste_markers().back(), MARKED);
        // Of "ab\0cd\0" only "ab" and a new NUL return, because reading stops at the first NUL and
        // the rest is not saved.
        EXPECT_EQ(text_of(raw_clipboard_block()), c.restored_block);
        EXPECT_EQ(history_markers(), MARKED);
    }
}

TEST(Win32Paste, ImageOnlyClipboardKeepsThePastedText) {
    FocusedWindow& window = focused_window();
    ASSERT_TRUE(window.has_focus());
    put_clipboard_image();
    out::paste_text_via_clipboard("szöveg");
    ASSERT_TRUE(window.wait_for([&] { return window.paste_count_unlocked() >= 1; }));
    EXPECT_EQ(utf16_to_utf8(window.pastes()[0]), "szöveg");
    EXPECT_EQ(text_of(raw_clipboard_block()), std::u16string(u"szöveg") + u'\0');
    // Setting the text replaced the image, and with no text saved there was nothing to put back.
    EXPECT_FALSE(clipboard_has(CF_DIB));
}

TEST(Win32Paste, WindowHandlingCtrlVLateStillPastesTheDictation) {
    // The 200 ms delay is shorter than the half second the paste waits before it restores the old
    // text, so the window reads the clipboard while the dictation is still on it.
    FocusedWindow& window = focused_window(200);
    ASSERT_TRUE(window.has_focus());
    put_clipboard_units(std::u16string(u"régi\0", 5));
    out::paste_text_via_clipboard("diktált szöveg");
    // Checked without waiting, since the old text is put back before the call returns.
    EXPECT_EQ(text_of(raw_clipboard_block()), std::u16string(u"régi\0", 5));
    ASSERT_TRUE(window.wait_for([&] { return window.paste_count_unlocked() >= 1; }));
    EXPECT_EQ(utf16_to_utf8(window.pastes()[0]), "diktált szöveg");
}

// Another program's thread holding the clipboard open with its own window.
class ClipboardHolder {
  public:
    ClipboardHolder() {
        thread_ = std::thread([this] {
            // A message-only window is invisible and takes no focus from the test window. It gives
            // the clipboard a real owner, so opening it from elsewhere fails.
            HWND owner = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                         nullptr, GetModuleHandleW(nullptr), nullptr);
            const BOOL opened = OpenClipboard(owner);
            std::unique_lock lock(m_);
            held_ = opened != 0;
            ready_ = true;
            cv_.notify_all();
            // Parks the thread with the clipboard open. The same thread has to close it, so the
            // destructor can only signal and wait.
            cv_.wait(lock, [this] { return release_; });
            if (opened) CloseClipboard();
            DestroyWindow(owner);
        });
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return ready_; });
    }
    ~ClipboardHolder() {
        {
            std::lock_guard lock(m_);
            release_ = true;
        }
        cv_.notify_all();
        // Once the join returns the clipboard is closed, and the test can read it again.
        thread_.join();
    }
    // Written before ready_ under the mutex and not changed afterwards, so it can be read without
    // a lock once the constructor has returned.
    bool held() const { return held_; }

  private:
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false, held_ = false, release_ = false;
};

TEST(Win32Paste, ClipboardHeldByAnotherThreadFailsWithOpenClipboardsCode) {
    FocusedWindow& window = focused_window();
    ASSERT_TRUE(window.has_focus());
    put_clipboard_units(std::u16string(u"régi\0", 5));
    // Three different start values, so a call that unexpectedly throws nothing leaves a code that
    // cannot match the others.
    int open_code = -1, set_code = -2, paste_code = -3;
    {
        ClipboardHolder holder;
        ASSERT_TRUE(holder.held());
        ASSERT_FALSE(OpenClipboard(nullptr));
        // Fetched before the calls below, which may overwrite the thread's last error.
        open_code = static_cast<int>(GetLastError());

        EXPECT_FALSE(out::system_clipboard().get_text().has_value());
        try {
            out::system_clipboard().set_text(u"új", out::ClipboardHistory::excluded);
        } catch (const OsError& e) {
            set_code = e.os_code();
        }
        try {
            out::paste_text_via_clipboard("új");
        } catch (const OsError& e) {
            paste_code = e.os_code();
        }
    }
    // Compared after the holder is gone, because the last check has to open the clipboard itself.
    EXPECT_EQ(set_code, open_code);
    EXPECT_EQ(paste_code, open_code);
    window.settle();
    EXPECT_EQ(window.key_downs('V'), 0) << "no Ctrl+V without the text on the clipboard";
    EXPECT_EQ(text_of(raw_clipboard_block()), std::u16string(u"régi\0", 5));
}
