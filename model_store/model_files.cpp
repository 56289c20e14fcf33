#include "voxmere/model_files.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "voxmere/errors.hpp"
#include "voxmere/model_download.hpp"
#include "voxmere/text.hpp"

namespace voxmere::model_store {
namespace fs = std::filesystem;
namespace {

fs::path u8(std::string_view s) { return path_from_utf8(s); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

std::string all_model_files() {
    return join(std::vector<std::string>(MODEL_FILES.begin(), MODEL_FILES.end()), ", ");
}

// Snapshot folders of the hub cache, the one that refs/<revision> names first, then the
// others from the newest.
std::vector<fs::path> cache_snapshots(const fs::path& models_dir, const std::string& repo_id,
                                      const std::string& revision) {
    std::string folder = "models--" + repo_id;
    for (std::size_t at; (at = folder.find('/')) != std::string::npos;) folder.replace(at, 1, "--");
    const fs::path repo = models_dir / u8(folder);
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    for (fs::directory_iterator it(repo / "snapshots", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_directory(ec)) found.emplace_back(it->last_write_time(ec), it->path());
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    std::ifstream ref(repo / "refs" / u8(revision));
    std::string pinned;
    if (ref && std::getline(ref, pinned) && !trim_utf8(pinned).empty())
        out.push_back(repo / "snapshots" / u8(trim_utf8(pinned)));
    for (auto& entry : found)
        if (out.empty() || entry.second != out.front()) out.push_back(std::move(entry.second));
    return out;
}

}  // namespace

std::string model_repo_id(std::string_view model_name) {
    const bool plain = !model_name.empty() && model_name.front() != '.' &&
                       std::all_of(model_name.begin(), model_name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                       });
    if (!plain) throw Error("ModelError", "invalid model name \"" + std::string(model_name) + "\"");
    return MODEL_REPO_PREFIX + std::string(model_name);
}

namespace {

bool plain_word(std::string_view s) {
    return !s.empty() && s.size() <= 96 && s.front() != '.' && s.find("..") == std::string::npos &&
           std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
           });
}

}  // namespace

ModelSource describe_model_source(std::string_view model) {
    const fs::path as_path = u8(model);
    if (as_path.is_absolute()) {
        std::error_code ec;
        if (!fs::is_directory(as_path, ec))
            throw Error("ModelError",
                        "the model folder " + std::string(model) + " is not a folder");
        return {ModelSource::Kind::folder, "", as_path};
    }
    const auto slash = model.find('/');
    if (slash == std::string_view::npos)
        return {ModelSource::Kind::named, model_repo_id(model), u8(model)};
    const std::string_view owner = model.substr(0, slash), name = model.substr(slash + 1);
    if (!plain_word(owner) || !plain_word(name))
        throw Error("ModelError", "\"" + std::string(model) +
                                      "\" is neither a model name, a hub repository id "
                                      "(owner/name) nor an absolute folder path");
    return {ModelSource::Kind::hub, std::string(model),
            u8(std::string(owner) + "--" + std::string(name))};
}

std::vector<std::string> missing_model_files(const fs::path& dir) {
    std::vector<std::string> missing;
    for (const char* name : MODEL_FILES) {
        std::error_code ec;
        const fs::path file = dir / name;
        // is_regular_file follows the hub cache's symbolic links into its blobs folder.
        if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) == 0 || ec)
            missing.emplace_back(name);
    }
    return missing;
}

std::optional<fs::path> find_model_files(const fs::path& models_dir, std::string_view model_name) {
    const ModelSource source = describe_model_source(model_name);
    if (source.kind == ModelSource::Kind::folder)
        return missing_model_files(source.folder).empty() ? std::optional(source.folder)
                                                          : std::nullopt;
    const fs::path plain = models_dir / source.folder;
    if (missing_model_files(plain).empty()) return plain;
    for (const auto& snapshot : cache_snapshots(models_dir, source.repo_id, MODEL_REVISION))
        if (missing_model_files(snapshot).empty()) return snapshot;
    return std::nullopt;
}

namespace {

// "text. more": a message that ends without a full stop gets one before the next sentence.
std::string followed_by(std::string text, const std::string& more) {
    if (!text.empty() && text.back() != '.') text += '.';
    return text + " " + more;
}

}  // namespace

fs::path ensure_model_files(const ModelFilesRequest& request, const ModelFetchSettings& settings) {
    const ModelSource source = describe_model_source(request.model_name);
    const std::string& repo_id = source.repo_id;
    if (auto found = find_model_files(request.models_dir, request.model_name)) return *found;
    if (source.kind == ModelSource::Kind::folder) {
        const std::vector<std::string> missing = missing_model_files(source.folder);
        throw MissingFilesError("ModelError",
                                "The speech model folder " + path_to_utf8(source.folder) +
                                    " is not complete: missing " + join(missing, ", ") +
                                    ". It needs the files " + all_model_files() + ".",
                                source.folder, missing, false);
    }

    const fs::path folder = request.models_dir / source.folder;
    const std::vector<std::string> missing = missing_model_files(folder);
    const std::string by_hand = "Put the files " + all_model_files() + " of the model " + repo_id +
                                " (huggingface.co) into " + path_to_utf8(folder) +
                                " and start the program again.";
    if (!settings.download)
        throw MissingFilesError("ModelError",
                                "The speech model \"" + request.model_name +
                                    "\" is not complete in " + path_to_utf8(folder) + ": missing " +
                                    join(missing, ", ") + ". " + by_hand,
                                folder, missing, false);
    try {
        download_files({resolve_base_url(settings.hub_url, repo_id, settings.revision), folder,
                        missing, request.on_progress, settings.cancelled});
    } catch (const Error& e) {
        throw MissingFilesError(e.kind(), followed_by(e.what(), by_hand), folder,
                                missing_model_files(folder), true);
    }
    if (auto still = missing_model_files(folder); !still.empty())
        throw MissingFilesError("ModelDownloadError",
                                "the download left " + join(still, ", ") + " missing in " +
                                    path_to_utf8(folder) + ". " + by_hand,
                                folder, still, true);
    return folder;
}

}  // namespace voxmere::model_store
