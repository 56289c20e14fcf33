// The recorder's buffers and file writing, driven through its stream interface: a scripted
// microphone delivers the blocks, as the audio thread would, and the capture thread runs as in
// the program.
#include "voxmere/mic_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "fake_microphone.hpp"
#include "os_test_support.hpp"
#include "test_support.hpp"
#include "voxmere/errors.hpp"
#include "wav_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxmere::audio::MAX_RECORDING_S;
using voxmere::audio::MicRecorder;
using voxmere::audio::StreamWatch;
using voxmere::testing::FakeMicrophone;
using voxmere::testing::read_wav;
using voxmere::testing::TempDir;
using voxmere::testing::utf8;

namespace {

// A recorder in a fresh folder on a scripted microphone, its stream started.
struct Scripted {
    TempDir dir{"vx-audio"};
    FakeMicrophone mic;
    MicRecorder rec;
    explicit Scripted(int sample_rate = 16000, int channels = 1, int preroll_ms = 400)
        : rec(sample_rate, channels, utf8(dir.path()), "last_dictation.wav", preroll_ms,
              mic.opener()) {
        rec.start_stream();
    }
    void feed(unsigned long frames, float value = 0.25f) {
        ASSERT_TRUE(mic.deliver(frames, value)) << "the stream is not running";
    }
    // What an instant press and release takes: the pre-roll alone.
    std::vector<float> preroll() {
        EXPECT_FALSE(rec.recording());
        rec.start_recording();
        auto taken = rec.stop_recording(0.0);
        return taken ? std::move(taken->samples) : std::vector<float>{};
    }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

// Catches a wrong pre-roll size (rounding instead of truncating, no floor of one frame).
TEST(MicRecorderSetup, PrerollSizeAndPathsFollowTheParameters) {
    struct Row {
        int rate, ms, expected;
    };
    for (const Row row : {Row{16000, 400, 6400}, Row{16000, 0, 1}, Row{16000, -20, 1},
                          Row{22050, 333, 7342}, Row{44100, 10, 441}, Row{8000, 1, 8}}) {
        TempDir dir;
        MicRecorder rec(row.rate, 1, utf8(dir.path()), "last_dictation.wav", row.ms);
        EXPECT_EQ(rec.preroll_samples(), row.expected) << row.rate << " Hz, " << row.ms << " ms";
    }

    TempDir dir;
    const fs::path base = dir / "Kördi Ábel/mély/mappa";
    FakeMicrophone mic;
    MicRecorder rec(16000, 1, utf8(base), "felvétel.wav", 400, mic.opener());
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_EQ(utf8(rec.wav_path()), utf8(base / voxmere::testing::u8path("felvétel.wav")));
    EXPECT_EQ(utf8(rec.tmp_wav_path()), utf8(base / voxmere::testing::u8path("felvétel.wav.tmp")));
    EXPECT_EQ(mic.opens(), 0);  // the stream opens later
    EXPECT_FALSE(rec.stream_started());
    EXPECT_FALSE(rec.recording());
}

// An absent or empty base_dir means the program's base folder (VOXMERE_HOME here).
TEST(MicRecorderSetup, MissingBaseDirMeansTheProgramBaseFolder) {
    TempDir dir;
    const fs::path home = dir / "home";
    const voxmere::testing::ScopedEnv env("VOXMERE_HOME", utf8(home));
    for (const std::optional<std::string>& given :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        MicRecorder rec(16000, 1, given);
        EXPECT_TRUE(fs::equivalent(rec.base_dir(), home));
        EXPECT_EQ(rec.wav_path().filename(), "last_dictation.wav");
    }
}

TEST(MicRecorderSetup, UncreatableBaseFolderAndBadParametersThrow) {
    TempDir dir;
    voxmere::testing::write_file(dir / "file", "x");
    EXPECT_THROW(MicRecorder(16000, 1, utf8(dir / "file/sub")), std::exception);
    EXPECT_THROW(MicRecorder(0, 1, utf8(dir.path())), voxmere::Error);
    EXPECT_THROW(MicRecorder(16000, 0, utf8(dir.path())), voxmere::Error);
}

// The trimming rule: whole blocks only, never more than the pre-roll's frames, the newest block
// trimmed like any other. An instant press takes the pre-roll alone.
TEST(MicRecorderPreroll, KeepsTheNewestWholeBlocksWithinTheLimit) {
    struct Row {
        std::vector<unsigned long> blocks;
        std::size_t kept;
        std::size_t frames;
    };
    const Row rows[] = {
        {std::vector<unsigned long>(5, 4000), 1, 4000},  // 250 ms
        {std::vector<unsigned long>(20, 512), 12, 6144},
        {std::vector<unsigned long>(64, 100), 64, 6400},  // exactly full
        {std::vector<unsigned long>(65, 100), 64, 6400},
        {std::vector<unsigned long>(3, 6400), 1, 6400},
        {std::vector<unsigned long>(3, 6401), 0, 0},  // longer than the pre-roll: empty
        {{512, 512, 512, 7000}, 0, 0},                // a long block clears older ones
        {{7000, 512, 512}, 2, 1024},
        {{6000, 1000}, 1, 1000},
        {{1000, 6000}, 1, 6000},
        {std::vector<unsigned long>(200, 37), 172, 6364},  // the circular buffer wraps
    };
    for (const Row& row : rows) {
        Scripted s;
        for (std::size_t i = 0; i < row.blocks.size(); ++i)
            s.feed(row.blocks[i], static_cast<float>(i) / 1024);
        const std::vector<float> kept = s.preroll();
        const std::string what = ::testing::PrintToString(row.blocks);
        ASSERT_EQ(kept.size(), row.frames) << what;
        // The blocks kept are the newest ones, whole, oldest first.
        std::size_t at = 0;
        for (std::size_t i = row.blocks.size() - row.kept; i < row.blocks.size(); ++i)
            for (unsigned long k = 0; k < row.blocks[i]; ++k)
                ASSERT_EQ(kept[at++], static_cast<float>(i) / 1024) << what << ", block " << i;
    }
}

// Catches a recording that loses the pre-roll, restarts on a second press, or clears the
// pre-roll at the press.
TEST(MicRecorderRecording, BeginsWithThePrerollAndKeepsEveryBlockAcrossASecondStart) {
    Scripted s;
    for (int i = 0; i < 3; ++i) s.feed(2000, 0.001f * (i + 1));  // pre-roll: 3 blocks
    s.rec.start_recording();
    EXPECT_TRUE(s.rec.recording());
    s.feed(2000, 0.004f);
    s.rec.start_recording();  // changes nothing
    s.feed(2000, 0.005f);

    const auto path = s.rec.stop_recording_and_save();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, utf8(s.rec.wav_path()));
    EXPECT_FALSE(s.rec.recording());
    const auto wav = read_wav(s.rec.wav_path());
    ASSERT_EQ(wav.samples.size(), 10000u);
    for (std::size_t i = 0; i < wav.samples.size(); ++i)
        ASSERT_NEAR(wav.samples[i], 0.001f * static_cast<float>(i / 2000 + 1), 1.0 / 32768) << i;

