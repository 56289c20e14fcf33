#include "voxmere/app_paths.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app_paths_internal.hpp"
#include "os_test_support.hpp"
#include "test_support.hpp"
#include "voxmere/text.hpp"

namespace fs = std::filesystem;
using namespace voxmere;
using namespace voxmere::app_paths;
using voxmere::testing::read_file;
using voxmere::testing::TempDir;
using voxmere::testing::write_file;

namespace {

// A scripted system: variables, executable folder and home folder under a temporary folder.
struct FakeSystem {
    // The transparent comparator lets find take a string_view without building a string first.
    std::map<std::string, std::string, std::less<>> vars;
    fs::path exe_dir;
    fs::path home;

    // The callables capture this and read the members at call time, so a test may change vars or
    // exe_dir between calls. The FakeSystem must outlive the Environment it hands out.
    Environment env() const {
        return Environment{[this](std::string_view name) -> std::optional<std::string> {
                               auto it = vars.find(name);
                               // A missing name gives nullopt, while a name set to "" gives an
                               // empty string; UserFolderComesFromLocalAppDataOrHome depends on
                               // that difference.
                               if (it == vars.end()) return std::nullopt;
                               return it->second;
                           },
                           [this] { return exe_dir; }, [this] { return home; }};
    }
};

class BaseDirTest : public ::testing::Test {
  protected:
    // Creates only the executable folder. The home and local folders stay missing, so a test that
    // ends in the user folder starts without it.
    BaseDirTest() {
        sys.exe_dir = tmp / "Kördi Ábel/app";
        sys.home = tmp / "home/Ábel";
        sys.vars["LOCALAPPDATA"] = path_to_utf8(tmp / "local ő");
        fs::create_directories(sys.exe_dir);
    }
    TempDir tmp{"vx-paths"};
    FakeSystem sys;
};

// Runs f with the working directory set to dir.
template <typename F>
auto in_directory(const fs::path& dir, F f) {
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    // The destructor restores the old folder even when f throws. The result is built before that,
    // so a relative path comes back as it was, but by then it no longer refers to dir. The working
    // directory belongs to the whole process.
    struct Back {
        fs::path old;
        ~Back() { fs::current_path(old); }
    } back{old};
    return f();
}

}  // namespace

TEST_F(BaseDirTest, OverrideIsTrimmedCreatedAndWinsEvenUnderProgramFiles) {
    const fs::path wanted = tmp / "Program Files/Kördi home/deep";
    sys.vars["ProgramFiles"] = path_to_utf8(tmp / "Program Files");
    // The outer space, tab and U+3000 must go, while the blanks inside "Program Files" and "Kördi
    // home" must stay.
    sys.vars["VOXMERE_HOME"] = " \t" + path_to_utf8(wanted) + "\u3000 ";
    EXPECT_EQ(get_base_dir(sys.env()), wanted);
    EXPECT_TRUE(fs::is_directory(wanted));
}

TEST_F(BaseDirTest, BlankOverrideCountsAsUnset) {
    // U+00A0 counts as blank too, so nothing is left after trimming and the writable executable
    // folder is chosen.
    sys.vars["VOXMERE_HOME"] = " \u00A0\t ";
    EXPECT_EQ(get_base_dir(sys.env()), sys.exe_dir);
    // Choosing the executable folder involves a write probe, whose file must be gone afterwards.
    EXPECT_FALSE(fs::exists(sys.exe_dir / ".__vx_write_test__"));
}

TEST_F(BaseDirTest, RelativeOverrideStaysRelativeToTheWorkingDirectory) {
    sys.vars["VOXMERE_HOME"] = "rel/Kördi";
    const fs::path got = in_directory(tmp.path(), [&] { return get_base_dir(sys.env()); });
    EXPECT_EQ(got, voxmere::testing::u8path("rel/Kördi"));
    // The folder was created while tmp was the working directory, so it is looked up through tmp
    // now that the old one is back.
    EXPECT_TRUE(fs::is_directory(tmp / "rel/Kördi"));
}

TEST_F(BaseDirTest, OverrideNamingAFileFails) {
    write_file(tmp / "afile", "x");
    sys.vars["VOXMERE_HOME"] = path_to_utf8(tmp / "afile");
    // An override that cannot be made a folder is an error for the caller; there is no fallback to
    // the executable folder.
    EXPECT_THROW(get_base_dir(sys.env()), fs::filesystem_error);
}

