// The Whisper transcription pipeline: everything between a WAV file and the recognised
// segments except the model's own generate call, which a WhisperGenerator provides (the
// CTranslate2 adapter in the real program, a scripted fake in the tests).
//
//   audio -> voice-activity filter (Silero VAD: speech spans; the level floor; time map)
//         -> log-mel features
//         -> 30 s windows: prompt tokens -> generate -> timestamp split -> segments
//
// All functions here are pure or const unless noted; a WhisperPipeline serves one transcribe()
// call at a time.
//
// The loop follows Whisper's own long-form transcription (prompts, seeking, segment splitting,
// the no-speech skip, the suppressed tokens) with two deliberate exceptions:
//   - segment times never pass the end of the audio: a timestamp that the model puts beyond a
//     short last window is cut back to the end, so no segment claims audio that is not there;
//   - a window whose only timestamps are <|0.00|><|0.00|> moves on by the whole window. Going on
//     from that timestamp, as Whisper does, would feed the same window again, and a model that
//     answers the same input the same way would never finish.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "voxmere/speech_types.hpp"

namespace voxmere::recognition {

// ---- log-mel features -------------------------------------------------------------------

inline constexpr int N_FFT = 400;
inline constexpr int HOP_LENGTH = 160;
inline constexpr int N_FRAMES = 3000;  // one 30 s window
inline constexpr int N_SAMPLES_WINDOW = N_FRAMES * HOP_LENGTH;

// Slaney-style mel filter bank for 16 kHz and N_FFT, n_mels x (N_FFT/2 + 1), row-major.
std::vector<double> mel_filters(int n_mels);

// Log-mel spectrogram of the whole signal, n_mels x n_frames row-major, where n_frames =
// samples.size() / HOP_LENGTH: the signal followed by HOP_LENGTH zeros, centred frames with
// reflect padding; normalised as log10 clamped at 1e-10, max - 8, (x + 4) / 4, where the
// maximum also covers the one frame past n_frames that the zeros make room for. Computed in
// double precision up to the logarithm.
struct LogMel {
    int n_mels = 0;
    int n_frames = 0;
    std::vector<float> data;
    // The value of every bin of a silent frame (the clamped floor) after normalisation.
    float silence = 0.0f;
};

// At most this many threads compute the features of one long signal.
inline constexpr int MAX_FEATURE_THREADS = 4;

// Immutable after construction: compute() may run on several threads at once.
class LogMelExtractor {
  public:
    explicit LogMelExtractor(int n_mels = 80);
    ~LogMelExtractor();
    LogMelExtractor(const LogMelExtractor&) = delete;
    LogMelExtractor& operator=(const LogMelExtractor&) = delete;

    int n_mels() const { return n_mels_; }
    LogMel compute(const std::vector<float>& samples) const;
    // Frames [start, start + frames) of mel, padded past its end with pad: one model input of
    // n_mels x frames.
    static std::vector<float> window(const LogMel& mel, int start, int frames = N_FRAMES,
                                     float pad = 0.0f);

  private:
    int n_mels_;
    std::vector<double> filters_;
    std::vector<double> hann_;
    std::vector<std::pair<int, int>> ranges_;  // non-zero bins of each filter
};

// The number of mel bins that preprocessor_config.json in the model folder asks for
// ("feature_size"), or fallback when the file or the member is absent.
int n_mels_from_config(const std::filesystem::path& model_dir, int fallback = 80);

// ---- voice-activity filter ----------------------------------------------------------------

// Samples per speech probability.
inline constexpr int VAD_WINDOW = 512;

struct VadOptions {
    float threshold = 0.5f;
    float neg_threshold = 0.35f;  // release threshold, below threshold
    int min_silence_ms = 2000;
    int speech_pad_ms = 400;
    int min_speech_ms = 0;
};

struct SpeechSpan {
    std::size_t start = 0;  // samples, [start, end)
    std::size_t end = 0;
};

// Which compiled form of the network's hot loops runs: the fastest this processor has (AVX2 with
// FMA where present), or the baseline one every processor of the platform runs. Both give the
// same probabilities within rounding; tests compare them.
enum class VadKernels { best, portable };

// The Silero VAD v6 network for 16 kHz audio, run by our own code. Immutable after
// construction: probabilities() may run on several threads at once.
class SileroVad {
  public:
    // The bytes of a safetensors file with the network's 15 float32 tensors. Throws
    // Error(ErrorKind::vad) naming the tensor that is missing or malformed.
    explicit SileroVad(std::span<const unsigned char> safetensors);
    // The weights built into the program (parsed once, on first use).
    static const SileroVad& built_in();

    // The speech probability of each VAD_WINDOW-sample window of 16 kHz audio, the last one
    // zero-padded, with the network's state starting from zero and carried across windows.
    std::vector<float> probabilities(const std::vector<float>& samples,
                                     VadKernels kernels = VadKernels::best) const;

