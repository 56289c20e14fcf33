// The CTranslate2 adapter: the one generate call of our Whisper pipeline.
#include "voxmere/ctranslate2_model.hpp"

#include <ctranslate2/models/whisper.h>

#include <exception>

#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::recognition {
namespace {

class CTranslate2Generator : public WhisperGenerator {
  public:
    CTranslate2Generator(const std::filesystem::path& model_dir, ctranslate2::Device device,
                         ctranslate2::ComputeType compute_type, int threads)
        : whisper_(path_to_utf8(model_dir), device, compute_type, {0}, false, pool_config(threads)),
          n_mels_(static_cast<int>(whisper_.n_mels())) {}

    int n_mels() const override { return n_mels_; }

    GenerateResult generate(const std::vector<float>& mel, const std::vector<int>& prompt_ids,
                            const GenerateOptions& options) override {
        const auto expected = static_cast<std::size_t>(n_mels_) * N_FRAMES;
        if (mel.size() != expected)
            throw LibraryError("CTranslate2", "features of " + std::to_string(mel.size()) +
                                                  " values, expected " + std::to_string(expected));
        try {
            ctranslate2::StorageView features({1, n_mels_, N_FRAMES}, mel);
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

  private:
    static ctranslate2::ReplicaPoolConfig pool_config(int threads) {
        ctranslate2::ReplicaPoolConfig config;
        config.num_threads_per_replica = static_cast<std::size_t>(threads > 0 ? threads : 0);
        return config;
    }

    ctranslate2::models::Whisper whisper_;
    int n_mels_;
};

}  // namespace

std::unique_ptr<WhisperGenerator> make_ctranslate2_generator(const std::filesystem::path& model_dir,
                                                             const std::string& device,
                                                             const std::string& compute_type,
                                                             int threads) {
    try {
        return std::make_unique<CTranslate2Generator>(
            model_dir, ctranslate2::str_to_device(device),
            ctranslate2::str_to_compute_type(compute_type), threads);
    } catch (const std::exception& e) {
        throw LibraryError("CTranslate2", "cannot load the speech model in " +
                                              path_to_utf8(model_dir) + ": " + e.what());
    }
}

std::unique_ptr<SpeechModel> load_whisper_model(const ModelRequest& request,
                                                const ModelFetchSettings& settings, int threads) {
    const std::filesystem::path dir = ensure_model_files(request, settings);
    auto generator = make_ctranslate2_generator(dir, request.device, request.compute_type, threads);
    return std::make_unique<WhisperPipeline>(std::move(generator),
                                             BpeTokenizer::from_file(dir / "tokenizer.json"));
}

ModelLoader default_model_loader() {
    return [](const ModelRequest& request) { return load_whisper_model(request); };
}

}  // namespace voxmere::recognition