TEST_F(BaseDirTest, ProgramFilesPrefixLeadsToTheUserFolderWithoutProbing) {
    // Each executable folder below must not be probed: it does not exist, and a probe would
    // create it.
    const struct {
        std::string program_files;
        std::string exe_dir;
    } cases[] = {
        {path_to_utf8(tmp / "Program Files"), path_to_utf8(tmp / "Program Files/Voxmere")},
        // A sibling whose name only continues the prefix still matches.
        {path_to_utf8(tmp / "Program Files"), path_to_utf8(tmp / "Program Files Extra/Vx")},
        // Case is ignored on both sides, accented letters included.
        {path_to_utf8(tmp / "PROGRAM FILES ÁRVÍZ"), path_to_utf8(tmp / "program files árvíz/x")},
        // An empty variable matches every path.
        {"", path_to_utf8(tmp / "anywhere")},
    };
    for (const auto& c : cases) {
        sys.vars["ProgramFiles"] = c.program_files;
        sys.exe_dir = path_from_utf8(c.exe_dir);
        EXPECT_EQ(get_base_dir(sys.env()), tmp / "local ő/Voxmere") << c.exe_dir;
        EXPECT_FALSE(fs::exists(sys.exe_dir)) << "probed " << c.exe_dir;
    }
    // The per-user Program Files, where the installer puts the program.
    sys.vars["ProgramFiles"] = path_to_utf8(tmp / "Program Files");
    // (Composed, so that Windows' separators are the system's own.)
    sys.exe_dir = tmp / "local ő" / "Programs" / "Voxmere";
    EXPECT_EQ(get_base_dir(sys.env()), tmp / "local ő/Voxmere");
    EXPECT_FALSE(fs::exists(sys.exe_dir)) << "probed the per-user Program Files";
    EXPECT_TRUE(_looks_like_program_files(tmp / "LOCAL Ő" / "programs", sys.env()));
    EXPECT_FALSE(_looks_like_program_files(tmp / "local ő/Voxmere", sys.env()));
    sys.vars.erase("LOCALAPPDATA");
    EXPECT_FALSE(_looks_like_program_files(sys.exe_dir, sys.env()));
    // The x86 variable is tested too.
    sys.vars.erase("ProgramFiles");
    sys.vars["ProgramFiles(x86)"] = path_to_utf8(tmp / "PF86");
    EXPECT_TRUE(_looks_like_program_files(tmp / "pf86/a", sys.env()));
    EXPECT_FALSE(_looks_like_program_files(tmp / "PF8", sys.env()));
}

TEST_F(BaseDirTest, DefaultProgramFilesTextsNeverMatchLinuxPaths) {
    // The fixture sets neither Program Files variable, so built-in default texts are compared
    // here.
    EXPECT_FALSE(_looks_like_program_files("/usr/bin", sys.env()));
    EXPECT_TRUE(_looks_like_program_files("c:\\program files\\x", sys.env()));
    EXPECT_TRUE(_looks_like_program_files("C:\\PROGRAM FILES (X86)", sys.env()));
}

