// The CTranslate2 adapter: the one generate call of our Whisper pipeline.
#include "voxmere/ctranslate2_model.hpp"

#include <ctranslate2/models/whisper.h>

#include <exception>
#include <optional>
#include <string>

#include "heap_release.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::recognition {
namespace {

class CTranslate2Generator : public WhisperGenerator {
  public:
    // The single device index 0 gives the pool one replica, so looking at the first replica is
    // enough to check the whole pool.
    CTranslate2Generator(const std::filesystem::path& model_dir, ctranslate2::Device device,
                         ctranslate2::ComputeType compute_type, int threads)
        : whisper_(path_to_utf8(model_dir), device, compute_type, {0}, false, pool_config(threads)),
          n_mels_(static_cast<int>(whisper_.n_mels())) {}

    int n_mels() const override { return n_mels_; }

    // The engine takes vocabulary.txt as it is, and a vocabulary that does not match the
    // decoder's output layer only shows later as a wrong or missing token in the middle of a
    // dictation; so both sizes are compared once, at load.
    const ctranslate2::Vocabulary& check_vocabulary() const {
        const auto& model = whisper_.get_first_replica().model();
        // A cast to a reference throws std::bad_cast for a model that is not Whisper, which
        // load_generator() reports as a failed load.
        const auto& whisper = dynamic_cast<const ctranslate2::models::WhisperModel&>(*model);
        const ctranslate2::Vocabulary& vocabulary = whisper.get_vocabulary();
        // The embedding matrix has one row for each token id, so 51865 rows with 51864 vocabulary
        // entries throws. A model without a variable of this name skips the comparison.
        if (const auto* embeddings = model->get_variable_if_exists("decoder/embeddings/weight")) {
            const auto rows = static_cast<std::size_t>(embeddings->dim(0));
            if (rows != vocabulary.size())
                throw LibraryError("CTranslate2", "vocabulary.txt has " +
                                                      std::to_string(vocabulary.size()) +
                                                      " tokens, but the decoder in model.bin has " +
                                                      std::to_string(rows));
        }
        // The reference points into the model that whisper_ keeps, so it must not be used after
        // the generator is gone.
        return vocabulary;
    }

    GenerateResult generate(const std::vector<float>& mel, const std::vector<int>& prompt_ids,
                            const GenerateOptions& options) override {
        // The result holds its own copies of the ids and scores, so releasing the engine's memory
        // afterwards does not touch it.
        GenerateResult out = generate_window(mel, prompt_ids, options);
        // The working buffers of one window (about 300 MB for the small model) would stay with
        // the process until the next dictation. clear_cache() frees the engine's own cache
        // where it has one; the C library's heap keeps the rest. Giving it back takes some 40 ms
        // and costs the next window about 2 % in page faults.
        whisper_.clear_cache();
        // Has to follow clear_cache(): blocks that the engine's cache still holds are not free,
        // and the heap could not give them back.
        _release_free_heap();
        return out;
    }

  private:
    GenerateResult generate_window(const std::vector<float>& mel,
                                   const std::vector<int>& prompt_ids,
                                   const GenerateOptions& options) {
        // The engine takes up to N_FRAMES frames (it adds the first T/2 rows of the encoder's
        // position table); an odd count would lose a frame in the stride-2 convolution.
        const auto rows = static_cast<std::size_t>(n_mels_);
        const std::size_t frames = mel.size() / rows;
        if (mel.empty() || mel.size() % rows != 0 || frames % 2 != 0 ||
            frames > static_cast<std::size_t>(N_FRAMES))
            throw LibraryError("CTranslate2", "features of " + std::to_string(mel.size()) +
                                                  " values, expected " + std::to_string(n_mels_) +
                                                  " x an even number of frames up to " +
                                                  std::to_string(N_FRAMES));
        try {
            ctranslate2::StorageView features({1, static_cast<ctranslate2::dim_t>(n_mels_),
                                               static_cast<ctranslate2::dim_t>(frames)},
                                              mel);
            std::vector<std::size_t> prompt;
            prompt.reserve(prompt_ids.size());
            for (int id : prompt_ids) prompt.push_back(static_cast<std::size_t>(id));

            ctranslate2::models::WhisperOptions o;
            o.beam_size = static_cast<std::size_t>(options.beam_size);
            o.patience = options.patience;
            o.length_penalty = options.length_penalty;
            o.max_length = static_cast<std::size_t>(options.max_length);
            if (options.sampling_temperature > 0) {
                // A fallback temperature samples from the whole distribution.
                o.sampling_topk = 0;
                o.sampling_temperature = options.sampling_temperature;
            }
            o.num_hypotheses = 1;
            o.return_scores = options.return_scores;
            o.return_no_speech_prob = options.return_no_speech_prob;
            o.suppress_blank = options.suppress_blank;
            o.suppress_tokens = options.suppress_tokens;
            o.max_initial_timestamp_index =
                static_cast<std::size_t>(options.max_initial_timestamp_index);

            auto futures = whisper_.generate(features, {std::move(prompt)}, o);
            ctranslate2::models::WhisperGenerationResult r = futures.at(0).get();
            GenerateResult out;
            if (!r.sequences_ids.empty())
                for (std::size_t id : r.sequences_ids.front())
                    out.ids.push_back(static_cast<int>(id));
            out.score = r.has_scores() ? r.scores.front() : 0.0f;
            out.no_speech_prob = r.no_speech_prob;
            return out;
        } catch (const Error&) {
            throw;
        } catch (const std::exception& e) {
            throw LibraryError("CTranslate2", e.what());
        }
    }

