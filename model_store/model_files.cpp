/*
 * Turns the model text from the settings into a folder that holds the model's files, fetching or
 * converting them when they are not there. describe_model_source sorts the text into a folder, a
 * plain name or a hub repository; find_model_files then looks on disk only. When that finds
 * nothing, ensure_model_files converts a local checkpoint, or downloads the files, or downloads a
 * checkpoint and converts it. No state is kept in memory between calls: what is complete is judged
 * each time by missing_model_files, and a folder's conversion also by the record stored beside it.
 */
#include "voxmere/model_files.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "voxmere/content_hash.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/model_download.hpp"
#include "voxmere/text.hpp"
#include "voxmere/whisper_converter.hpp"

namespace voxmere::model_store {
namespace fs = std::filesystem;
namespace {

// Text is UTF-8 throughout; a path built directly from a narrow string would be read in the system
// code page on Windows.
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
    // The cache writes each slash as two hyphens: "owner/name" becomes "models--owner--name".
    std::string folder = "models--" + repo_id;
    for (std::size_t at; (at = folder.find('/')) != std::string::npos;) folder.replace(at, 1, "--");
    const fs::path repo = models_dir / u8(folder);
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    // The error-code forms make a missing or unreadable folder end the loop instead of throwing,
    // so having no cache simply gives no snapshots.
    for (fs::directory_iterator it(repo / "snapshots", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_directory(ec)) found.emplace_back(it->last_write_time(ec), it->path());
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    std::ifstream ref(repo / "refs" / u8(revision));
    std::string pinned;
    // The ref file's first line is the snapshot's folder name. Whether that folder exists is not
    // checked here; find_model_files passes over one that lacks the files.
    if (ref && std::getline(ref, pinned) && !trim_utf8(pinned).empty())
        out.push_back(repo / "snapshots" / u8(trim_utf8(pinned)));
    // The snapshot already put first is skipped, so it is not listed twice.
    for (auto& entry : found)
        if (out.empty() || entry.second != out.front()) out.push_back(std::move(entry.second));
    return out;
}

}  // namespace

// The name becomes both a folder under models_dir and part of a URL, so only letters, digits, ".",
// "_" and "-" are let through. Refusing a leading dot also rules out "." and "..".
std::string model_repo_id(std::string_view model_name) {
    const bool plain = !model_name.empty() && model_name.front() != '.' &&
                       std::all_of(model_name.begin(), model_name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                       });
    if (!plain)
        throw Error(ErrorKind::model, "invalid model name \"" + std::string(model_name) + "\"");
    return MODEL_REPO_PREFIX + std::string(model_name);
}

namespace {

// Holds for the parts of a hub id and for shard names, both of which end up in paths and URLs.
// Without slashes, a leading dot or "..", such a word cannot lead out of its folder.
bool plain_word(std::string_view s) {
    return !s.empty() && s.size() <= 96 && s.front() != '.' && s.find("..") == std::string::npos &&
           std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
           });
}

}  // namespace

