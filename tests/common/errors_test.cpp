/*
 * Pins the text that exceptions are turned into. Errors of different types go through
 * describe_error, which puts a kind name before the message and escapes line breaks, while
 * error_message returns the bare message. The OsError cases build the expected text from the
 * platform's own message functions, so no system wording is hard-coded.
 */
#include "voxmere/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "test_support.hpp"

using namespace voxmere;

TEST(ErrorDescription, NamesTheKindAndStaysOnOneLine) {
    // An exception_ptr lets one table hold unrelated types, even a thrown int, which has no what()
    // and so yields a kind with nothing after it.
    const struct {
        std::exception_ptr error;
        std::string expected;
    } cases[] = {
        {std::make_exception_ptr(Error(voxmere::ErrorKind::config, "bad\nfile\r\nhere")),
         "ConfigError: bad\\nfile\\r\\nhere"},
        {std::make_exception_ptr(LibraryError("PortAudio", "no microphone found")),
         "PortAudioError: no microphone found"},
        {std::make_exception_ptr(std::runtime_error("x\u2028y")), "RuntimeError: x\\u2028y"},
        {std::make_exception_ptr(std::invalid_argument("")), "ValueError: "},
        {std::make_exception_ptr(42), "UnknownError: "},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_error(c.error), c.expected);
}

TEST(ErrorDescription, OsErrorCarriesCodeAndSystemText) {
    const OsError e(ENOENT, "open x");
    EXPECT_EQ(e.os_code(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "open x: " + system_message(ENOENT));
    EXPECT_FALSE(system_message(ENOENT).empty());
    // rfind with position 0 tries only the start of the string, so this is a prefix test.
    EXPECT_EQ(describe_error(std::make_exception_ptr(e)).rfind("OSError: open x: ", 0), 0u);
    // Here the line break survives: escaping belongs to describe_error alone.
    EXPECT_EQ(
        error_message(std::make_exception_ptr(Error(voxmere::ErrorKind::value, "two\nlines"))),
        "two\nlines");
}

// Guards the message of a failed std::filesystem call: mingw-w64's library reports errno values,
// which read as unrelated Win32 errors when taken for system codes (EACCES, 13, is
// ERROR_INVALID_DATA there).
TEST(ErrorDescription, AStandardLibraryFailureKeepsItsOwnMessage) {
    const OsError generic(std::make_error_code(std::errc::permission_denied), "cannot move a");
    EXPECT_EQ(generic.os_code(), EACCES);
    EXPECT_EQ(std::string(generic.what()),
              "cannot move a: " + std::generic_category().message(EACCES));
    // The same constructor with the system category takes its text from system_message instead.
    const OsError system(std::error_code(ENOENT, std::system_category()), "cannot move b");
    EXPECT_EQ(std::string(system.what()), "cannot move b: " + system_message(ENOENT));
    EXPECT_EQ(describe_error(std::make_exception_ptr(generic)).rfind("OSError: ", 0), 0u);
}

TEST(ErrorDescription, FilesystemErrorsAreNamed) {
    voxmere::testing::TempDir tmp;
    voxmere::testing::write_file(tmp / "file", "x");
    try {
        // Fails because "file" is a regular file, so no directory can be made beneath it.
        std::filesystem::create_directories(tmp / "file/below");
        FAIL() << "expected a failure";
    } catch (const std::exception& e) {
        EXPECT_EQ(describe_error(e).rfind("FileSystemError: ", 0), 0u) << describe_error(e);
    }
}
