// The one-instance lock on Linux, in both of its forms: a second claim fails while the first is
// held, in another process as in this one, and the lock is free again once its holder is gone.
#include "voxmere/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "test_support.hpp"

using voxmere::testing::TempDir;
using voxmere::tray::InstanceLock;

namespace {

// 1: the child got the lock, 0: it found it held.
int claim_in_child() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 2;
        try {
            code = InstanceLock().held() ? 1 : 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstanceLockTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // Without a runtime folder the abstract socket serves; its name is per user, so another
        // Voxmere of this user on the machine would hold it.
        if (GetParam())
            ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
    TempDir tmp{"vx-instance"};
};

}  // namespace

TEST_P(InstanceLockTest, ASecondClaimFailsUntilTheFirstIsGone) {
    {
        InstanceLock first;
        if (!first.held() && !GetParam()) GTEST_SKIP() << "another Voxmere of this user runs";
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(InstanceLock().held());
        EXPECT_EQ(claim_in_child(), 0);
        if (GetParam()) {
            EXPECT_TRUE(std::filesystem::exists(tmp.path() / "voxmere.lock"));
        }
    }
    EXPECT_EQ(claim_in_child(), 1);
    EXPECT_TRUE(InstanceLock().held());
}

// The kernel drops the lock of a process that dies without cleaning up.
TEST_P(InstanceLockTest, AKilledHolderReleasesTheLock) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        static InstanceLock* lock = new InstanceLock();
        const char c = lock->held() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    if (c != 'y' && !GetParam()) GTEST_SKIP() << "another Voxmere of this user runs";
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(InstanceLock().held());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(InstanceLock().held());
    ::close(ready[0]);
    ::close(ready[1]);
}

INSTANTIATE_TEST_SUITE_P(RuntimeFolderAndAbstractSocket, InstanceLockTest, ::testing::Bool());