// The order of the tests matters: an absolute path contains slashes too and must be recognised
// before the text is split as a hub id. For a folder the result holds the path itself; for the
// other kinds, a folder name relative to models_dir.
ModelSource describe_model_source(std::string_view model) {
    const fs::path as_path = u8(model);
    if (as_path.is_absolute()) {
        std::error_code ec;
        if (!fs::is_directory(as_path, ec))
            throw Error(ErrorKind::model,
                        "the model folder " + std::string(model) + " is not a folder");
        return {ModelSource::Kind::folder, "", "", as_path};
    }
    // A text without a slash is a model name, and model_repo_id refuses it when it is empty or has
    // other characters.
    if (model.find('/') == std::string_view::npos)
        return {ModelSource::Kind::named, model_repo_id(model), "", u8(model)};
    std::vector<std::string> parts;
    // Empty parts are kept on purpose: "a//b" gives "a", "" and "b", and plain_word then refuses
    // the empty one. At least two parts come out, since a slash was found above.
    for (std::size_t start = 0;;) {
        const auto slash = model.find('/', start);
        parts.emplace_back(model.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.size() > 3 || !std::all_of(parts.begin(), parts.end(), plain_word))
        throw Error(ErrorKind::model, "\"" + std::string(model) +
                                          "\" is neither a model name, a hub repository id "
                                          "(owner/name or owner/name/folder) nor an absolute "
                                          "folder path");
    // '+' is in no hub id, so a subfolder's folder never meets another repository's.
    std::string folder = parts[0] + "--" + parts[1];
    // Example: "owner/name/sub" is stored in "owner--name+sub", and "owner/name" in "owner--name".
    if (parts.size() == 3) folder += "+" + parts[2];
    return {ModelSource::Kind::hub, parts[0] + "/" + parts[1], parts.size() == 3 ? parts[2] : "",
            u8(folder)};
}

// The name is the source's last part, "~" and the first 12 digits of a hash over its whole path.
// Two sources that both end in "small" but lie in different places therefore get different
// folders, and the same source finds its own again.
fs::path converted_folder(const fs::path& models_dir, const fs::path& source) {
    // "/a/b/" and "/a/b" are one folder.
    fs::path clean = source.lexically_normal();
    // A path that ends in a slash has an empty file name; its parent is the same folder without
    // the slash.
    if (clean.filename().empty()) clean = clean.parent_path();
    Sha256 hash;
    hash.update(path_to_utf8(clean));
    // '~' is in no hub id either: a conversion never takes a downloaded model's folder.
    return models_dir / u8(path_to_utf8(clean.filename()) + "~" + hash.hex_digest().substr(0, 12));
}

// An empty result is what this code takes to mean a complete model. A file that is absent, empty
// or unreadable counts as missing; its content is not looked at.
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

namespace {

// Written into the converted folder as one of the conversion's extra files and read back by
// conversion_is_current.
constexpr const char* CONVERTED_FROM = "converted_from.json";

// What a folder source's conversion was made from: every file of the folder with its size and
// time of change. A different record means the checkpoint changed since.
std::string source_record(const fs::path& source) {
    // A JSON object of this library keeps its keys sorted, so the order in which the directory
    // lists its files does not change the text. The comparison as plain text in
    // conversion_is_current depends on that.
    nlohmann::json files = nlohmann::json::object();
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code file_ec;
        // Subfolders are left out, so a change inside one does not make the conversion outdated.
        if (!it->is_regular_file(file_ec)) continue;
        const auto size = it->file_size(file_ec);
        const auto time = it->last_write_time(file_ec).time_since_epoch().count();
        files[path_to_utf8(it->path().filename())] = {size, std::to_string(time)};
    }
    return nlohmann::json{{"source", path_to_utf8(source)}, {"files", files}}.dump(1) + "\n";
}

// True only when the record can be read, the converted files are all there, and the record equals,
// byte for byte, one made from the source now. A file added, removed, resized or touched in the
// source thus leads to a new conversion.
bool conversion_is_current(const fs::path& converted, const fs::path& source) {
    std::ifstream in(converted / CONVERTED_FROM, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in && missing_model_files(converted).empty() && text.str() == source_record(source);
}

fs::path convert_folder_source(const fs::path& models_dir, const fs::path& source,
                               const ModelFilesRequest& request,
                               const ModelFetchSettings& settings) {
    const fs::path target = converted_folder(models_dir, source);
    ConversionRequest conversion{source, target, request.on_progress, settings.cancelled, {}};
    // The record is taken before the conversion starts. If the checkpoint changes while it is
    // being read, the stored record no longer matches and the next start converts again; taken
    // afterwards, it would hide the change.
    conversion.extra_files[CONVERTED_FROM] = source_record(source);
    convert_whisper_checkpoint(conversion);
    return target;
}

// The files of a Transformers checkpoint to fetch from a repository folder: the config, the
// weights (the shards that the index names, when there is one) and the tokenizer; the optional
// ones only when the repository has them.
std::vector<std::string> transformers_files(const std::string& base_url, const fs::path& dir,
                                            bool sharded, const ModelFetchSettings& settings) {
    std::vector<std::string> names = {"config.json"};
    // Each name costs one HEAD request. Only a 404 means that the file is absent; any other
    // failure throws, so a lost connection does not quietly drop the tokenizer.
    for (const char* optional :
         {"generation_config.json", "preprocessor_config.json", "tokenizer.json", "vocab.json",
          "merges.txt", "added_tokens.json", "special_tokens_map.json", "tokenizer_config.json"})
        if (find_remote_file(base_url, optional)) names.emplace_back(optional);
    if (!sharded) {
        names.emplace_back("model.safetensors");
        return names;
    }
    // The index has to be fetched here already, because the shard names stand in it. It is not
    // added to the list, as it then lies in dir. A copy from an earlier attempt is used again, and
    // no progress is passed, so this small file does not report 100% by itself.
    const char* index_name = "model.safetensors.index.json";
    if (!fs::exists(dir / index_name))
        download_files({base_url, dir, {index_name}, nullptr, settings.cancelled});
    std::ifstream in(dir / index_name, std::ios::binary);
    // With exceptions off, invalid JSON gives a discarded value that is not an object, and no
    // shard is listed.
    const auto index = nlohmann::json::parse(in, nullptr, false);
    // The index maps each tensor to its shard, so the same shard is named many times. The set
    // keeps each once: three tensors in two shards make two downloads.
    std::set<std::string> shards;
    if (index.is_object() && index.contains("weight_map") && index["weight_map"].is_object())
        for (const auto& [tensor, shard] : index["weight_map"].items())
            if (shard.is_string()) shards.insert(shard.get<std::string>());
    for (const auto& shard : shards) {
        // A shard is a file beside the index; anything else is refused before it is fetched.
        if (!plain_word(shard))
            throw Error(ErrorKind::model, path_to_utf8(dir / index_name) + " names the shard \"" +
                                              shard + "\", which is not a plain file name");
        names.push_back(shard);
    }
    return names;
}

}  // namespace

// Looks on disk only and never downloads or converts. A hub model or plain name is searched first
// in its own folder under models_dir, then in the snapshots of the hub cache; the first complete
// folder wins.
std::optional<fs::path> find_model_files(const fs::path& models_dir, std::string_view model_name) {
    const ModelSource source = describe_model_source(model_name);
    if (source.kind == ModelSource::Kind::folder) {
        if (missing_model_files(source.folder).empty()) return source.folder;
        // A folder without the model files may still have been converted earlier. That result
        // counts only while its record matches the source.
        const fs::path converted = converted_folder(models_dir, source.folder);
        if (is_transformers_checkpoint(source.folder) &&
            conversion_is_current(converted, source.folder))
            return converted;
        return std::nullopt;
    }
    const fs::path plain = models_dir / source.folder;
    if (missing_model_files(plain).empty()) return plain;
    for (const auto& snapshot : cache_snapshots(models_dir, source.repo_id, MODEL_REVISION)) {
        // In the cache a subfolder keeps its place inside the snapshot, unlike under models_dir,
        // where it is part of the folder's name.
        const fs::path dir = source.subfolder.empty() ? snapshot : snapshot / u8(source.subfolder);
        if (missing_model_files(dir).empty()) return dir;
    }
    return std::nullopt;
}

namespace {

// "text. more": a message that ends without a full stop gets one before the next sentence.
std::string followed_by(std::string text, const std::string& more) {
    if (!text.empty() && text.back() != '.') text += '.';
    return text + " " + more;
}

}  // namespace

// Returns a folder to load from or throws. Errors about missing files carry the folder, the
// missing names and a flag, which is false when no download was tried and true after one failed or
// left files out. Blocks for as long as the download and the conversion take.
fs::path ensure_model_files(const ModelFilesRequest& request, const ModelFetchSettings& settings) {
    const ModelSource source = describe_model_source(request.model_name);
    const std::string& repo_id = source.repo_id;
    // Comes first so that a model already on disk needs no network, even when downloading is
    // allowed.
    if (auto found = find_model_files(request.models_dir, request.model_name)) return *found;
    if (source.kind == ModelSource::Kind::folder) {
        if (is_transformers_checkpoint(source.folder))
            return convert_folder_source(request.models_dir, source.folder, request, settings);
        // A folder the user named is never filled by a download, so when it is neither a model nor
        // a checkpoint, the error lists what it lacks.
        const std::vector<std::string> missing = missing_model_files(source.folder);
        throw MissingFilesError(ErrorKind::model,
                                "The speech model folder " + path_to_utf8(source.folder) +
                                    " is not complete: missing " + join(missing, ", ") +
                                    ". It needs the files " + all_model_files() +
                                    ", or a Whisper checkpoint of the Transformers format "
                                    "(config.json, model.safetensors, tokenizer.json).",
                                source.folder, missing, false);
    }

    const fs::path folder = request.models_dir / source.folder;
    // Neither putting files into it nor downloading can help while a file holds its place.
    if (std::error_code ec; fs::exists(folder, ec) && !fs::is_directory(folder, ec))
        throw Error(ErrorKind::model, "The speech model's folder " + path_to_utf8(folder) +
                                          " is not a folder but a file. Move it away and start the "
                                          "program again.");
    // Decides what is fetched below: files already in the folder stay, and only the missing ones
    // are requested.
    const std::vector<std::string> missing = missing_model_files(folder);
    const std::string where = source.subfolder.empty() ? repo_id : repo_id + "/" + source.subfolder;
    const std::string by_hand = "Put the files " + all_model_files() + " of the model " + where +
                                " (huggingface.co) into " + path_to_utf8(folder) +
                                " and start the program again.";
    if (!settings.download)
        throw MissingFilesError(ErrorKind::model,
                                "The speech model \"" + request.model_name +
                                    "\" is not complete in " + path_to_utf8(folder) + ": missing " +
                                    join(missing, ", ") + ". " + by_hand,
                                folder, missing, false);
    std::string base_url = resolve_base_url(settings.hub_url, repo_id, settings.revision);
    // The subfolder goes between the revision and the file name, with a slash at the end because
    // file names are appended directly.
    if (!source.subfolder.empty()) base_url += source.subfolder + "/";
    try {
        // A repository without model.bin may hold a Transformers checkpoint instead (a folder
        // that already has some of our files is a CTranslate2 download under way).
        if (source.kind == ModelSource::Kind::hub && missing.size() == MODEL_FILES.size() &&
            !find_remote_file(base_url, "model.bin")) {
            // A single weights file is preferred; the index is asked for only when there is none,
            // which saves a request.
            const bool single = find_remote_file(base_url, "model.safetensors").has_value();
            const bool sharded =
                !single && find_remote_file(base_url, "model.safetensors.index.json");
            if (!single && !sharded)
                throw Error(ErrorKind::model_download,
                            "the hub repository " + where +
                                " holds neither a CTranslate2 model (model.bin) nor a "
                                "Transformers checkpoint in safetensors (model.safetensors)");
            // The checkpoint is collected in a folder of its own, so that its files never mix with
            // the model's. It stays after a failure, and the next start goes on from what it
            // holds.
            const fs::path download =
                request.models_dir / u8(path_to_utf8(source.folder) + "~download");
            // The config first: a model of another kind is refused before its weights come.
            if (std::error_code ec; !fs::is_regular_file(download / "config.json", ec))
                download_files({base_url, download, {"config.json"}, nullptr, settings.cancelled});
            std::ifstream config_in(download / "config.json", std::ios::binary);
            const auto config = nlohmann::json::parse(config_in, nullptr, false);
            // Invalid JSON is not an object and is refused here too.
            if (!config.is_object() || config.value("model_type", "") != "whisper")
                throw Error(ErrorKind::model, path_to_utf8(download / "config.json") + " of " +
                                                  where +
                                                  " is not the config of a Whisper model "
                                                  "(model_type \"whisper\")");
            // Files that already have their final name passed their check in an earlier attempt
            // and are left out; a .part does not count and is continued by download_files.
            std::vector<std::string> wanted;
            for (auto& name : transformers_files(base_url, download, sharded, settings))
                if (std::error_code ec; !fs::is_regular_file(download / u8(name), ec))
                    wanted.push_back(std::move(name));
            download_files({base_url, download, wanted, request.on_progress, settings.cancelled});
            convert_whisper_checkpoint(
                {download, folder, request.on_progress, settings.cancelled, {}});
            std::error_code ec;
            // Reached only after the conversion succeeded. If it throws, the downloaded checkpoint
            // stays and need not be fetched again. A failure to delete is ignored, as the model is
            // ready by then.
            fs::remove_all(download, ec);
            return folder;
        }
        download_files({base_url, folder, missing, request.on_progress, settings.cancelled});
    } catch (const Error& e) {
        // A checkpoint that cannot be converted names its file; only a failed download is
        // answered with what to put where.
        if (e.kind() != ErrorKind::model_download) throw;
        // The missing files are counted anew, since some may have arrived before the failure: with
        // four missing and two fetched, the error names the other two.
        throw MissingFilesError(e.kind(), followed_by(e.what(), by_hand), folder,
                                missing_model_files(folder), true);
    }
    // Applies the same test that find_model_files uses, so a folder returned from here is found
    // without a download at the next start.
    if (auto still = missing_model_files(folder); !still.empty())
        throw MissingFilesError(ErrorKind::model_download,
                                "the download left " + join(still, ", ") + " missing in " +
                                    path_to_utf8(folder) + ". " + by_hand,
                                folder, still, true);
    return folder;
}

}  // namespace voxmere::model_store
