// tool_console: the command-line tools speak UTF-8 on their standard streams. A pipe or a file
// gets the bytes unchanged; a Windows console, whose code page may be 852 or 437, gets UTF-16
// through WriteConsoleW, and what is typed there arrives through ReadConsoleW, so Hungarian
// letters show and read right on any code page.
#pragma once

#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace voxmere::tool_console {

// Turns UTF-8 that arrives in pieces into UTF-16: a character split between two pieces is held
// back until it is whole; a malformed byte becomes U+FFFD. (console.cpp)
class Utf8Pieces {
  public:
    std::u16string feed(std::string_view bytes);
    // What is still held back, as U+FFFD: the input ended inside a character.
    std::u16string finish();

  private:
    std::string pending_;
};

// Windows only (console_win32.cpp):

// Points std::cin, std::cout and std::cerr at the console where the handle is one, and sets the
// others to binary mode (no CR LF translation). Call once, first thing in wmain.
void use_utf8_standard_streams();

// A stream buffer that writes UTF-8 to the console screen buffer handle (a HANDLE) with
// WriteConsoleW. It does not own the handle.
std::unique_ptr<std::streambuf> make_console_writer(void* console_handle);
// A stream buffer that reads what is typed into the console input handle with ReadConsoleW, as
// UTF-8 with "\n" line ends; Ctrl+Z at the start of a line ends the input.
std::unique_ptr<std::streambuf> make_console_reader(void* console_handle);

}  // namespace voxmere::tool_console