    // The pre-roll went on rolling: the next press begins with the last three blocks. A block
    // longer than the pre-roll still goes to a running recording, and empties the pre-roll.
    s.rec.start_recording();
    s.feed(9000, 0.5f);
    const auto second = s.rec.stop_recording(0.0);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->samples.size(), 6000u + 9000u);
    EXPECT_NEAR(second->samples.front(), 0.003f, 1.0 / 32768);
    EXPECT_EQ(second->samples.back(), 0.5f);
    EXPECT_TRUE(s.preroll().empty());
}

// The refusal cases and the 0.15 s boundary; a refused stop writes nothing.
TEST(MicRecorderRecording, RefusesUnusableRecordingsWithoutTouchingTheFile) {
    struct Row {
        std::vector<unsigned long> blocks;
        double min;
        bool saved;
    };
    const Row rows[] = {
        {{}, 0.15, false},  // stopped before any block arrived
        {{1}, 0.0, false},  // one frame, whatever the minimum
        {{2}, 0.0, true},
        {{2399}, 0.15, false},
        {{2400}, 0.15, true},  // exactly 0.15 s
        {{1200, 1199}, 0.15, false},
        {{1200, 1200}, 0.15, true},
        {{8000}, 0.5, true},
        {{7999}, 0.5, false},
    };
    for (const Row& row : rows) {
        Scripted s;
        voxmere::testing::write_file(s.rec.wav_path(), "previous");
        s.rec.start_recording();
        for (const unsigned long n : row.blocks) s.feed(n);
        const auto path = s.rec.stop_recording_and_save(row.min);
        const std::string what = ::testing::PrintToString(row.blocks);
        EXPECT_EQ(path.has_value(), row.saved) << what;
        EXPECT_FALSE(s.rec.recording()) << what;
        EXPECT_FALSE(fs::exists(s.rec.tmp_wav_path())) << what;
        if (row.saved) {
            long long frames = 0;
            for (const unsigned long n : row.blocks) frames += static_cast<long long>(n);
            EXPECT_EQ(read_wav(s.rec.wav_path()).info.frames, frames) << what;
        } else {
            EXPECT_EQ(voxmere::testing::read_file(s.rec.wav_path()), "previous") << what;
        }
    }
}

