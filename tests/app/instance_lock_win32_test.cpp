// The one-instance mutex under Wine: a second claim fails while the first is held, in a second
// process as in this one, and the name is free again once the holder is gone.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "voxmere/instance_lock.hpp"

using voxmere::tray::InstanceLock;

namespace {

constexpr const wchar_t* CHILD_VARIABLE = L"VOXMERE_INSTANCE_CHILD";

// Runs this test program again as the child case; 1: the child got the lock, 0: it found it
// held.
DWORD claim_in_child() {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_filter=InstanceLockChild.*";
    SetEnvironmentVariableW(CHILD_VARIABLE, L"1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(CHILD_VARIABLE, nullptr);
    if (!started) return 100;
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 101;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

}  // namespace

// Only meaningful when started by claim_in_child.
TEST(InstanceLockChild, ReportsWhatItFound) {
    if (GetEnvironmentVariableW(CHILD_VARIABLE, nullptr, 0) == 0) GTEST_SKIP();
    std::exit(InstanceLock().held() ? 1 : 0);
}

TEST(InstanceLockWin32, ASecondClaimFailsUntilTheFirstIsGone) {
    {
        InstanceLock first;
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(InstanceLock().held());
        EXPECT_EQ(claim_in_child(), 0u);
    }
    EXPECT_EQ(claim_in_child(), 1u);
    EXPECT_TRUE(InstanceLock().held());
}
