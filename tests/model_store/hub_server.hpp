// Starts tests/model_store/hub_server.py on 127.0.0.1 for one test and stops it afterwards.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace voxmere::testing {

struct HubServerOptions {
    std::vector<std::string> lfs;  // served as redirects to storage with X-Linked-Etag
    std::string cut;               // "name:bytes": the first GET of name breaks off there
    std::string bad;               // a file whose published hash is wrong
    std::string repo;              // "owner/name": the only repository served
};

class HubServer {
  public:
    HubServer(const std::filesystem::path& root, const std::filesystem::path& work,
              const HubServerOptions& options = {})
        : log_(work / "requests.log") {
        const auto port_file = work / "port";
        std::filesystem::remove(port_file);
        std::filesystem::remove(log_);
        std::string lfs;
        for (const auto& name : options.lfs) lfs += (lfs.empty() ? "" : ",") + name;
        std::vector<std::string> args = {VOXMERE_PYTHON, VOXMERE_HUB_SERVER,
                                         "--root",       root.string(),
                                         "--port-file",  port_file.string(),
                                         "--log",        log_.string(),
                                         "--lifetime",   "60"};
        if (!lfs.empty()) args.insert(args.end(), {"--lfs", lfs});
        if (!options.cut.empty()) args.insert(args.end(), {"--cut", options.cut});
        if (!options.bad.empty()) args.insert(args.end(), {"--bad", options.bad});
        if (!options.repo.empty()) args.insert(args.end(), {"--repo", options.repo});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the test hub server");
        // Python can take seconds to start on a loaded machine; a server that died early is
        // seen at once.
        for (int i = 0; i < 6000 && !std::filesystem::exists(port_file); ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(port_file);
        if (!(in >> port_)) {
            stop();
            throw std::runtime_error("the test hub server did not start");
        }
    }
    ~HubServer() { stop(); }
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // "METHOD name range" per request, in arrival order.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    std::filesystem::path log_;
    pid_t pid_ = 0;
    int port_ = 0;
};

}  // namespace voxmere::testing