    // Zero lets the engine choose its thread count. Negative values are mapped to it too, since
    // the cast alone would turn -1 into an enormous number.
    static ctranslate2::ReplicaPoolConfig pool_config(int threads) {
        ctranslate2::ReplicaPoolConfig config;
        config.num_threads_per_replica = static_cast<std::size_t>(threads > 0 ? threads : 0);
        return config;
    }

    // Must stay declared before n_mels_, whose initialiser reads the bin count from the loaded
    // model.
    ctranslate2::models::Whisper whisper_;
    int n_mels_;
};

// The special tokens that the pipeline writes into prompts or reads from the output: the
// tokenizer and the engine's vocabulary must give each the same id.
constexpr const char* SHARED_SPECIAL_TOKENS[] = {
    "<|endoftext|>",   "<|startoftranscript|>", "<|hu|>",         "<|transcribe|>",
    "<|startofprev|>", "<|notimestamps|>",      "<|nocaptions|>", "<|nospeech|>"};

void check_tokenizer_fits(const BpeTokenizer& tokenizer,
                          const ctranslate2::Vocabulary& vocabulary) {
    for (const char* token : SHARED_SPECIAL_TOKENS) {
        const std::optional<int> ours = tokenizer.token_to_id(token);
        const bool theirs = vocabulary.contains(token);
        if (!ours && !theirs) continue;
        if (!ours || !theirs || static_cast<std::size_t>(*ours) != vocabulary.to_id(token, false))
            throw Error(ErrorKind::tokenizer,
                        std::string("tokenizer.json does not fit the model: the token ") + token +
                            (ours ? " has the id " + std::to_string(*ours) : " is missing") +
                            " in tokenizer.json, " +
                            (theirs ? "the id " + std::to_string(vocabulary.to_id(token, false))
                                    : "no entry") +
                            " in vocabulary.txt");
    }
    for (int id : tokenizer.encode(INITIAL_PROMPT))
        if (id < 0 || static_cast<std::size_t>(id) >= vocabulary.size())
            throw Error(ErrorKind::tokenizer,
                        "tokenizer.json does not fit the model: it gives the id " +
                            std::to_string(id) + ", and vocabulary.txt has " +
                            std::to_string(vocabulary.size()) + " tokens");
}

// Returns the concrete type because load_whisper_model() still needs check_vocabulary(), which the
// WhisperGenerator interface does not have.
std::unique_ptr<CTranslate2Generator> load_generator(const std::filesystem::path& model_dir,
                                                     const std::string& device,
                                                     const std::string& compute_type, int threads) {
    try {
        auto generator = std::make_unique<CTranslate2Generator>(
            model_dir, ctranslate2::str_to_device(device),
            ctranslate2::str_to_compute_type(compute_type), threads);
        // Called only for its exception; inside the try, a mismatch is reported with the model
        // folder like other load failures.
        generator->check_vocabulary();
        return generator;
    } catch (const std::exception& e) {
        std::string what = e.what();
        // The engine's messages do not always say which file it was reading: it reads JSON only
        // from config.json, and everything else it refuses comes from model.bin.
        const auto names = [&what](const char* file) {
            return what.find(file) != std::string::npos;
        };
        // rfind with position 0 matches only at the start of the message. A message that already
        // names a file gets no prefix, so the reader is not pointed at two files.
        if (what.rfind("[json.exception", 0) == 0)
            what = "config.json: " + what;
        else if (!names("model.bin") && !names("config.json") && !names("vocabulary"))
            what = "model.bin: " + what;
        throw LibraryError("CTranslate2", "cannot load the speech model in " +
                                              path_to_utf8(model_dir) + ": " + what);
    }
}

}  // namespace

// Compares the vocabulary with the decoder only; a caller that brings its own tokenizer gets no
// check that the two fit.
std::unique_ptr<WhisperGenerator> make_ctranslate2_generator(const std::filesystem::path& model_dir,
                                                             const std::string& device,
                                                             const std::string& compute_type,
                                                             int threads) {
    return load_generator(model_dir, device, compute_type, threads);
}

std::unique_ptr<SpeechModel> load_whisper_model(const ModelRequest& request,
                                                const ModelFetchSettings& settings, int threads) {
    const std::filesystem::path dir = ensure_model_files(request, settings);
    auto generator = load_generator(dir, request.device, request.compute_type, threads);
    BpeTokenizer tokenizer = BpeTokenizer::from_file(dir / "tokenizer.json");
    check_tokenizer_fits(tokenizer, generator->check_vocabulary());
    return std::make_unique<WhisperPipeline>(std::move(generator), std::move(tokenizer),
                                             config_lists_suppress_ids(dir),
                                             encoder_window_for_model(dir));
}

// Nothing is loaded until the returned function is called, and each call loads a separate model.
ModelLoader default_model_loader() {
    return [](const ModelRequest& request) { return load_whisper_model(request); };
}

}  // namespace voxmere::recognition
