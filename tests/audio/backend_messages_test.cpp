// The audio back end's probing noise (ALSA's errors for every missing card, JACK's "server is
// not running") stays off standard error, unless the debug variable asks for it. Each run is a
// child process of this test, for the handlers are process-wide and set once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "os_test_support.hpp"
#include "test_support.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/mic_recorder.hpp"

namespace {

constexpr const char* CHILD_VARIABLE = "VX_BACKEND_MESSAGES_CHILD";

bool backend_noise(const std::string& err) {
    return err.find("ALSA lib") != std::string::npos || err.find("jack") != std::string::npos ||
           err.find("Jack") != std::string::npos;
}

}  // namespace

// The child's part: open the default input as the program does (it may well fail here).
TEST(BackendMessages, OpenTheStream) {
    const char* base = std::getenv(CHILD_VARIABLE);
    if (base == nullptr) GTEST_SKIP() << "run by QuietUnlessAskedFor";
    voxmere::audio::MicRecorder rec(16000, 1, base);
    try {
        rec.start_stream();
        rec.close();
    } catch (const voxmere::LibraryError&) {
    }
}

// Catches the 80-odd lines of probing noise at every start burying the program's own messages.
TEST(BackendMessages, QuietUnlessAskedFor) {
    voxmere::testing::TempDir base("vx-backend-messages");
    // The machine's ALSA plugins leak what they allocate and are unloaded before the leak check
    // could name them: theirs, not ours.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check = std::string(asan ? asan : "") + ":detect_leaks=0";
    const auto run = [&](std::optional<std::string> debug) {
        voxmere::testing::ChildProcess child("/proc/self/exe",
                                             {"--gtest_filter=BackendMessages.OpenTheStream"},
                                             {{CHILD_VARIABLE, base.path().string()},
                                              {"VOXMERE_AUDIO_DEBUG", debug},
                                              {"JACK_NO_START_SERVER", "1"},
                                              {"ASAN_OPTIONS", no_leak_check}});
        const auto done = child.finish();
        EXPECT_EQ(done.status, 0) << done.out << done.err;
        return done.err;
    };
    const std::string asked = run("1");
    if (!backend_noise(asked)) GTEST_SKIP() << "this machine's audio back end prints nothing";
    const std::string quiet = run(std::nullopt);
    EXPECT_FALSE(backend_noise(quiet)) << quiet;
}