TEST(MicRecorderRecording, StopWhileNotRecordingReturnsNothingAndTouchesNoFile) {
    Scripted s;
    s.feed(4000);
    s.feed(4000);
    EXPECT_FALSE(s.rec.stop_recording_and_save(0.0));
    EXPECT_TRUE(fs::is_empty(s.dir.path()));
    EXPECT_EQ(s.preroll().size(), 4000u);
}

// A press and release with nothing in between still gives a file when the pre-roll alone
// reaches the minimum; with blocks longer than the pre-roll it holds nothing.
TEST(MicRecorderRecording, InstantPressIsSavedFromThePrerollAlone) {
    {
        Scripted s;
        for (int i = 0; i < 5; ++i) s.feed(512);  // 2560 frames
        s.rec.start_recording();
        const auto path = s.rec.stop_recording_and_save();
        ASSERT_TRUE(path);
        EXPECT_EQ(read_wav(*path).info.frames, 2560);
        // The pre-roll is not reset: the next press begins with the same audio.
        EXPECT_EQ(s.preroll().size(), 2560u);
    }
    {
        Scripted s;
        for (int i = 0; i < 3; ++i) s.feed(7000);
        s.rec.start_recording();
        EXPECT_FALSE(s.rec.stop_recording_and_save());
    }
}

// A recording left running keeps its first MAX_RECORDING_S seconds, pre-roll included.
TEST(MicRecorderRecording, KeepsAtMostMaxRecordingSeconds) {
    Scripted s(100, 1, 400);  // 100 Hz: the bound is 60000 frames, the pre-roll 40
    s.feed(20, 0.5f);
    s.rec.start_recording();
    const long long bound = 100LL * MAX_RECORDING_S;
    for (long long kept = 20; kept + 1000 <= bound; kept += 1000) s.feed(1000, 0.25f);
    s.feed(980, 0.125f);  // exactly reaches the bound
    s.feed(1, -0.5f);     // dropped
    s.feed(1000, -0.5f);  // dropped
    const auto path = s.rec.stop_recording_and_save();
    ASSERT_TRUE(path);
    const auto wav = read_wav(*path);
    EXPECT_EQ(wav.info.frames, bound);
    EXPECT_EQ(wav.info.samplerate, 100);
    EXPECT_FLOAT_EQ(wav.samples.front(), 0.5f);
    EXPECT_FLOAT_EQ(wav.samples.back(), 0.125f);
    // The pre-roll went on rolling after the bound: the last block emptied it.
    s.feed(30, -0.5f);
    EXPECT_EQ(s.preroll().size(), 30u);
}

// Once a block does not fit under the bound, smaller later ones are dropped too: the kept audio
// must not jump over the dropped block. The next recording starts afresh.
TEST(MicRecorderRecording, NothingIsKeptAfterTheFirstBlockDroppedAtTheBound) {
    Scripted s(100, 1, 400);
    const long long bound = 100LL * MAX_RECORDING_S;
    s.rec.start_recording();
    for (long long kept = 0; kept + 1000 <= bound - 1000; kept += 1000) s.feed(1000, 0.25f);
    s.feed(500, 0.125f);  // bound - 500 kept
    s.feed(1000, -0.5f);  // does not fit: dropped
    s.feed(400, -0.25f);  // would fit, but comes after the gap
    const auto wav = read_wav(*s.rec.stop_recording_and_save());
    EXPECT_EQ(wav.info.frames, bound - 500);
    EXPECT_FLOAT_EQ(wav.samples.back(), 0.125f);

    s.rec.start_recording();  // the pre-roll is empty: the last block was longer than it
    s.feed(400, -0.25f);
    const auto next = s.rec.stop_recording(0.0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->samples.size(), 400u);
}

