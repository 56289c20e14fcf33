// Start at login against the real per-user entry: the XDG autostart file on Linux (in a
// temporary XDG_CONFIG_HOME), the current user's Run key on Windows (under Wine, in the test's
// own prefix).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_support.hpp"
#include "voxmere/desktop_shell.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace voxmere;
using voxmere::testing::TempDir;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
const fs::path HERE = L"C:\\Program Files\\Vox mere\\voxmere.exe";
const fs::path OTHER_COPY = L"C:\\Users\\me\\Downloads\\voxmere\\voxmere.exe";

std::wstring run_value() {
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    const LONG rc =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                     L"Voxmere", RRF_RT_REG_SZ, nullptr, data, &size);
    return rc == ERROR_SUCCESS ? std::wstring(data) : L"<none>";
}

// What the Task Manager writes when the user switches the entry off.
void switch_off_in_task_manager() {
    const BYTE off[12] = {3};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                              L"StartupApproved\\Run",
                              0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"Voxmere", 0, REG_BINARY, off, sizeof off), ERROR_SUCCESS);
    RegCloseKey(key);
}

class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override { tray::set_autostart(HERE, false); }
    void TearDown() override { tray::set_autostart(HERE, false); }
};
#else
const fs::path HERE = "/opt/Vox mere/$HOME/100%/voxmere";
const fs::path OTHER_COPY = "/home/me/voxmere/build/voxmere";

class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old != nullptr) saved_ = old;
        setenv("XDG_CONFIG_HOME", voxmere::testing::utf8(tmp_.path()).c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    fs::path entry() const { return tmp_.path() / "autostart" / "voxmere.desktop"; }

    TempDir tmp_{"vx-autostart"};
    std::optional<std::string> saved_;
};
#endif

}  // namespace

// Catches an entry that is not written or not removed, a check that trusts an entry for another
// copy of the program, and an entry switched off by the desktop that still shows as on.
TEST_F(AutostartTest, AddsAndRemovesTheEntryAndKnowsWhetherItStartsThisProgram) {
    EXPECT_FALSE(tray::autostart_enabled(HERE));
    tray::set_autostart(OTHER_COPY, true);
    EXPECT_FALSE(tray::autostart_enabled(HERE)) << "the entry starts another copy";
    EXPECT_TRUE(tray::autostart_enabled(OTHER_COPY));
    tray::set_autostart(HERE, true);
    EXPECT_TRUE(tray::autostart_enabled(HERE)) << "checking points it here";
    EXPECT_FALSE(tray::autostart_enabled(OTHER_COPY));
#ifdef _WIN32
    // The installer's form: the quoted path.
    EXPECT_EQ(run_value(), L"\"" + HERE.wstring() + L"\"");
    switch_off_in_task_manager();
    EXPECT_FALSE(tray::autostart_enabled(HERE));
    tray::set_autostart(HERE, true);
    EXPECT_TRUE(tray::autostart_enabled(HERE)) << "checking it switches it on again";
    tray::set_autostart(HERE, false);
    EXPECT_EQ(run_value(), L"<none>");
#else
    // The path as one argument: quoted, with the characters the Exec key reserves escaped.
    const std::string text = voxmere::testing::read_file(entry());
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Voxmere\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/Vox mere/\\\\$HOME/100%%/voxmere\"\n"), std::string::npos)
        << text;
    voxmere::testing::write_file(entry(), text + "Hidden=true\n");
    EXPECT_FALSE(tray::autostart_enabled(HERE)) << "hidden by the desktop";
    tray::set_autostart(HERE, true);
    EXPECT_TRUE(tray::autostart_enabled(HERE));
    tray::set_autostart(HERE, false);
    EXPECT_FALSE(fs::exists(entry()));
#endif
    EXPECT_FALSE(tray::autostart_enabled(HERE));
    EXPECT_NO_THROW(tray::set_autostart(HERE, false)) << "nothing to remove is no failure";
}
