// Whisper's long-form transcription over a WhisperGenerator: 30 s windows, the previous text
// as the prompt of the next window, timestamp tokens splitting the output into segments and
// telling how far to move on.
#include "voxmere/whisper_pipeline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::recognition {

namespace {

// Each timestamp step covers two feature frames (the encoder halves the frame rate).
constexpr int INPUT_STRIDE = 2;
constexpr double FRAME_SECONDS = static_cast<double>(HOP_LENGTH) / SAMPLE_RATE;

int n_mels_of(const std::unique_ptr<WhisperGenerator>& generator) {
    if (!generator)
        throw Error(ErrorKind::speech_engine, "no speech model was given to the pipeline");
    return generator->n_mels();
}

}  // namespace

std::vector<int> whisper_suppress_tokens(const BpeTokenizer& tokenizer) {
    static constexpr std::string_view SYMBOLS[] = {
        "\"",  "#",  "(",  ")",   "*",   "+",   "/",   ":",  ";",   "<",  "=",  ">",
        "@",   "[",  "\\", "]",   "^",   "_",   "`",   "{",  "|",   "}",  "~",  "「",
        "」",  "『", "』", "<<",  ">>",  "<<<", ">>>", "--", "---", "-(", "-[", "('",
        "(\"", "((", "))", "(((", ")))", "[[",  "]]",  "{{", "}}",  "♪♪", "♪♪♪"};
    static constexpr std::string_view MUSICAL_SIGNS[] = {"♩", "♪", "♫", "♬", "♭", "♮", "♯"};

    std::vector<int> ids;
    for (std::string_view start : {" -", " '"})
        if (const std::vector<int> e = tokenizer.encode(start); !e.empty()) ids.push_back(e[0]);
    const auto add = [&](std::string_view symbol, bool first_token_always) {
        for (const std::string& text : {std::string(symbol), " " + std::string(symbol)}) {
            const std::vector<int> e = tokenizer.encode(text);
            if (e.size() == 1 || (first_token_always && !e.empty())) ids.push_back(e[0]);
        }
    };
    for (std::string_view symbol : SYMBOLS) add(symbol, false);
    for (std::string_view sign : MUSICAL_SIGNS) add(sign, true);
    for (const char* token : {"<|transcribe|>", "<|translate|>", "<|startoftranscript|>",
                              "<|startofprev|>", "<|startoflm|>"})
        if (const auto id = tokenizer.token_to_id(token)) ids.push_back(*id);
    // Older vocabularies name the no-speech token <|nocaptions|>.
    if (const auto id = tokenizer.token_to_id("<|nospeech|>"))
        ids.push_back(*id);
    else if (const auto old_id = tokenizer.token_to_id("<|nocaptions|>"))
        ids.push_back(*old_id);

    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

bool config_lists_suppress_ids(const std::filesystem::path& model_dir) {
    std::ifstream in(model_dir / "config.json", std::ios::binary);
    if (!in) return false;
    const auto config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return false;
    const auto it = config.find("suppress_ids");
    return it != config.end() && it->is_array() && !it->empty();
}

TimestampCut cut_at_timestamps(const std::vector<int>& tokens, int timestamp_begin,
                               int window_frames) {
    const auto is_timestamp = [&](int id) { return id >= timestamp_begin; };
    const auto seconds = [&](int id) {
        return is_timestamp(id) ? (id - timestamp_begin) * TIME_PRECISION : 0.0;
    };
    TimestampCut cut;
    cut.advance = window_frames;

    std::vector<std::size_t> slices;
    for (std::size_t i = 1; i < tokens.size(); ++i)
        if (is_timestamp(tokens[i - 1]) && is_timestamp(tokens[i])) slices.push_back(i);

    if (slices.empty()) {
        double end = window_frames * FRAME_SECONDS;
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
            if (!is_timestamp(*it)) continue;
            // A lone <|0.00|> says nothing about where the speech ends.
            if (*it != timestamp_begin) end = seconds(*it);
            break;
        }
        cut.pieces.push_back({0.0, end, tokens});
        return cut;
    }

    const bool single_timestamp_ending = tokens.size() >= 2 &&
                                         !is_timestamp(tokens[tokens.size() - 2]) &&
                                         is_timestamp(tokens.back());
    if (single_timestamp_ending) slices.push_back(tokens.size());
    std::size_t last = 0;
    for (std::size_t end : slices) {
        std::vector<int> part(tokens.begin() + static_cast<std::ptrdiff_t>(last),
                              tokens.begin() + static_cast<std::ptrdiff_t>(end));
        const double start_s = seconds(part.front()), end_s = seconds(part.back());
        cut.pieces.push_back({start_s, end_s, std::move(part)});
        last = end;
    }
    if (!single_timestamp_ending) {
        // Go on from the last timestamp: the text after it belongs to the next window.
        const int from = (tokens[last - 1] - timestamp_begin) * INPUT_STRIDE;
        // A window ending at its own start would never move on.
        if (from > 0) cut.advance = from;
    }
    return cut;
}