    // A matrix of weights laid out for the matrix product (silero_vad.cpp).
    struct Packed {
        int m = 0, k = 0;
        std::vector<float> data;
    };

    // A convolution with kernel 3 and padding 1 over t_in frames, with the weights of the taps
    // that reach inside them (taps) only.
    struct Conv {
        Packed weight;  // c_out x (c_in x taps)
        std::vector<float> bias;
        std::vector<int> taps;
        int c_in = 0, c_out = 0, stride = 1, t_in = 0;
    };

  private:
    static Packed pack(const std::vector<float>& a, int m_rows, int k_dim);
    std::vector<float> hann_;  // the first layer's window (its weights are a Fourier basis)
    std::array<Conv, 4> conv_;
    Packed w_ih_;                // 512 x 128
    std::vector<float> w_hh_t_;  // 128 x 512, transposed
    std::vector<float> bias_;    // bias_ih + bias_hh
    std::vector<float> final_w_;
    float final_b_ = 0;
};

// Speech probability in [0, 1] for each window of VAD_WINDOW samples, from the built-in
// network.
std::vector<float> speech_probabilities(const std::vector<float>& samples);

std::vector<SpeechSpan> speech_spans_from_probabilities(const std::vector<float>& probs,
                                                        std::size_t n_samples,
                                                        const VadOptions& options = {});

std::vector<SpeechSpan> detect_speech(const std::vector<float>& samples,
                                      const VadOptions& options = {});

// The active speech level of the samples in dBFS (mean square against a full-scale square wave),
// measured over the stretches where the speech is, as ITU-T P.56 does: an envelope with a 30 ms
// time constant and a 200 ms hangover, and the level where the mean square over the samples
// active for a threshold stands 15.9 dB above it. Pauses do not lower it, so a quiet voice and
// a loud voice with long pauses are told apart. -infinity for digital silence.
double active_speech_level_dbfs(std::span<const float> samples);

struct VoiceFilterResult {
    std::vector<SpeechSpan> kept;  // the spans the model hears
    QuietSpeech quiet;             // what was left out for being under the floor
};

// detect_speech's spans, without those whose active level stays under level_floor_dbfs.
VoiceFilterResult filter_speech(const std::vector<float>& samples,
                                double level_floor_dbfs = SPEECH_LEVEL_FLOOR_DBFS,
                                const VadOptions& options = {});

// Maps times in the concatenated speech spans back to times in the original audio.
class SpeechTimeMap {
  public:
    explicit SpeechTimeMap(std::vector<SpeechSpan> spans) : spans_(std::move(spans)) {}
    // A time on the seam between two chunks is the start of the later chunk, or, for the end
    // of a segment, the end of the earlier one.
    double original_time(double filtered_seconds, bool segment_end = false) const;

  private:
    std::vector<SpeechSpan> spans_;
};

// The samples of the spans, concatenated.
std::vector<float> collect_speech(const std::vector<float>& samples,
                                  const std::vector<SpeechSpan>& spans);

// ---- tokenizer ----------------------------------------------------------------------------

// Byte-level BPE (vocabulary and merges of a tokenizer.json) with the GPT-2 pre-tokenisation.
// Immutable after construction; safe to share between threads.
class BpeTokenizer {
  public:
    static BpeTokenizer from_file(const std::filesystem::path& tokenizer_json);
    // The text of a tokenizer.json: model.vocab (object), model.merges ("a b" strings or
    // [a, b] pairs) and added_tokens [{id, content}]. Throws Error(ErrorKind::tokenizer) when bad.
    static BpeTokenizer from_json(std::string_view json_text);

    std::vector<int> encode(std::string_view utf8) const;
    // Special tokens and ids without a vocabulary entry (timestamps) are skipped. Bytes that are
    // not valid UTF-8 (a character cut between two segments) become U+FFFD, one for each maximal
    // subpart of an ill-formed sequence, as Unicode recommends: E8 BC F1 gives two.
    std::string decode(const std::vector<int>& ids) const;

    std::optional<int> token_to_id(std::string_view token) const;
    // Like token_to_id, but throws Error(ErrorKind::tokenizer) naming the missing token.
    int special(std::string_view token) const;

    BpeTokenizer(BpeTokenizer&&) noexcept;
    BpeTokenizer& operator=(BpeTokenizer&&) noexcept;
    ~BpeTokenizer();

