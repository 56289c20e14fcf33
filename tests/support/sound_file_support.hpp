// Writing and reading sound files in the tests with libsndfile, through memory: libsndfile opens
// paths by name with sf_open on Linux but needs sf_wchar_open for the same on Windows, while the
// file itself goes through std::filesystem here on both.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace voxmere::testing {

// A growable file image for libsndfile's virtual I/O.
class SoundFileImage {
  public:
    SoundFileImage() = default;
    explicit SoundFileImage(std::string bytes) : bytes_(std::move(bytes)) {}
    const std::string& bytes() const { return bytes_; }

    // The table holds only static functions; the image reaches them as the user pointer given to
    // sf_open_virtual, so it must stay in place until sf_close.
    SF_VIRTUAL_IO io() { return SF_VIRTUAL_IO{&get_filelen, &seek, &read, &write, &tell}; }

  private:
    static SoundFileImage& self(void* p) { return *static_cast<SoundFileImage*>(p); }
    static sf_count_t get_filelen(void* p) {
        return static_cast<sf_count_t>(self(p).bytes_.size());
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* p) {
        SoundFileImage& s = self(p);
        const sf_count_t base = whence == SEEK_CUR   ? s.pos_
                                : whence == SEEK_END ? static_cast<sf_count_t>(s.bytes_.size())
                                                     : 0;
        // A target before the start is refused and the position kept. One past the end is allowed.
        // In a 44-byte image, SEEK_END with -4 gives 40.
        if (base + offset < 0) return -1;
        s.pos_ = base + offset;
        return s.pos_;
    }
    static sf_count_t read(void* dst, sf_count_t count, void* p) {
        SoundFileImage& s = self(p);
        const auto size = static_cast<sf_count_t>(s.bytes_.size());
        // Cut to what is left: at position 8 of 10 bytes, a request for 4 gives 2. Past the end
        // the difference is negative, and the outer max turns it into 0.
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - s.pos_));
        if (n > 0) std::memcpy(dst, s.bytes_.data() + s.pos_, static_cast<std::size_t>(n));
        s.pos_ += n;
        return n;
    }
    static sf_count_t write(const void* src, sf_count_t count, void* p) {
        SoundFileImage& s = self(p);
        const auto end = static_cast<std::size_t>(s.pos_ + count);
        // Grows only when the write passes the end, so rewriting a header in the middle keeps the
        // data after it. A gap left by an earlier seek is filled with zero bytes.
        if (end > s.bytes_.size()) s.bytes_.resize(end);
        std::memcpy(s.bytes_.data() + s.pos_, src, static_cast<std::size_t>(count));
        s.pos_ += count;
        return count;
    }
    static sf_count_t tell(void* p) { return self(p).pos_; }

    std::string bytes_;
    sf_count_t pos_ = 0;
};

// Writes `interleaved` samples as a sound file of the given rate, channels and format
// (for example SF_FORMAT_WAV | SF_FORMAT_PCM_16).
inline void write_sound_file(const std::filesystem::path& path, int rate, int channels, int format,
                             const std::vector<float>& interleaved) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SoundFileImage image;
    SF_VIRTUAL_IO io = image.io();
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &image);
    if (f == nullptr)
        throw std::runtime_error(std::string("sf_open_virtual: ") + sf_strerror(nullptr));
    // A frame is one sample for each channel, and an incomplete last frame is dropped: 7 samples
    // in 2 channels make 3 frames. channels must not be zero.
    const auto frames =
        static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
    const sf_count_t written = sf_writef_float(f, interleaved.data(), frames);
    // Closing completes the header inside the image, so the bytes may be taken only afterwards.
    sf_close(f);
    if (written != frames) throw std::runtime_error("short write of " + utf8(path));
    write_file(path, image.bytes());
}

struct SoundFile {
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
};

inline SoundFile read_sound_file(const std::filesystem::path& path) {
    // read_file returns an empty string for a missing file, so without this check the error would
    // come from libsndfile and not say that the file is absent.
    if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("no file " + utf8(path));
    SoundFileImage image(read_file(path));
    SF_VIRTUAL_IO io = image.io();
    SoundFile sound;
    // Opening fills in sound.info, whose frame and channel counts then size the sample buffer: 100
    // stereo frames need 200 floats.
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &sound.info, &image);
    if (f == nullptr)
        throw std::runtime_error("cannot open " + utf8(path) + ": " + sf_strerror(nullptr));
    sound.samples.resize(static_cast<std::size_t>(sound.info.frames * sound.info.channels));
    const sf_count_t got = sf_readf_float(f, sound.samples.data(), sound.info.frames);
    // Closed before the count is checked, so the throw below does not leak the handle.
    sf_close(f);
    if (got != sound.info.frames) throw std::runtime_error("short read of " + utf8(path));
    return sound;
}

}  // namespace voxmere::testing
