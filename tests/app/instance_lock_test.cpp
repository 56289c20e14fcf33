// The one-instance lock on Linux: a second claim fails while the first is held, in another
// process as in this one, whatever that process's runtime folder; the lock is free again once
// its holder is gone. Each test runs on a display name of its own, so that a Voxmere running on
// this machine does not take part.
#include "voxmere/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "test_support.hpp"

using voxmere::testing::TempDir;
using voxmere::tray::_instance_display;
using voxmere::tray::InstanceLock;

namespace {

// 1: the child got the lock, 0: it found it held. prepare changes the child's environment.
int claim_in_child(const std::function<void()>& prepare = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 2;
        try {
            if (prepare) prepare();
            code = InstanceLock().held() ? 1 : 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

class InstanceLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("DISPLAY");
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    const std::string display = ":vx-test-" + std::to_string(::getpid());
    TempDir tmp{"vx-instance"};
};

}  // namespace

TEST_F(InstanceLockTest, ASecondClaimFailsUntilTheFirstIsGone) {
    {
        InstanceLock first;
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(InstanceLock().held());
        EXPECT_EQ(claim_in_child(), 0);
    }
    EXPECT_EQ(claim_in_child(), 1);
    EXPECT_TRUE(InstanceLock().held());
}

// Mended fault: the lock was a file in $XDG_RUNTIME_DIR, so a second start with another or no
// runtime folder (sudo, su, cron, autostart) ran fully and every dictation was typed twice. Only
// the user and the display count; another display is another session.
TEST_F(InstanceLockTest, OnlyTheUserAndTheDisplayDecide) {
    InstanceLock first;
    ASSERT_TRUE(first.held());
    TempDir other{"vx-instance-other"};
    const struct {
        const char* what;
        std::optional<std::string> runtime_dir, display;
        int expected;
    } cases[] = {
        {"another runtime folder", other.path().string(), display, 0},
        {"no runtime folder", std::nullopt, display, 0},
        {"a runtime folder that does not exist", "/nonexistent/run", display, 0},
        {"the same display with its screen number", tmp.path().string(), display + ".0", 0},
        {"another display", tmp.path().string(), display + "1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(claim_in_child([&] {
                      set_or_unset("XDG_RUNTIME_DIR", c.runtime_dir);
                      set_or_unset("DISPLAY", c.display);
                  }),
                  c.expected)
            << c.what;
    }
}

// The kernel drops the lock of a process that dies without cleaning up.
TEST_F(InstanceLockTest, AKilledHolderReleasesTheLock) {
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
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(InstanceLock().held());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(InstanceLock().held());
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(InstanceDisplay, DropsTheScreenNumberAndNothingElse) {
    EXPECT_EQ(_instance_display(nullptr), "");
    EXPECT_EQ(_instance_display(":0"), ":0");
    EXPECT_EQ(_instance_display(":0.0"), ":0");
    EXPECT_EQ(_instance_display(":1.2"), ":1");
    EXPECT_EQ(_instance_display("localhost:10.0"), "localhost:10");
    EXPECT_EQ(_instance_display("host.example:3"), "host.example:3");
}
