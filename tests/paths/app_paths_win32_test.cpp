// The Win32 side of the base folder, run under Wine: the wide environment, GetModuleFileNameW
// from a folder with accented letters, the Program Files rule, and copying with times.
#include <gtest/gtest.h>
#include <windows.h>

#include "app_paths_internal.hpp"
#include "test_support.hpp"
#include "voxmere/app_paths.hpp"
#include "voxmere/text.hpp"

namespace fs = std::filesystem;
using namespace voxmere;
using namespace voxmere::app_paths;
using voxmere::testing::read_file;
using voxmere::testing::TempDir;
using voxmere::testing::write_file;

namespace {

// Child mode: report what the running copy of this program sees, then exit.
int child_main(const std::wstring& out_file) {
    std::string report = path_to_utf8(system_environment().executable_dir()) + "\n";
    // get_base_dir throws when its folder cannot be created. The message then takes the place of
    // the second line, so the parent still gets a report and its failed comparison shows the
    // cause.
    try {
        report += path_to_utf8(get_base_dir()) + "\n";
    } catch (const std::exception& e) {
        report += std::string("error: ") + e.what() + "\n";
    }
    write_file(fs::path(out_file), report);
    return 0;
}

// The returned length n does not count the closing null, so the string is built from the buffer
// and n. The buffer holds 4 * 260 = 1040 wide characters.
fs::path self_path() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    return fs::path(std::wstring(buf, n));
}

// Copies this test program into dir and runs it in child mode; returns its two report lines.
std::vector<std::string> run_copy_in(const fs::path& dir, const fs::path& out) {
    fs::create_directories(dir);
    const fs::path exe = dir / "vx_child.exe";
    fs::copy_file(self_path(), exe, fs::copy_options::overwrite_existing);
    // CreateProcessW below gets a null environment block, so the child inherits this process's
    // variables. The variable must therefore be set before the start; main sees it in the child
    // and enters child mode.
    SetEnvironmentVariableW(L"VX_CHILD_OUT", out.c_str());
    // The quotes keep a path with blanks, such as one under "Program Files", as a single argument.
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // literal.
    std::wstring cmd = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi);
    // The child has its own copy of the environment by now, so clearing the variable here does not
    // affect it. This comes before the check of ok, so a failed start clears it too.
    SetEnvironmentVariableW(L"VX_CHILD_OUT", nullptr);
    // The empty list makes the callers' check for two lines fail.
    if (!ok) return {};
    // The report is complete only when the child has ended, and Windows does not delete the file
    // of a running program, so both read_file and remove_all must come after this wait.
    WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::vector<std::string> lines;
    std::string text = read_file(out), line;
    // A line counts only once its '\n' is met: "a\nb\n" gives two lines, while a tail without a
    // line break is dropped.
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // The folder may lie outside the caller's TempDir, as the one under Program Files does, so it
    // is removed here.
    fs::remove_all(dir);
    return lines;
}

// An unset variable gives n = 0 and so an empty string. The cast works because wchar_t is a 16-bit
// UTF-16 unit on Windows.
std::string env_utf8(const wchar_t* name) {
    wchar_t buf[1024];
    const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
    return utf16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(buf), n));
}

}  // namespace

TEST(Win32Environment, ReadsWideValuesAndTellsEmptyFromUnset) {
    const auto& env = system_environment();
    SetEnvironmentVariableW(L"VX_TEST_VAR", L"K\u00f6rdi \u00c1bel \u0151");
    EXPECT_EQ(env.getenv("VX_TEST_VAR"), std::optional<std::string>("Kördi Ábel ő"));
    // An empty string sets an empty value, while the null pointer below deletes the variable.
    // GetEnvironmentVariableW returns 0 for both, so the length alone cannot tell them apart.
    SetEnvironmentVariableW(L"VX_TEST_VAR", L"");
    EXPECT_EQ(env.getenv("VX_TEST_VAR"), std::optional<std::string>(""));
    SetEnvironmentVariableW(L"VX_TEST_VAR", nullptr);
    EXPECT_EQ(env.getenv("VX_TEST_VAR"), std::nullopt);
}