int encoder_frames(const EncoderWindow& window, int speech_frames) {
    if (!window.trims() || speech_frames >= N_FRAMES) return N_FRAMES;
    const int wanted = std::max(speech_frames + INPUT_STRIDE * std::max(window.margin_positions, 0),
                                window.floor_frames);
    const int even = wanted + wanted % INPUT_STRIDE;
    return std::clamp(even, INPUT_STRIDE, N_FRAMES);
}

// Models whose accuracy with a trimmed encoder input the accuracy benchmark has checked, by a
// part of their folder's name, with the setting that kept it.
struct KnownEncoderWindow {
    std::string_view name_part;
    EncoderWindow window;
};
// None yet: with every trimmed input tried, stock Whisper tiny, base and small loop on noisy
// speech far more often than with the full window (bench/accuracy/encoder_window_bench.py).
constexpr std::array<KnownEncoderWindow, 0> KNOWN_ENCODER_WINDOWS{};

EncoderWindow encoder_window_for_model(const std::filesystem::path& model_dir) {
    std::string name = path_to_utf8(
        model_dir.filename().empty() ? model_dir.parent_path().filename() : model_dir.filename());
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const KnownEncoderWindow& known : KNOWN_ENCODER_WINDOWS)
        if (name.find(known.name_part) != std::string::npos) return known.window;
    return {};
}

WhisperPipeline::WhisperPipeline(std::unique_ptr<WhisperGenerator> generator,
                                 BpeTokenizer tokenizer, bool model_lists_suppress_ids,
                                 EncoderWindow encoder_window)
    : generator_(std::move(generator)),
      tokenizer_(std::move(tokenizer)),
      features_(n_mels_of(generator_)),
      eot_(tokenizer_.special("<|endoftext|>")),
      sot_(tokenizer_.special("<|startoftranscript|>")),
      sot_prev_(tokenizer_.special("<|startofprev|>")),
      transcribe_(tokenizer_.special("<|transcribe|>")),
      // Some vocabularies list no timestamp tokens; they follow <|notimestamps|> in every
      // Whisper vocabulary.
      timestamp_begin_(
          tokenizer_.token_to_id("<|0.00|>").value_or(tokenizer_.special("<|notimestamps|>") + 1)),
      // {-1} leaves the choice to the engine, which takes the model's own list.
      suppress_tokens_(model_lists_suppress_ids ? std::vector<int>{-1}
                                                : whisper_suppress_tokens(tokenizer_)),
      encoder_window_(encoder_window) {}

GenerateOptions WhisperPipeline::generate_options(const TranscribeOptions& options) const {
    GenerateOptions g;
    g.beam_size = options.beam_size;
    g.sampling_temperature = static_cast<float>(options.temperature);
    g.suppress_tokens = suppress_tokens_;
    return g;
}

std::vector<int> WhisperPipeline::build_prompt(const std::vector<int>& previous_tokens,
                                               const std::string& language) const {
    // Half the context goes to the previous text, less the <|startofprev|> marker.
    constexpr std::size_t MAX_PREVIOUS = 448 / 2 - 1;
    std::vector<int> prompt;
    if (!previous_tokens.empty()) {
        prompt.push_back(sot_prev_);
        const std::size_t n = std::min(previous_tokens.size(), MAX_PREVIOUS);
        prompt.insert(prompt.end(), previous_tokens.end() - static_cast<std::ptrdiff_t>(n),
                      previous_tokens.end());
    }
    prompt.push_back(sot_);
    prompt.push_back(tokenizer_.special("<|" + language + "|>"));
    prompt.push_back(transcribe_);
    return prompt;
}