// The samples come back as written, to 16-bit precision, at the sample rate and channel count
// given; values beyond full scale are clipped, not wrapped around.
TEST(MicRecorderWav, RoundTripKeepsSamplesRateAndChannels) {
    for (const int channels : {1, 2}) {
        Scripted s(16000, channels);
        std::vector<float> expected;
        s.rec.start_recording();
        for (int b = 0; b < 10; ++b) {
            std::vector<float> block(static_cast<std::size_t>(400 * channels));
            for (std::size_t i = 0; i < block.size(); ++i) {
                const double t = static_cast<double>(b * 400 * channels + i);
                block[i] = static_cast<float>(0.8 * std::sin(t * 0.01) + (i % 2 ? 0.05 : -0.05));
            }
            if (b == 3) block[0] = 1.7f, block[1] = -3.0f;  // clipped
            ASSERT_TRUE(s.mic.deliver(block.data(), 400));
            expected.insert(expected.end(), block.begin(), block.end());
        }
        const auto path = s.rec.stop_recording_and_save();
        ASSERT_TRUE(path);
        const auto wav = read_wav(*path);
        EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(wav.info.samplerate, 16000);
        EXPECT_EQ(wav.info.channels, channels);
        ASSERT_EQ(wav.samples.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const float want = std::clamp(expected[i], -1.0f, 32767.0f / 32768);
            ASSERT_NEAR(wav.samples[i], want, 0.5 / 32768 + 1e-7)
                << "channels " << channels << ", sample " << i;
        }
    }
}

// 16-bit input (what audio systems deliver as k / 32768) comes back bit for bit.
TEST(MicRecorderWav, SixteenBitInputIsExact) {
    Scripted s;
    std::vector<float> block(4096);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>(static_cast<int>(i * 16) - 32768) / 32768;
    s.rec.start_recording();
    ASSERT_TRUE(s.mic.deliver(block.data(), block.size()));
    const auto wav = read_wav(*s.rec.stop_recording_and_save());
    ASSERT_EQ(wav.samples.size(), block.size());
    for (std::size_t i = 0; i < block.size(); ++i) ASSERT_EQ(wav.samples[i], block[i]) << i;
}