  private:
    BpeTokenizer();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The tokens that Whisper keeps out of every transcription, built from the vocabulary: the
// first token of " -" and " '", each symbol and musical sign that the vocabulary holds as one
// token (alone or after a space; the musical signs' first token in any case), and the task and
// control tokens present (<|transcribe|>, <|translate|>, <|startoftranscript|>,
// <|startofprev|>, <|startoflm|>, <|nospeech|> or <|nocaptions|>). Sorted, without duplicates.
std::vector<int> whisper_suppress_tokens(const BpeTokenizer& tokenizer);

// Whether config.json in model_dir gives the model's own list of tokens to suppress (a
// non-empty "suppress_ids"), which the speech engine uses for suppress_tokens {-1}.
bool config_lists_suppress_ids(const std::filesystem::path& model_dir);

// ---- decoding loop ------------------------------------------------------------------------

struct GenerateOptions {
    int beam_size = 8;
    float patience = 1.0f;
    float length_penalty = 1.0f;
    float sampling_temperature = 0.0f;
    bool return_scores = true;
    bool return_no_speech_prob = true;
    bool suppress_blank = true;
    std::vector<int> suppress_tokens{-1};
    int max_initial_timestamp_index = 50;
    int max_length = 448;
};

struct GenerateResult {
    // The generated ids after the prompt, without the end-of-text token.
    std::vector<int> ids;
    // Log-probability of ids divided by len(ids)^length_penalty (CTranslate2's score).
    float score = 0;
    float no_speech_prob = 0;
};

// The one call into the speech engine. generate() is called by one thread at a time.
class WhisperGenerator {
  public:
    virtual ~WhisperGenerator() = default;
    virtual int n_mels() const = 0;
    // mel is n_mels x T, T even and at most N_FRAMES (N_FRAMES unless the window is trimmed).
    virtual GenerateResult generate(const std::vector<float>& mel,
                                    const std::vector<int>& prompt_ids,
                                    const GenerateOptions& options) = 0;
};

inline constexpr double NO_SPEECH_THRESHOLD = 0.6;
inline constexpr double LOGPROB_THRESHOLD = -1.0;
inline constexpr double TIME_PRECISION = 0.02;  // seconds per timestamp step

// One window's output cut at its timestamp tokens (ids from timestamp_begin on).
struct TimestampCut {
    struct Piece {
        double start = 0;  // seconds from the window's start
        double end = 0;
        std::vector<int> tokens;  // timestamps included
    };
    std::vector<Piece> pieces;
    int advance = 0;  // feature frames from this window's start to the next one's
};

// Cuts after each pair of adjacent timestamps; the text after the last pair goes to the next
// window, which then starts at that timestamp, unless the output ends on a single timestamp.
// Without a pair, the whole output is one piece up to its last timestamp (or to the window's
// end) and the next window follows this one. tokens hold no end-of-text; window_frames is the
// number of feature frames of the window that hold audio. Pure: decoding the text, dropping
// empty pieces and adding the window's time are the loop's.
TimestampCut cut_at_timestamps(const std::vector<int>& tokens, int timestamp_begin,
                               int window_frames);

// The encoder's input length for speech_frames frames of audio in a window: the speech plus the
// margin, at least the floor, at most N_FRAMES, rounded up to an even count (the encoder halves
// it). N_FRAMES whenever the window does not trim or the speech fills the window.
int encoder_frames(const EncoderWindow& window, int speech_frames);

// The encoder window of a model folder: trimming for the models that the accuracy benchmark
// cleared (by the "name_or_path" that our converter writes into config.json, or the folder's
// name), the full window for all others.
EncoderWindow encoder_window_for_model(const std::filesystem::path& model_dir);

class WhisperPipeline : public SpeechModel {
  public:
    // model_lists_suppress_ids tells whether the model names its own tokens to suppress
    // (config_lists_suppress_ids); when it does not, every generate call gets
    // whisper_suppress_tokens(tokenizer) instead of {-1}, which would then suppress nothing.
    // encoder_window applies to a dictation that fits one window; TranscribeOptions may
    // replace it for one call.
    WhisperPipeline(std::unique_ptr<WhisperGenerator> generator, BpeTokenizer tokenizer,
                    bool model_lists_suppress_ids = true, EncoderWindow encoder_window = {});

    std::vector<Segment> transcribe(const Audio& audio, const TranscribeOptions& options) override;

    // The long-form loop over features already computed (no voice-activity filter); segment
    // times are in seconds of that signal.
    std::vector<Segment> decode_features(const LogMel& mel, const TranscribeOptions& options);

    // <|startofprev|> + the last 223 previous tokens, <|startoftranscript|> <|lang|>
    // <|transcribe|>.
    std::vector<int> build_prompt(const std::vector<int>& previous_tokens,
                                  const std::string& language) const;

    const BpeTokenizer& tokenizer() const { return tokenizer_; }
    // The options every generate call gets for the given transcription options.
    GenerateOptions generate_options(const TranscribeOptions& options) const;

  private:
    std::unique_ptr<WhisperGenerator> generator_;
    BpeTokenizer tokenizer_;
    LogMelExtractor features_;
    int eot_, sot_, sot_prev_, transcribe_, timestamp_begin_;
    std::vector<int> suppress_tokens_;
    EncoderWindow encoder_window_;
};

}  // namespace voxmere::recognition
