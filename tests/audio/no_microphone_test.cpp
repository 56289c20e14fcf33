// Without any input device the stream's failure says so in plain words. ALSA's default device
// is made playback-only through a temporary HOME's .asoundrc.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/mic_recorder.hpp"

using voxmere::audio::MicRecorder;

TEST(MicRecorderNoMicrophone, StreamAndRecordingFailWithAClearMessage) {
    voxmere::testing::TempDir home("vx-nomic");
    const auto asoundrc = home / ".asoundrc";
    voxmere::testing::write_file(asoundrc,
                                 "pcm.null { type null }\n"
                                 "pcm.!default { type asym  playback.pcm \"null\" }\n");
    // ALSA reads this file alone: no plugin modules of the machine's configuration.
    ASSERT_EQ(setenv("HOME", home.path().c_str(), 1), 0);
    ASSERT_EQ(setenv("ALSA_CONFIG_PATH", asoundrc.c_str(), 1), 0);
    ASSERT_EQ(setenv("JACK_NO_START_SERVER", "1", 1), 0);

    MicRecorder rec(16000, 1, (home / "base").string());
    try {
        rec.start_stream();
        GTEST_SKIP() << "this machine has an input device outside ALSA's default";
    } catch (const voxmere::LibraryError& e) {
        EXPECT_EQ(e.library(), "PortAudio");
        EXPECT_NE(std::string(e.what()).find("no microphone found"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(rec.stream_started());

    EXPECT_THROW(rec.start_recording(), voxmere::LibraryError);
    EXPECT_FALSE(rec.recording());
    EXPECT_FALSE(rec.stop_recording_and_save());
}
