// The recorder on a real PortAudio stream. There is no sound card here, so ALSA's default
// device is pointed (through a temporary HOME's .asoundrc) at a `file` PCM that captures from a
// FIFO; the test plays Hungarian speech made by espeak-ng into the FIFO at 16 kHz, paced by the
// clock, and checks that the saved WAV holds that speech, the pre-roll included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <portaudio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <thread>

#include "test_support.hpp"
#include "voxmere/mic_recorder.hpp"
#include "wav_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxmere::audio::MicRecorder;
using voxmere::testing::TempDir;

namespace {

constexpr int kRate = 16000;

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::vector<std::int16_t> read_raw(const fs::path& p) {
    const std::string bytes = voxmere::testing::read_file(p);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                               (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return samples;
}

// Sits between the PortAudio stream and the recorder, noting the host's block size and how
// often a stream was opened.
struct StreamSpy {
    voxmere::audio::StreamCallback recorder;
    std::atomic<unsigned long> block_frames{0};
    std::atomic<int> opens{0};

    static void deliver(void* user, const float* samples, unsigned long frames) noexcept {
        auto* spy = static_cast<StreamSpy*>(user);
        if (frames != 0) spy->block_frames = frames;
        spy->recorder.deliver(spy->recorder.user, samples, frames);
    }
    voxmere::audio::StreamOpener opener() {
        return [this](int rate, int channels, voxmere::audio::StreamCallback callback,
                      bool reopen) {
            recorder = callback;
            ++opens;
            return voxmere::audio::open_portaudio_stream(
                rate, channels, voxmere::audio::StreamCallback{&StreamSpy::deliver, this}, reopen);
        };
    }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Plays samples into the capture FIFO. Until the stream's block size is known it trickles
// silence; then it empties the FIFO and writes the source in chunks of exactly one block,
// on the clock. Each read of the capture device then takes one whole chunk, so the device
// delivers the source sample for sample. After the source it goes on with silence, so that the
// capture thread is never left waiting when the stream is stopped.
class FifoPlayer {
  public:
    FifoPlayer(const fs::path& fifo, std::vector<std::int16_t> source)
        : source_(std::move(source)) {
        // Opened for reading and writing, so that neither our open nor the device's blocks.
        fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    }
    ~FifoPlayer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void start() {
        thread_ = std::thread([this] { play(); });
    }
    void set_block_frames(std::size_t frames) { block_ = frames; }
    // Source frames written since the source began.
    long long sent() const { return sent_; }

  private:
    void write_all(const std::int16_t* data, std::size_t count) {
        // Up to PIPE_BUF bytes are written in one piece or not at all.
        while (!stop_ && ::write(fd_, data, count * 2) < 0 && errno == EAGAIN)
            std::this_thread::sleep_for(1ms);
    }
    void play() {
        const std::vector<std::int16_t> silence(4096, 0);
        while (!stop_ && block_ == 0) {
            write_all(silence.data(), 160);
            std::this_thread::sleep_for(10ms);
        }
        char sink[4096];
        while (::read(fd_, sink, sizeof sink) > 0) {
        }
        const std::size_t block = block_;
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; !stop_; at += block) {
            if (at + block <= source_.size())
                write_all(source_.data() + at, block);
            else
                write_all(silence.data(), block);
            sent_ = static_cast<long long>(at + block);
            next += std::chrono::microseconds(static_cast<long long>(block) * 1000000 / kRate);
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<std::int16_t> source_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> block_{0};
    std::atomic<long long> sent_{0};
};

}  // namespace

TEST(MicRecorderAlsaStream, SavedFileHoldsTheSpokenSourceWithItsPreroll) {
    TempDir home("vx-alsa");
    const fs::path wav = home / "speech.wav";
    const fs::path raw = home / "speech.raw";
    const fs::path fifo = home / "capture.fifo";
    run("espeak-ng -v hu -s 150 -w '" + wav.string() + "' 'Jó napot, ez egy diktálási próba.'");
    run("sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -L -t raw '" +
        raw.string() + "'");
    const std::vector<std::int16_t> speech = read_raw(raw);
    ASSERT_GT(speech.size(), static_cast<std::size_t>(2 * kRate));

    // The source as played: 0.3 s of silence, the speech, then silence.
    const std::size_t lead = 3 * kRate / 10;
    std::vector<std::int16_t> source(lead, 0);
    source.insert(source.end(), speech.begin(), speech.end());
    const long long speech_end = static_cast<long long>(source.size());

    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path asoundrc = home / ".asoundrc";
    voxmere::testing::write_file(
        asoundrc,
        "pcm.null { type null }\n"
        "pcm.!default {\n"
        "  type plug\n"
        "  slave { pcm \"vxcapture\"  format S16_LE  rate 16000  channels 1 }\n"
        "}\n"
        "pcm.vxcapture {\n"
        "  type file\n"
        "  slave.pcm \"null\"\n"
        "  file \"/dev/null\"\n"
        "  infile \"" +
            fifo.string() +
            "\"\n"
            "  format \"raw\"\n"
            "}\n");
    // Read when the audio system starts, which the first stream does. ALSA reads this file
    // alone, so that the machine's own configuration loads none of its plugin modules (they
    // leak when unloaded, and some try to reach sound servers).
    ASSERT_EQ(setenv("HOME", home.path().c_str(), 1), 0);
    ASSERT_EQ(setenv("ALSA_CONFIG_PATH", asoundrc.c_str(), 1), 0);
    ASSERT_EQ(setenv("JACK_NO_START_SERVER", "1", 1), 0);

    FifoPlayer player(fifo, source);  // outlives the recorder, which stops the stream
    ASSERT_TRUE(player.ok());
    StreamSpy spy;
    MicRecorder rec(kRate, 1, (home / "base").string(), "last_dictation.wav", 400, spy.opener());
    rec.start_stream();
    ASSERT_TRUE(rec.stream_started());
    const PaDeviceInfo* device = Pa_GetDeviceInfo(Pa_GetDefaultInputDevice());
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(device->name, "default");
    EXPECT_EQ(Pa_GetHostApiInfo(device->hostApi)->type, paALSA);
    rec.start_stream();  // started already: nothing happens
    EXPECT_EQ(spy.opens.load(), 1);

    // Nothing has been played yet, so no block has arrived: a stop returns nothing.
    rec.start_recording();
    EXPECT_FALSE(rec.stop_recording_and_save());

    player.start();
    std::size_t block = 0;
    ASSERT_TRUE(wait_until([&] {
        block = spy.block_frames;
        return block != 0;
    })) << "no block arrived from the capture device";
    ASSERT_LE(block * 2, 4096u);
    player.set_block_frames(block);

    // Press 1 s into the speech, release 0.3 s after it ended.
    ASSERT_TRUE(wait_until([&] { return player.sent() >= static_cast<long long>(lead) + kRate; }));
    const long long pressed_at = player.sent();
    rec.start_recording();
    ASSERT_TRUE(wait_until([&] { return player.sent() >= speech_end + 3 * kRate / 10; }));
    const auto path = rec.stop_recording_and_save();
    rec.close();
    EXPECT_FALSE(rec.stream_started());
    ASSERT_TRUE(path);

    const auto saved = voxmere::testing::read_wav(*path);
    EXPECT_EQ(saved.info.samplerate, kRate);
    EXPECT_EQ(saved.info.channels, 1);
    const std::vector<float>& r = saved.samples;
    ASSERT_GT(r.size(), 4096u);
    std::vector<double> s(source.size() + r.size() + static_cast<std::size_t>(kRate), 0.0);
    for (std::size_t i = 0; i < source.size(); ++i) s[i] = source[i] / 32768.0;

    // Where in the source the recording begins: the peak of the normalised cross-correlation
    // of its first block (which arrived whole) over every lag.
    const std::size_t probe = block;
    std::size_t lag = 0;
    double best = -1, energy = 0;
    for (std::size_t i = 0; i < probe; ++i) energy += s[i] * s[i];
    for (std::size_t l = 0; l + probe <= source.size(); ++l) {
        if (l > 0) energy += s[l + probe - 1] * s[l + probe - 1] - s[l - 1] * s[l - 1];
        double dot = 0;
        for (std::size_t i = 0; i < probe; ++i) dot += r[i] * s[l + i];
        const double score = energy > 1e-9 ? dot / std::sqrt(energy) : 0;
        if (score > best) {
            best = score;
            lag = l;
        }
    }
    EXPECT_GT(best / std::sqrt(std::inner_product(r.begin(), r.begin() + probe, r.begin(), 0.0)),
              0.999);

    // From there on the recording is the source, sample for sample (ALSA's conversion from
    // 16 bits to float may move a sample by one step). Under heavy load the capture chain
    // below the recorder may drop a whole block (seen with a dozen of these tests at once); the
    // walk then resynchronises a little further on and counts the frames skipped.
    const auto same = [](double a, double b) { return std::abs(a - b) <= 1.0 / 32768 + 1e-9; };
    std::size_t at = lag;
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < r.size();) {
        if (same(r[i], s[at])) {
            ++i;
            ++at;
            continue;
        }
        const std::size_t window = std::min<std::size_t>(512, r.size() - i);
        std::size_t shift = 0;
        for (std::size_t d = 1; d <= 3 * block && shift == 0; ++d) {
            bool all = true;
            for (std::size_t k = 0; k < window && all; ++k) all = same(r[i + k], s[at + d + k]);
            if (all) shift = d;
        }
        ASSERT_NE(shift, 0u) << "recording sample " << i << " is not the source's next audio";
        at += shift;
        skipped += shift;
    }
    EXPECT_LE(skipped, 2 * block) << "the capture chain lost more than two blocks";

    // The pre-roll: the recording begins 250 to 400 ms before the press, plus the capture
    // latency (up to 250 ms allowed), and it reaches past the end of the speech.
    const long long before_press = pressed_at - static_cast<long long>(lag);
    EXPECT_GE(before_press, kRate / 4) << "block " << block << ", lag " << lag;
    EXPECT_LE(before_press, rec.preroll_samples() + kRate / 4);
    EXPECT_GE(static_cast<long long>(at), speech_end);
}
