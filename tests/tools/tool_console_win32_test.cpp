// The tools' console writer on a real console screen buffer: the text read back from the
// screen is the UTF-8 that was written, Hungarian letters included, whatever the code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <ostream>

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