// A failed write passes its failure on and leaves the previous recording in place; the
// recorder is idle afterwards and the next save works.
TEST(MicRecorderWav, FailedWriteThrowsAndKeepsThePreviousFile) {
    enum class Obstacle { FolderAtTmpPath, ReadOnlyFolder };
    for (const Obstacle obstacle : {Obstacle::FolderAtTmpPath, Obstacle::ReadOnlyFolder}) {
        // Root writes anyway, and so does Windows into a read-only folder.
        if (obstacle == Obstacle::ReadOnlyFolder &&
            !voxmere::testing::read_only_folders_refuse_writes())
            continue;
        Scripted s;
        s.rec.start_recording();
        s.feed(4000, 0.25f);
        ASSERT_TRUE(s.rec.stop_recording_and_save());
        const std::string previous = voxmere::testing::read_file(s.rec.wav_path());

        if (obstacle == Obstacle::FolderAtTmpPath)
            fs::create_directory(s.rec.tmp_wav_path());
        else
            fs::permissions(s.dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
        s.rec.start_recording();
        s.feed(8000, -0.5f);
        EXPECT_THROW(s.rec.stop_recording_and_save(), voxmere::OsError);
        EXPECT_FALSE(s.rec.recording());
        EXPECT_EQ(voxmere::testing::read_file(s.rec.wav_path()), previous);

        if (obstacle == Obstacle::FolderAtTmpPath)
            fs::remove(s.rec.tmp_wav_path());
        else
            fs::permissions(s.dir.path(), fs::perms::owner_all);
        s.rec.start_recording();
        s.feed(3000, -0.5f);
        ASSERT_TRUE(s.rec.stop_recording_and_save());
        EXPECT_EQ(read_wav(s.rec.wav_path()).info.frames, 3000);
    }
}

// The callback drops a block that finds the ring full (here: one larger than the whole ring),
// counts it, and the capture thread reports it once; the audio around it is kept. The ring's
// own rules are tested with the ring.
TEST(MicRecorderRing, ADroppedBlockIsCountedAndReportedOnce) {
    TempDir dir;
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    // Set before start_stream, as the program does.
    FakeMicrophone mic;
    MicRecorder rec(16000, 1, utf8(dir.path()), "last_dictation.wav", 400, mic.opener());
    rec.set_on_overflow([&](std::uint64_t blocks, std::uint64_t frames) {
        std::lock_guard guard(mutex);
        reports.emplace_back(blocks, frames);
        throw std::runtime_error("swallowed");
    });
    rec.start_stream();
    rec.start_recording();
    ASSERT_TRUE(mic.deliver(3000, 0.25f));
    const std::vector<float> huge(70000, 1.0f);  // the ring holds 64 Ki samples at 16 kHz
    ASSERT_TRUE(mic.deliver(huge.data(), huge.size()));
    ASSERT_TRUE(mic.deliver(3000, -0.25f));
    EXPECT_EQ(rec.dropped_blocks(), 1u);
    EXPECT_EQ(rec.dropped_frames(), 70000u);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard guard(mutex);
        return !reports.empty();
    }));
    std::this_thread::sleep_for(3 * voxmere::audio::CAPTURE_PERIOD);  // no second report
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 70000}}));
    }
    const auto recording = rec.stop_recording();
    ASSERT_TRUE(recording);
    ASSERT_EQ(recording->samples.size(), 6000u);
    EXPECT_EQ(recording->samples.front(), 0.25f);
    EXPECT_EQ(recording->samples.back(), -0.25f);
}

// Mended fault: a full disk left a short or empty .tmp file behind. /dev/full fails every write
// with "No space left on device", as a full disk does.
TEST(MicRecorderWav, AWriteThatFailsPartWayLeavesNoTemporaryFile) {
    Scripted s;
    s.rec.start_recording();
    s.feed(4000, 0.25f);
    ASSERT_TRUE(s.rec.stop_recording_and_save());
    const std::string previous = voxmere::testing::read_file(s.rec.wav_path());

    s.rec.start_recording();
    s.feed(8000, -0.5f);
    const auto recording = s.rec.stop_recording();
    ASSERT_TRUE(recording);
    // A full disk, where the system has a device that always is one (Linux: /dev/full).
    if (const auto full = voxmere::testing::full_device();
        full && voxmere::testing::make_symlink(*full, s.rec.tmp_wav_path())) {
        try {
            s.rec.save_wav(recording->samples);
            ADD_FAILURE() << "no failure";
        } catch (const voxmere::OsError& e) {
            EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.rec.tmp_wav_path())));
        EXPECT_EQ(voxmere::testing::read_file(s.rec.wav_path()), previous);
    }

    // A failed rename removes the temporary file too.
    fs::remove(s.rec.wav_path());
    fs::create_directory(s.rec.wav_path());
    voxmere::testing::write_file(s.rec.wav_path() / "x",
                                 "x");  // a folder that is not empty cannot be replaced
    EXPECT_THROW(s.rec.save_wav(recording->samples), voxmere::OsError);
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.rec.tmp_wav_path())));
}

// Guards that the samples handed to the recogniser are those the file keeps, 16-bit levels.
TEST(MicRecorderWav, TheRecordingInMemoryEqualsTheFile) {
    Scripted s;
    s.rec.start_recording();
    std::vector<float> block(3000);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.7f + 1e-6f;
    ASSERT_TRUE(s.mic.deliver(block.data(), block.size()));
    const auto recording = s.rec.stop_recording();
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->sample_rate, 16000);
    EXPECT_EQ(recording->channels, 1);
    const auto wav = read_wav(s.rec.save_wav(recording->samples));
    EXPECT_EQ(wav.samples, recording->samples);
}