std::vector<Segment> WhisperPipeline::decode_features(const LogMel& mel,
                                                      const TranscribeOptions& options) {
    const GenerateOptions gen = generate_options(options);

    std::vector<int> all_tokens;
    if (const std::string prompt = trim_utf8(options.initial_prompt); !prompt.empty())
        all_tokens = tokenizer_.encode(" " + prompt);

    // Only a dictation that fits one window is trimmed: the windows of a long one go on from
    // timestamps that a trimmed input would not have shown.
    const EncoderWindow trim = options.encoder_window.value_or(encoder_window_);
    const bool one_window = mel.n_frames < N_FRAMES;

    std::vector<Segment> segments;
    int seek = 0;
    while (seek < mel.n_frames) {
        const double time_offset = seek * FRAME_SECONDS;
        const int segment_size = std::min(N_FRAMES, mel.n_frames - seek);

        const std::vector<int> prompt = build_prompt(all_tokens, options.language);
        const int frames = one_window ? encoder_frames(trim, segment_size) : N_FRAMES;
        const float pad = frames < N_FRAMES && trim.silence_padding ? mel.silence : 0.0f;
        GenerateResult result =
            generator_->generate(LogMelExtractor::window(mel, seek, frames, pad), prompt, gen);
        std::vector<int>& tokens = result.ids;
        while (!tokens.empty() && tokens.back() == eot_) tokens.pop_back();

        // The score is normalised by length^penalty; Whisper's threshold is on the mean over
        // the tokens and the end of text.
        const double n = static_cast<double>(tokens.size());
        const double avg_logprob = result.score * std::pow(n, gen.length_penalty) / (n + 1.0);
        // A good enough score keeps the window however likely silence is; an average of
        // exactly the threshold is not good enough.
        if (result.no_speech_prob > NO_SPEECH_THRESHOLD && !(avg_logprob > LOGPROB_THRESHOLD)) {
            seek += segment_size;
            continue;
        }

        const TimestampCut cut = cut_at_timestamps(tokens, timestamp_begin_, segment_size);

        // Times past the end of the audio (a timestamp beyond a short last window) are
        // clamped to it.
        const double audio_end = mel.n_frames * FRAME_SECONDS;
        for (const TimestampCut::Piece& p : cut.pieces) {
            std::vector<int> text_ids;
            for (int id : p.tokens)
                if (id < eot_) text_ids.push_back(id);
            std::string text = tokenizer_.decode(text_ids);
            // An instantaneous or empty segment is dropped, and its tokens do not condition the
            // next window.
            if (p.start == p.end || trim_utf8(text).empty()) continue;
            // So is one that lies wholly past the end: it has no audio of its own.
            const double start = std::min(time_offset + p.start, audio_end);
            const double end = std::min(time_offset + p.end, audio_end);
            if (start == end) continue;
            all_tokens.insert(all_tokens.end(), p.tokens.begin(), p.tokens.end());
            segments.push_back({start, end, std::move(text), p.tokens});
        }
        seek += cut.advance;
    }
    return segments;
}

std::vector<Segment> WhisperPipeline::transcribe(const Audio& audio,
                                                 const TranscribeOptions& options) {
    if (!options.vad_filter) return decode_features(features_.compute(audio.samples), options);

    VoiceFilterResult filtered = filter_speech(audio.samples, options.speech_level_floor_dbfs);
    if (options.quiet_speech && filtered.quiet.spans > 0) *options.quiet_speech = filtered.quiet;
    const std::vector<SpeechSpan>& spans = filtered.kept;
    // Silence alone never reaches the model, which would invent a sentence for it.
    if (spans.empty()) return {};
    std::vector<Segment> segments =
        decode_features(features_.compute(collect_speech(audio.samples, spans)), options);
    const SpeechTimeMap map(spans);
    for (Segment& s : segments) {
        s.start = map.original_time(s.start);
        s.end = map.original_time(s.end, /*segment_end=*/true);
    }
    return segments;
}

}  // namespace voxmere::recognition
