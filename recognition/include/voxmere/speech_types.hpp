// What the recognition core, the Whisper pipeline and the speech engine adapter share: audio
// (and reading it from a file), recognised segments, the options of one transcription, the
// loaded model and its loader, and the program's transcription settings. The bottom of the
// recognition module: it includes none of its other headers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voxmere::recognition {

// The sample rate of everything the recogniser sees.
inline constexpr int SAMPLE_RATE = 16000;

// Decoded audio: 16 kHz mono float samples in [-1, 1].
struct Audio {
    std::vector<float> samples;
};

// Reads a sound file with libsndfile, mixes several channels down to one and resamples to
// 16 kHz with libsamplerate when the file has another rate. Throws LibraryError("libsndfile"...)
// for a file that cannot be opened or decoded, and Error(ErrorKind::audio, ...) for an empty one.
Audio load_audio(const std::filesystem::path& wav);

// The same for samples already in memory (frames x channels, interleaved), such as a recording
// that has just ended; name says whose audio it is in an error. Throws Error(ErrorKind::audio, ...)
// for no channels or no frames, LibraryError("libsamplerate", ...) when resampling fails.
Audio audio_from_samples(std::vector<float> interleaved, int channels, int sample_rate,
                         const std::string& name = "the recording");

// One recognised stretch of speech; times in seconds from the start of the audio. The text
// carries its own leading space, as the recogniser decodes it. tokens are the model's ids that
// the text was decoded from, timestamps included (empty when the model does not tell them), so
// that a transcript can be compared with another decoder's token by token.
struct Segment {
    double start = 0;
    double end = 0;
    std::string text;
    std::vector<int> tokens = {};
};

// How many feature frames the encoder sees for a dictation shorter than one window. The full
// window (30 s) is what the models were trained on; fewer frames make the encoder several times
// faster, but stock Whisper given a short input tends to repeat itself or stop early, so a
// model trims only where the accuracy benchmark allows it (encoder_window_for_model).
struct EncoderWindow {
    // Encoder positions kept past the speech; one position covers two feature frames.
    int margin_positions = 0;
    // The fewest frames the encoder sees; 3000 (or more) is the full window, no trimming.
    int floor_frames = 3000;
    // Frames past the speech hold the features of silence rather than zeros.
    bool silence_padding = false;

    bool trims() const { return floor_frames < 3000; }
    bool operator==(const EncoderWindow&) const = default;
};

// Speech whose active level (dBFS: the mean square over the speech itself, not over the pauses,
// against a full-scale square wave) stays under this is not the user's: it is talk across the
// room, a television, a colleague on a call. The voice filter leaves such spans out, however
// clearly they are speech. A user dictating into a headset speaks at about -12 to -25 dBFS, one
// at arm's length from a laptop's microphone at -30 to -38 dBFS; talk from across a room
// measured -54 to -46 dBFS and still became text. The floor sits between the two, 5 dB under
// the quietest user.
inline constexpr double SPEECH_LEVEL_FLOOR_DBFS = -43.0;

// What the voice filter left out of one transcription for being under the level floor.
struct QuietSpeech {
    int spans = 0;               // speech spans left out
    double seconds = 0;          // their length, padding included
    double loudest_dbfs = -1e9;  // the active level of the loudest of them
    double floor_dbfs = SPEECH_LEVEL_FLOOR_DBFS;
    bool nothing_kept = false;  // all of the speech heard was left out: the model got nothing
};

struct TranscribeOptions {
    std::string language = "hu";
    bool vad_filter = true;
    int beam_size = 8;
    double temperature = 0.0;
    std::string initial_prompt;
    // Replaces the model's own encoder window (for the accuracy benchmark).
    std::optional<EncoderWindow> encoder_window = std::nullopt;
    // The voice filter's level floor (SPEECH_LEVEL_FLOOR_DBFS); -infinity keeps all speech.
    double speech_level_floor_dbfs = SPEECH_LEVEL_FLOOR_DBFS;
    // When set, told what the voice filter left out for being too quiet (left as it was when
    // nothing was), so that a dictation that types nothing can say why.
    QuietSpeech* quiet_speech = nullptr;
};

// The loaded recogniser. transcribe() may be called from any thread but never by two threads
// at once (the core serialises its calls).
class SpeechModel {
  public:
    virtual ~SpeechModel() = default;
    virtual std::vector<Segment> transcribe(const Audio& audio,
                                            const TranscribeOptions& options) = 0;
};

struct ModelRequest {
    std::string model_name;
    std::string device;
    std::string compute_type;
    std::filesystem::path models_dir;
    // Progress of a download, as a short text such as "modell letoltese 37%"; may be empty.
    std::function<void(const std::string&)> on_progress;
};

// Loads (finding or downloading the files as needed) and returns the model; throws on failure.
using ModelLoader = std::function<std::unique_ptr<SpeechModel>(const ModelRequest&)>;

// The real loader. In a build without the speech engine it throws Error(ErrorKind::speech_engine)
// with a message that says how to build with it.
ModelLoader default_model_loader();

inline constexpr const char* MODEL_NAME = "small";
inline constexpr const char* LANGUAGE = "hu";
inline constexpr const char* COMPUTE_TYPE = "int8";
inline constexpr int BEAM_SIZE = 8;
inline constexpr const char* INITIAL_PROMPT =
    "Magyar diktálás. Gyakori szavak: KVR, VELK, Netkapu, Kördi Ábel.";

}  // namespace voxmere::recognition