// close before start_stream, or twice, only leaves the stream absent; it leaves a running
// recording and the pre-roll as they are.
TEST(MicRecorderStream, CloseLeavesTheStreamAbsentAndTheBuffersAsTheyAre) {
    TempDir dir;
    FakeMicrophone mic;
    {
        MicRecorder rec(16000, 1, utf8(dir / "never"), "last_dictation.wav", 400, mic.opener());
        rec.close();
        rec.close();
        EXPECT_FALSE(rec.stream_started());
        EXPECT_EQ(mic.opens(), 0);
    }
    Scripted s;
    s.feed(512, 0.5f);
    s.rec.start_recording();
    s.feed(3000, 0.25f);
    s.rec.close();
    s.rec.close();
    EXPECT_FALSE(s.rec.stream_started());
    EXPECT_FALSE(s.mic.open());
    EXPECT_TRUE(s.rec.recording());
    const auto recording = s.rec.stop_recording();
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->samples.size(), 3512u);
    EXPECT_EQ(s.preroll().size(), 3512u);
}

// An input that cannot be opened or started passes its failure on and begins no recording; a
// stream whose start failed is released by the next attempt, which may succeed.
TEST(MicRecorderStream, FailedOpenOrStartThrowsAndTheNextStartTriesAgain) {
    TempDir dir;
    FakeMicrophone mic;
    MicRecorder rec(16000, 1, utf8(dir.path()), "last_dictation.wav", 400, mic.opener());
    mic.refuse_open(true);
    EXPECT_THROW(rec.start_stream(), voxmere::LibraryError);
    EXPECT_THROW(rec.start_recording(), voxmere::LibraryError);
    EXPECT_FALSE(rec.stream_started());
    EXPECT_FALSE(rec.recording());
    EXPECT_FALSE(rec.stop_recording_and_save());

    mic.refuse_open(false);
    mic.refuse_start(true);
    EXPECT_THROW(rec.start_stream(), voxmere::LibraryError);
    EXPECT_FALSE(rec.stream_started());
    EXPECT_TRUE(mic.open());  // left for the next start, or close, to release

    mic.refuse_start(false);
    rec.start_recording();
    EXPECT_EQ(mic.opens(), 4);
    EXPECT_EQ(mic.reopens(), 0);
    EXPECT_EQ(mic.sample_rate(), 16000);
    EXPECT_EQ(mic.channels(), 1);
    EXPECT_TRUE(rec.stream_started());
    EXPECT_TRUE(rec.recording());
    rec.start_stream();  // started already: nothing happens
    EXPECT_EQ(mic.opens(), 4);
    ASSERT_TRUE(mic.deliver(4000));
    EXPECT_TRUE(rec.stop_recording_and_save());
}

// Catches a switch of device that keeps the old device's audio as the next press's pre-roll,
// opens without a fresh device list, or does anything before the stream was started.
TEST(MicRecorderStream, AReopenedStreamStartsTheBuffersAfreshOnTheNewOpen) {
    TempDir dir;
    FakeMicrophone mic;
    MicRecorder rec(16000, 1, utf8(dir.path()), "last_dictation.wav", 400, mic.opener());
    rec.reopen_stream();  // not started: nothing to reopen
    EXPECT_EQ(mic.opens(), 0);
    rec.start_stream();
    ASSERT_TRUE(mic.deliver(4000, 0.25f));
    rec.reopen_stream();
    EXPECT_EQ(mic.opens(), 2);
    EXPECT_EQ(mic.reopens(), 1);
    EXPECT_TRUE(rec.stream_started());
    ASSERT_TRUE(mic.deliver(3000, 0.5f));
    rec.start_recording();
    const auto taken = rec.stop_recording(0.0);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->samples, std::vector<float>(3000, 0.5f));

    // A device that will not open: the failure reaches the caller and the stream is closed,
    // for the watch to report and retry.
    mic.refuse_open(true);
    EXPECT_THROW(rec.reopen_stream(), voxmere::LibraryError);
    EXPECT_FALSE(rec.stream_started());
    EXPECT_FALSE(mic.open());
    rec.close();
}

