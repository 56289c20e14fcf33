// The speech model's files: finding a complete set under the models folder, downloading it
// from the model hub, or converting a Transformers checkpoint into one.
//
// A set is the four files of a CTranslate2 conversion of Whisper (MODEL_FILES). They are looked
// for, in this order, in
//   1. <models>/<name>/                                   (filled by hand, or by our download)
//   2. <models>/models--Systran--faster-whisper-<name>/snapshots/<revision>/  (a hub client's
//      cache with <models> as its cache folder; refs/main first, then the newest snapshot)
// and a set with any file missing is never used. When neither holds a complete set, the
// missing files are downloaded into <models>/<name>/: each one arrives as "<file>.part" (an
// interrupted download resumes from there), is checked against the hash that the hub
// publishes for it, and only then takes its real name. So a model folder never holds a
// half-written file under a real name.
//
// A hub repository of the Transformers format (no model.bin, but config.json and
// model.safetensors or its index) is downloaded the same way into <models>/<folder>~download/
// and converted by our own converter (whisper_converter.hpp) into <models>/<folder>/, which
// appears whole or not at all; the download is deleted afterwards. A folder source in that
// format is converted into <models>/<leaf>~<hash of its path>/ and never written to; that
// conversion is made again when the folder's files change.
//
// Blocking calls; meant for the back-end thread that loads the model. Not for concurrent use
// on the same folder.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxmere::model_store {

inline constexpr std::array<const char*, 4> MODEL_FILES = {"config.json", "model.bin",
                                                           "tokenizer.json", "vocabulary.txt"};
// The hub and the repository the model "<name>" comes from: Systran/faster-whisper-<name>.
inline constexpr const char* MODEL_HUB_URL = "https://huggingface.co";
inline constexpr const char* MODEL_REPO_PREFIX = "Systran/faster-whisper-";
inline constexpr const char* MODEL_REVISION = "main";
// Whether missing model files are downloaded; when off, the load fails and says what to put
// where.
inline constexpr bool MODEL_DOWNLOAD = true;

// Which model's files are wanted, and where they live.
struct ModelFilesRequest {
    std::string model_name;  // one of the three forms of describe_model_source()
    std::filesystem::path models_dir;
    // Progress of a download, as a short text such as "modell letoltese 37%"; may be empty.
    std::function<void(const std::string&)> on_progress;
};

struct ModelFetchSettings {
    bool download = MODEL_DOWNLOAD;
    std::string hub_url = MODEL_HUB_URL;  // tests point this at a local server
    std::string revision = MODEL_REVISION;
    // Polled while downloading; returning true stops the download (the .part files stay).
    std::function<bool()> cancelled;
};

// "Systran/faster-whisper-<name>"; throws Error(ErrorKind::model) for a name that is not a plain
// word ([A-Za-z0-9._-], not starting with a dot).
std::string model_repo_id(std::string_view model_name);

// Where a model comes from. The model is named in one of four ways:
//   "small"          the program's own: Systran/faster-whisper-small, files in <models>/small/
//   "owner/name"     a hub repository, of a CTranslate2 conversion (files in
//                    <models>/owner--name/, or the hub cache's models--owner--name/) or of a
//                    Transformers checkpoint (converted into <models>/owner--name/)
//   "owner/name/sub" the same with the files in the repository's folder "sub"
//                    (<models>/owner--name+sub/)
//   "/abs/folder"    a folder that holds a converted model, used in place and never written
//                    to, or a Transformers checkpoint, converted into <models>/
struct ModelSource {
    enum class Kind { named, hub, folder };
    Kind kind = Kind::named;
    std::string repo_id;           // named and hub
    std::string subfolder;         // hub: the folder of the repository that holds the files
    std::filesystem::path folder;  // folder: the absolute path; else the folder under <models>
};

// Throws Error(ErrorKind::model) for a name of none of the four forms (a hub id with "..", more
// than two "/" or other characters than [A-Za-z0-9._-]; a relative path; a path that is not a
// folder).
ModelSource describe_model_source(std::string_view model);

// Where a Transformers checkpoint in the folder source is converted to, under models_dir.
std::filesystem::path converted_folder(const std::filesystem::path& models_dir,
                                       const std::filesystem::path& source);

// The files of MODEL_FILES that are absent from dir (or empty there), in MODEL_FILES order.
std::vector<std::string> missing_model_files(const std::filesystem::path& dir);

// The first folder with a complete set, in the order above; nullopt when there is none. A
// folder source is its own folder.
std::optional<std::filesystem::path> find_model_files(const std::filesystem::path& models_dir,
                                                      std::string_view model_name);

// Finds a complete set, or downloads the missing files into <models>/<name>/ (for a hub id,
// <models>/<owner>--<name>/), converting a Transformers checkpoint on the way, and returns the
// folder to load. A folder source is never downloaded into: its missing files are an error,
// unless it holds a Transformers checkpoint, which is converted. Progress goes to
// request.on_progress as "modell letoltese N%" and "modell atalakitasa N%".
// Throws MissingFilesError, naming the folder and each missing file: of kind "ModelError" when
// the files are missing and downloading is off (or a folder source is incomplete), of the
// download's kind ("ModelDownloadError", ...) when a download fails, is cancelled or a file
// fails its check; Error(ErrorKind::model) naming the file when a checkpoint cannot be converted.
std::filesystem::path ensure_model_files(const ModelFilesRequest& request,
                                         const ModelFetchSettings& settings = {});

}  // namespace voxmere::model_store