TEST(Win32Environment, OverrideWithAccentsIsCreated) {
    TempDir tmp;
    const fs::path wanted = tmp / "Kördi Ábel/ű";
    const std::wstring value = L"  " + wanted.wstring() + L" ";
    SetEnvironmentVariableW(L"VOXMERE_HOME", value.c_str());
    const fs::path got = get_base_dir();
    // Cleared at once, because later tests call get_base_dir or start children that inherit this
    // environment.
    SetEnvironmentVariableW(L"VOXMERE_HOME", nullptr);
    EXPECT_EQ(got, wanted);
    EXPECT_TRUE(fs::is_directory(wanted));
}

TEST(Win32ExecutableFolder, ComesFromGetModuleFileNameWWithAccents) {
    TempDir tmp;
    const fs::path dir = tmp / "Kördi Ábel ő";
    const auto lines = run_copy_in(dir, tmp / "out.txt");
    ASSERT_EQ(lines.size(), 2u);
    // The child reports a resolved path, so the temporary folder is resolved too before comparing.
    EXPECT_EQ(path_from_utf8(lines[0]),
              fs::canonical(tmp.path()) / voxmere::testing::u8path("Kördi Ábel ő"));
    // A writable folder outside Program Files is the base folder itself.
    EXPECT_EQ(lines[1], lines[0]);
}

TEST(Win32ExecutableFolder, UnderProgramFilesTheUserFolderIsUsed) {
    const std::string pf = env_utf8(L"ProgramFiles");
    // With an empty value the copy would go to a relative "Voxmere Test" folder, so the test stops
    // here.
    ASSERT_FALSE(pf.empty());
    TempDir tmp;
    SetEnvironmentVariableW(L"LOCALAPPDATA", (tmp.path() / L"Local \u00c1").c_str());
    const auto lines = run_copy_in(path_from_utf8(pf) / "Voxmere Test", tmp / "out.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(path_from_utf8(lines[1]), tmp / "Local Á/Voxmere");
    EXPECT_TRUE(fs::is_directory(tmp / "Local Á/Voxmere"));
}

TEST(Win32ProgramFiles, CaseIsIgnoredWithTheSystemsMapping) {
    EXPECT_EQ(_lower_text("C:\\PROGRAM FILES\\ÁRVÍZTŰRŐ"), "c:\\program files\\árvíztűrő");
    EXPECT_TRUE(
        _looks_like_program_files(path_from_utf8(_lower_text(env_utf8(L"ProgramFiles") + "\\X"))));
}

TEST(Win32Seeding, CopyKeepsContentAndTimes) {
    TempDir tmp;
    const fs::path from = tmp / "ő.json", to = tmp / "copy/ő.json";
    write_file(from, "{\"a\": 1}");
    fs::create_directories(to.parent_path());
    HANDLE h =
        CreateFileW(from.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // FILETIME lists its low half first. The two times differ, so a copy that swapped them would
    // be caught.
    FILETIME accessed{0x1234000, 0x01D00000}, written{0x5678000, 0x01C00000};
    ASSERT_TRUE(SetFileTime(h, nullptr, &accessed, &written));
    // The handle was opened without sharing, so the copy could not open the source while it is
    // held.
    CloseHandle(h);

    _copy_file_keeping_times(from, to);
    // Asking for attributes only reads no data, so the check itself leaves the access time alone.
    h = CreateFileW(to.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME c, a, w;
    ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
    CloseHandle(h);
    EXPECT_EQ(CompareFileTime(&w, &written), 0);
    EXPECT_EQ(CompareFileTime(&a, &accessed), 0);
    // Read the content only now: reading moves the access time.
    EXPECT_EQ(read_file(to), "{\"a\": 1}");
    // Never over an existing file.
    EXPECT_ANY_THROW(_copy_file_keeping_times(from, to));
}

int main(int argc, char** argv) {
    wchar_t out[MAX_PATH * 4];
    // Checked before GoogleTest starts, so a child writes its report without running tests or
    // starting further children. An unset variable gives 0 and leads to the normal run.
    if (GetEnvironmentVariableW(L"VX_CHILD_OUT", out, MAX_PATH * 4) > 0) return child_main(out);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