// A stream that the host stops (the device pulled, the audio server gone) is reported lost
// once, the pre-roll heard before it is forgotten, the input is opened again afresh after the
// first back-off, and the first block from it restores the stream.
TEST(MicRecorderStream, ALostStreamIsReportedReopenedAndRestored) {
    TempDir dir;
    FakeMicrophone mic;
    MicRecorder rec(16000, 1, utf8(dir.path()), "last_dictation.wav", 400, mic.opener());
    std::atomic<int> lost{0}, restored{0};
    std::string message;
    rec.set_on_stream_lost([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const voxmere::LibraryError& error) {
            message = error.what();
        }
        ++lost;
    });
    rec.set_on_stream_restored([&] { ++restored; });
    rec.start_stream();
    ASSERT_TRUE(mic.deliver(4000));
    EXPECT_TRUE(rec.stream_ok());

    mic.host_stops();
    ASSERT_TRUE(wait_until([&] { return lost > 0; }));
    EXPECT_FALSE(rec.stream_ok());
    EXPECT_NE(message.find("stopped"), std::string::npos) << message;
    rec.start_recording();  // the pre-roll is gone
    EXPECT_FALSE(rec.stop_recording(0.0));

    ASSERT_TRUE(wait_until([&] { return mic.running(); }));
    EXPECT_EQ(mic.reopens(), 1);
    EXPECT_FALSE(rec.stream_ok());  // until a block arrives
    ASSERT_TRUE(mic.deliver(3000));
    ASSERT_TRUE(wait_until([&] { return restored > 0; }));
    EXPECT_TRUE(rec.stream_ok());
    EXPECT_EQ(lost.load(), 1);
    EXPECT_EQ(mic.opens(), 2);
    const auto recording = [&] {
        rec.start_recording();
        return rec.stop_recording(0.0);
    }();
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->samples.size(), 3000u);
    rec.close();
    EXPECT_FALSE(mic.open());
}

