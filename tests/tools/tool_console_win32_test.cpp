// The tools' console streams on a real console: Hungarian letters written as UTF-8 reach the
// screen, and typed ones arrive as UTF-8, whatever the code pages.
#include <gtest/gtest.h>
#include <windows.h>

#include <istream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "voxmere/tool_console.hpp"

TEST(Win32ToolConsole, HungarianLettersReachTheScreenOnAnyCodePage) {
    // A console of the test's own: under Wine a process started from a pipe has none that
    // can make screen buffers.
    FreeConsole();
    AllocConsole();
    const HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                    CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (screen == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "no console screen buffer (error " << GetLastError() << ")";
    // The code page a Hungarian Windows console starts with; the bytes must not go through it.
    SetConsoleOutputCP(852);
    {
        const auto writer = voxmere::tool_console::make_console_writer(screen);
        std::ostream out(writer.get());
        const std::string text = "Kördi Ábel: árvíztűrő tükörfúrógép";
        // In small pieces, so that letters are cut between two writes.
        for (std::size_t i = 0; i < text.size(); i += 3) out << text.substr(i, 3);
        out.flush();
    }
    const std::wstring expected = L"Kördi Ábel: árvíztűrő tükörfúrógép";
    std::wstring seen(expected.size(), L' ');
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, seen.data(), static_cast<DWORD>(seen.size()),
                                            COORD{0, 0}, &read));
    seen.resize(read);
    EXPECT_EQ(seen, expected);
    CloseHandle(screen);
}

// What is typed in a console arrives as UTF-8 lines, whatever the input code page; Ctrl+Z at the
// start of a line ends the input.
TEST(Win32ToolConsole, TypedHungarianLettersArriveAsUtf8Lines) {
    FreeConsole();
    AllocConsole();
    const HANDLE input =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "no console input (error " << GetLastError() << ")";
    SetConsoleCP(852);
    SetConsoleMode(input, ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    std::vector<INPUT_RECORD> keys;
    for (wchar_t c : std::wstring(L"Kördi ő\r\x1a\r")) {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = TRUE;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.uChar.UnicodeChar = c;
        r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
        keys.push_back(r);
        r.Event.KeyEvent.bKeyDown = FALSE;
        keys.push_back(r);
    }
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputW(input, keys.data(), static_cast<DWORD>(keys.size()), &written));

    const auto reader = voxmere::tool_console::make_console_reader(input);
    std::istream in(reader.get());
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(all, "Kördi ő\n");
    CloseHandle(input);
}
