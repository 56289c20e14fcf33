// A scripted microphone for the recorder: its opener hands the recorder a stream whose blocks
// the test delivers, on the test's thread as the audio thread would. It can refuse to open or
// to start, and its host can stop the stream (a lost device).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "voxmere/errors.hpp"
#include "voxmere/mic_recorder.hpp"

namespace voxmere::testing {

class FakeMicrophone {
  public:
    // The opener to give the recorder. The microphone must outlive the recorder.
    audio::StreamOpener opener() {
        return [this](int sample_rate, int channels, audio::StreamCallback callback,
                      bool reopen) -> std::unique_ptr<audio::InputStream> {
            std::lock_guard guard(mutex_);
            ++opens_;
            if (reopen) ++reopens_;
            if (refuse_open_) throw LibraryError("PortAudio", "no microphone found: scripted");
            sample_rate_ = sample_rate;
            channels_ = channels;
            return std::make_unique<Stream>(*this, callback);
        };
    }

    // Delivers one block of `frames` frames, every sample `value`, when a stream is started.
    // Returns whether it was delivered.
    bool deliver(unsigned long frames, float value = 0.25f) {
        std::vector<float> block(frames * static_cast<std::size_t>(channels()), value);
        return deliver(block.data(), frames);
    }
    bool deliver(const float* samples, unsigned long frames) {
        std::lock_guard guard(mutex_);
        if (!running_) return false;
        callback_.deliver(callback_.user, samples, frames);
        return true;
    }

    void refuse_open(bool refuse) {
        std::lock_guard guard(mutex_);
        refuse_open_ = refuse;
    }
    void refuse_start(bool refuse) {
        std::lock_guard guard(mutex_);
        refuse_start_ = refuse;
    }
    // The host stops the running stream, as it does when the device goes away.
    void host_stops() {
        std::lock_guard guard(mutex_);
        running_ = false;
    }

    bool open() const {
        std::lock_guard guard(mutex_);
        return open_;
    }
    bool running() const {
        std::lock_guard guard(mutex_);
        return running_;
    }
    int opens() const {
        std::lock_guard guard(mutex_);
        return opens_;
    }
    int reopens() const {
        std::lock_guard guard(mutex_);
        return reopens_;
    }
    int channels() const {
        std::lock_guard guard(mutex_);
        return channels_;
    }
    int sample_rate() const {
        std::lock_guard guard(mutex_);
        return sample_rate_;
    }

  private:
    class Stream final : public audio::InputStream {
      public:
        Stream(FakeMicrophone& mic, audio::StreamCallback callback) : mic_(mic) {
            mic_.open_ = true;
            mic_.running_ = false;
            mic_.callback_ = callback;
        }
        ~Stream() override {
            std::lock_guard guard(mic_.mutex_);
            mic_.open_ = false;
            mic_.running_ = false;
        }
        void start() override {
            std::lock_guard guard(mic_.mutex_);
            if (mic_.refuse_start_) throw LibraryError("PortAudio", "cannot start: scripted");
            mic_.running_ = true;
        }
        bool active() noexcept override {
            std::lock_guard guard(mic_.mutex_);
            return mic_.running_;
        }
        void abort() noexcept override { stop(); }
        void stop() noexcept override {
            std::lock_guard guard(mic_.mutex_);
            mic_.running_ = false;
        }

      private:
        FakeMicrophone& mic_;
    };

    mutable std::mutex mutex_;
    audio::StreamCallback callback_;
    bool open_ = false, running_ = false, refuse_open_ = false, refuse_start_ = false;
    int opens_ = 0, reopens_ = 0, channels_ = 1, sample_rate_ = 0;
};

}  // namespace voxmere::testing