// The audio thread delivers blocks while the capture thread drains the ring and the hook's
// thread starts and stops: every saved recording is an unbroken run of consecutive blocks
// (nothing lost, repeated or reordered).
TEST(MicRecorderThreads, RecordingsStayContiguousWhileTheCallbackRuns) {
    Scripted s;
    constexpr unsigned long kFrames = 256;
    constexpr int kWrap = 30000;
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::thread audio([&] {
        std::vector<float> block(kFrames);
        for (long seq = 0; !stop; ++seq) {
            std::fill(block.begin(), block.end(), static_cast<float>(seq % kWrap) / 32768);
            s.mic.deliver(block.data(), kFrames);
            delivered = seq + 1;
            // A microphone delivers its blocks in real time; this loop would outrun any reader
            // and make the ring drop blocks (tested on its own). At 2 ms per 16 ms block the
            // ring's 4 s last half a second, many capture rounds. Sleeping rather than
            // yielding: spinning threads on a small or emulated machine starved the capture
            // thread for minutes.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int saved = 0;
    for (int round = 0; round < 40; ++round) {
        const long from = delivered;
        s.rec.start_recording();
        while (delivered < from + 12) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto path = s.rec.stop_recording_and_save();
        if (!path) continue;
        ++saved;
        const auto wav = read_wav(*path);
        ASSERT_EQ(wav.samples.size() % kFrames, 0u);
        int previous = -1;
        for (std::size_t i = 0; i < wav.samples.size(); i += kFrames) {
            const int seq = static_cast<int>(std::lround(wav.samples[i] * 32768));
            for (std::size_t k = 1; k < kFrames; ++k) {
                ASSERT_EQ(wav.samples[i + k], wav.samples[i]);
            }
            if (previous >= 0) {
                ASSERT_EQ(seq, (previous + 1) % kWrap) << "round " << round;
            }
            previous = seq;
        }
    }
    stop = true;
    audio.join();
    EXPECT_EQ(saved, 40);  // the pre-roll alone reaches the minimum
    EXPECT_EQ(s.rec.dropped_blocks(), 0u);
}

// A reader that opens the file while saves replace it sees one whole recording or the other,
// never a mixture, a truncated file or a missing one.
TEST(MicRecorderThreads, ReadersSeeWholeFilesWhileSavesReplaceThem) {
    if (!voxmere::testing::open_files_can_be_replaced())
        GTEST_SKIP() << "this system refuses to replace a file while a reader holds it open";
    Scripted s;
    const auto save = [&](unsigned long frames, float value) {
        s.rec.start_recording();
        s.feed(frames, value);
        ASSERT_TRUE(s.rec.stop_recording_and_save());
    };
    // Blocks longer than the pre-roll, so that each file holds one block alone.
    save(7000, 0.25f);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::string failure;
    std::thread reader([&] {
        try {
            while (!stop && failure.empty()) {
                const auto wav = read_wav(s.rec.wav_path());
                const bool first = wav.info.frames == 7000 && wav.samples.front() == 0.25f;
                const bool second = wav.info.frames == 9000 && wav.samples.front() == -0.5f;
                if (!first && !second)
                    failure = "unexpected file of " + std::to_string(wav.info.frames) + " frames";
                for (const float x : wav.samples)
                    if (x != wav.samples.front()) failure = "mixed samples";
                ++reads;
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        stop = true;
    });
    // A failed save leaves the test through an exception: the reader is stopped in any case.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& reader;
        ~Join() {
            stop = true;
            reader.join();
        }
    } join{stop, reader};
    for (int i = 0; i < 60; ++i) {
        save(9000, -0.5f);
        save(7000, 0.25f);
    }
    while (reads < 20 && !stop) std::this_thread::yield();
    stop = true;
    EXPECT_EQ(failure, "");
    EXPECT_GE(reads, 20);
}

// Mended fault: a lost microphone (the audio server gone, a headset off) was never noticed, and
// every later dictation held only the stale pre-roll. Silence past the limit, or a stream the
// host stopped, counts as lost once; reopening follows a doubling back-off with a cap, a
// reopened stream that stays silent is closed again without a second report, and the first
// block after a reopen restores it.
TEST(StreamWatch, NoticesALossOnceRetriesWithABackOffAndRestoresOnTheFirstBlock) {
    using Step = StreamWatch::Step;
    using ms = std::chrono::milliseconds;
    StreamWatch w(ms(3000), ms(1000), ms(4000));
    const auto t0 = StreamWatch::Clock::time_point{} + std::chrono::hours(1);
    const auto at = [&](int m) { return t0 + ms(m); };
    w.started(at(0), 0);
    const struct {
        int ms;
        std::uint64_t callbacks;
        bool active;
        Step expected;
    } running[] = {
        {2900, 0, true, Step::none},   // no block yet, under the limit
        {2950, 5, true, Step::none},   // blocks
        {5900, 5, true, Step::none},   // 2950 ms since the last one
        {5950, 5, true, Step::lost},   // 3000 ms of silence
        {6900, 5, false, Step::none},  // the first retry after 1 s
        {6950, 5, false, Step::reopen},
    };
    for (const auto& r : running)
        EXPECT_EQ(w.step(at(r.ms), r.callbacks, r.active), r.expected) << r.ms;
    EXPECT_TRUE(w.lost());

    // Failed reopens: after 2 s, then 4 s, then 4 s again (the cap).
    for (const auto& [failed, next] : {std::pair{6950, 8950}, {8950, 12950}, {12950, 16950}}) {
        w.reopen_failed(at(failed));
        EXPECT_EQ(w.step(at(next - 50), 5, false), Step::none) << next;
        EXPECT_EQ(w.step(at(next), 5, false), Step::reopen) << next;
    }
    w.reopened(at(16950), 5);
    EXPECT_EQ(w.step(at(19900), 5, true), Step::none);
    EXPECT_EQ(w.step(at(19950), 5, true), Step::closed);  // opened, but nothing came
    EXPECT_TRUE(w.lost());
    EXPECT_EQ(w.step(at(23950), 5, false), Step::reopen);
    w.reopened(at(23950), 5);
    EXPECT_EQ(w.step(at(24000), 6, true), Step::restored);
    EXPECT_FALSE(w.lost());
    EXPECT_EQ(w.step(at(26000), 7, true), Step::none);

    // A stream the host stopped is lost at once, and the back-off starts again from 1 s.
    EXPECT_EQ(w.step(at(26020), 7, false), Step::lost);
    EXPECT_EQ(w.step(at(27000), 7, false), Step::none);
    EXPECT_EQ(w.step(at(27020), 7, false), Step::reopen);
}