TEST_F(BaseDirTest, UnwritableExecutableFolderLeadsToTheUserFolder) {
    // A folder below a regular file can be neither created nor written, even by root.
    write_file(tmp / "blocker", "x");
    sys.exe_dir = tmp / "blocker/app";
    EXPECT_EQ(get_base_dir(sys.env()), tmp / "local ő/Voxmere");
    // Permission bits do not stop a privileged user such as root, so this part runs only where
    // they take effect.
    if (voxmere::testing::read_only_folders_refuse_writes()) {
        sys.exe_dir = tmp / "ro";
        fs::create_directories(sys.exe_dir);
        fs::permissions(sys.exe_dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(get_base_dir(sys.env()), tmp / "local ő/Voxmere");
    }
}

TEST_F(BaseDirTest, UserFolderComesFromLocalAppDataOrHome) {
    write_file(tmp / "blocker", "x");
    sys.exe_dir = tmp / "blocker/app";
    sys.vars.erase("LOCALAPPDATA");
    // With the variable unset, the user folder is placed below the home folder.
    EXPECT_EQ(get_base_dir(sys.env()), sys.home / "Voxmere");
    // Set but empty is not the same as unset: the home folder is not used and the result is the
    // bare relative "Voxmere". The call therefore runs inside tmp, so that the folder is created
    // there.
    sys.vars["LOCALAPPDATA"] = "";
    const fs::path got = in_directory(tmp.path(), [&] { return get_base_dir(sys.env()); });
    EXPECT_EQ(got, fs::path("Voxmere"));
    EXPECT_TRUE(fs::is_directory(tmp / "Voxmere"));
}

TEST_F(BaseDirTest, UserFolderThatCannotBeCreatedFails) {
    write_file(tmp / "blocker", "x");
    sys.exe_dir = tmp / "blocker/app";
    sys.vars["LOCALAPPDATA"] = path_to_utf8(tmp / "blocker");
    // Both the executable folder and the local folder lie below a regular file. The home folder is
    // not tried as a third choice, so the error reaches the caller.
    EXPECT_THROW(get_base_dir(sys.env()), fs::filesystem_error);
}

TEST(WritableProbe, LeavesNothingBehindAndNeverThrows) {
    TempDir tmp;
    // The probe creates missing parent folders, and the new folder stays behind empty.
    EXPECT_TRUE(_is_writable_dir(tmp / "new/Kördi"));
    EXPECT_TRUE(fs::is_empty(tmp / "new/Kördi"));
    // An old probe file is overwritten and removed.
    write_file(tmp / ".__vx_write_test__", "old");
    EXPECT_TRUE(_is_writable_dir(tmp.path()));
    EXPECT_FALSE(fs::exists(tmp / ".__vx_write_test__"));
    // A folder in the probe's place makes the write fail.
    fs::create_directories(tmp / "d/.__vx_write_test__");
    EXPECT_FALSE(_is_writable_dir(tmp / "d"));
}

// The shipped files sit in the executable folder of the scripted system. tmp must be declared
// before res and base, whose initializers use it. The base folder is not created here, so seeding
// has to do it.
class SeedingTest : public ::testing::Test {
  protected:
    SeedingTest() {
        sys.exe_dir = tmp / "res";
        write_file(res / "command_words_hu.json", "{\"commands\": {}}\n");
        write_file(res / "replacements.json", "{\"kft\": \"Kft.\"}\n");
        write_file(res / "sounds/start.wav", "RIFF1");
        write_file(res / "sounds/ő.wav", "RIFF2");
        write_file(res / "sounds/sub/inner.wav", "RIFF3");
    }
    TempDir tmp{"vx-seed"};
    FakeSystem sys;
    fs::path res = tmp / "res";
    fs::path base = tmp / "base/Kördi Ábel";
};

TEST_F(SeedingTest, CopiesMissingFilesKeepingContentTimesAndPermissions) {
    const fs::path src = res / "replacements.json";
    // Sub-second parts in the 100 ns steps that Windows keeps.
    const voxmere::testing::FileTimes times{1'000'000'000'000'000'500, 1'100'000'000'000'000'700};
    // Set last, because writing the file would move its times. The trailing 500 and 700 ns would
    // be lost by a copy that rounds to microseconds or seconds.
    voxmere::testing::set_file_times(src, times);
    // Read-only: the one permission bit that Windows has.
    fs::permissions(src, fs::perms::owner_read | fs::perms::group_read);
    // Read back instead of assumed, since a platform may keep fewer bits than were asked for.
    const fs::perms shipped = fs::status(src).permissions();
    // If the write bit were still set, comparing permissions below would not show that read-only
    // is carried over.
    ASSERT_EQ(shipped & fs::perms::owner_write, fs::perms::none);

    ensure_runtime_files(base, sys.env());

    EXPECT_EQ(fs::status(base / "replacements.json").permissions(), shipped);
    const voxmere::testing::FileTimes copied =
        voxmere::testing::file_times(base / "replacements.json");
    EXPECT_EQ(copied.modified_ns, times.modified_ns);
    EXPECT_EQ(copied.accessed_ns, times.accessed_ns);
    // Read the contents only now: reading moves the access time.
    EXPECT_EQ(read_file(base / "replacements.json"), read_file(src));
    EXPECT_EQ(read_file(base / "command_words_hu.json"), read_file(res / "command_words_hu.json"));
    // Only the top-level regular files of sounds/ are copied.
    EXPECT_EQ(read_file(base / "sounds/ő.wav"), "RIFF2");
    EXPECT_TRUE(fs::exists(base / "sounds/start.wav"));
    EXPECT_FALSE(fs::exists(base / "sounds/sub"));
    EXPECT_TRUE(fs::is_directory(base / "models"));
}

TEST_F(SeedingTest, ExistingEntriesAreNeverReplaced) {
    write_file(base / "command_words_hu.json", "{\"commands\": {\"x\": \"y\"}}\n");  // edited
    fs::create_directories(base / "replacements.json");  // a folder blocks the copy too
    write_file(base / "sounds/start.wav", "mine");
    write_file(base / "sounds/ő.wav", "RIFF2 and more");  // longer than the shipped one
    write_file(base / "models", "a file, left alone");

    ensure_runtime_files(base, sys.env());

    EXPECT_EQ(read_file(base / "command_words_hu.json"), "{\"commands\": {\"x\": \"y\"}}\n");
    EXPECT_TRUE(fs::is_directory(base / "replacements.json"));
    EXPECT_EQ(read_file(base / "sounds/start.wav"), "mine");
    EXPECT_EQ(read_file(base / "sounds/ő.wav"), "RIFF2 and more");
    EXPECT_EQ(read_file(base / "models"), "a file, left alone");
}

// Mended fault: seeding on a full disk left empty or part-written default files for good (the
// shipped commands were gone). A copy that fails leaves nothing, and a seeded file that is empty
// or a beginning of the shipped one is repaired at the next start.
TEST_F(SeedingTest, ACopyCutShortLeavesNothingAndAShortCopyIsRepaired) {
    const std::optional<bool> ran = voxmere::testing::run_with_file_size_limit(
        4, [&] { ensure_runtime_files(base, sys.env()); });
    if (!ran) GTEST_SKIP() << "no file size limit on this system";
    EXPECT_TRUE(*ran);
    for (const char* name : {"command_words_hu.json", "replacements.json", "sounds/start.wav"}) {
        EXPECT_FALSE(fs::exists(base / name)) << name << " holds " << read_file(base / name);
        EXPECT_FALSE(fs::exists(base / (std::string(name) + ".seed.tmp"))) << name;
    }

    write_file(base / "command_words_hu.json", "");
    write_file(base / "replacements.json", "{\"kft");
    write_file(base / "sounds/start.wav", "RIF");
    ensure_runtime_files(base, sys.env());
    EXPECT_EQ(read_file(base / "command_words_hu.json"), read_file(res / "command_words_hu.json"));
    EXPECT_EQ(read_file(base / "replacements.json"), read_file(res / "replacements.json"));
    EXPECT_EQ(read_file(base / "sounds/start.wav"), "RIFF1");
    EXPECT_EQ(read_file(base / "sounds/ő.wav"), "RIFF2");
}

// A failed copy of one seed file does not stop the other one, and a failed sounds step does not
// stop the models folder.
TEST_F(SeedingTest, EachFailureIsSwallowedWhereItHappens) {
    fs::remove(res / "command_words_hu.json");
    fs::create_directories(res / "command_words_hu.json");  // shipped as a folder: cannot copy
    write_file(base / "sounds", "a file where the folder belongs");

    ensure_runtime_files(base, sys.env());

    EXPECT_FALSE(fs::exists(base / "command_words_hu.json"));
    // command_words_hu.json failed to copy, yet this file still arrives.
    EXPECT_EQ(read_file(base / "replacements.json"), read_file(res / "replacements.json"));
    EXPECT_EQ(read_file(base / "sounds"), "a file where the folder belongs");
    EXPECT_TRUE(fs::is_directory(base / "models"));
}

TEST_F(SeedingTest, MissingShippedFilesAreSkippedSilently) {
    fs::remove(res / "command_words_hu.json");
    fs::remove_all(res / "sounds");
    ensure_runtime_files(base, sys.env());
    EXPECT_FALSE(fs::exists(base / "command_words_hu.json"));
    EXPECT_TRUE(fs::exists(base / "replacements.json"));
    // Without a shipped sounds folder, no empty one is made in the base folder.
    EXPECT_FALSE(fs::exists(base / "sounds"));
}

TEST_F(SeedingTest, ResourceFolderAsBaseFolderCopiesNothing) {
    const auto before = fs::last_write_time(res / "replacements.json");
    // Source and target are the same files here, so each one already exists and must stay
    // untouched; only models is new.
    ensure_runtime_files(res, sys.env());
    EXPECT_EQ(fs::last_write_time(res / "replacements.json"), before);
    EXPECT_TRUE(fs::is_directory(res / "models"));
}

TEST_F(SeedingTest, ABaseFolderThatCannotBeCreatedFails) {
    write_file(tmp / "blocker", "x");
    // Unlike a single failed copy, which is swallowed, a base folder that cannot be made is
    // reported to the caller.
    EXPECT_THROW(ensure_runtime_files(tmp / "blocker/base", sys.env()), fs::filesystem_error);
}

TEST(SystemEnvironment, ExecutableFolderIsAbsoluteAndResolved) {
    const fs::path dir = system_environment().executable_dir();
    EXPECT_TRUE(dir.is_absolute());
    // The macro must hold the file name of this test program, which proves that the folder is the
    // one it runs from.
    EXPECT_TRUE(fs::exists(dir / VOXMERE_TEST_EXECUTABLE_NAME));
    EXPECT_EQ(get_resource_dir(), dir);
}
