// The engine's threading under competing load: one dictation through the whole path for every
// engine build, OpenMP waiting policy and thread count, on pinned cores with 0..N busy loops
// pinned to the same cores, in one run that prints a table per core set.
//
//   recognition_threads_bench --model DIR [--wav FILE] [--cores 11-12,11-14] [--busy 0,2,4]
//                             [--threads 1,2,4] [--runs N] [--timeout S] [--other EXE]...
//
//   --model DIR    a CTranslate2 Whisper conversion with tokenizer.json (default: the
//                  small-shaped random model of recognition_engine_bench, generated on first use)
//   --wav FILE     the dictation (default: 5 s of dictation-like sound)
//   --cores LIST   core sets, separated by ';' or given once per --cores (e.g. 11-12 or 11-14)
//   --busy LIST    numbers of competing busy loops, each pinned to the whole core set
//   --threads LIST engine threads (those above a core set's size are left out there); 1 thread
//                  is run with the first build only (there is no team to wait for)
//   --runs N       timed dictations per configuration, after one untimed; the median is shown
//   --timeout S    a configuration still running after S seconds is stopped and shown as ">S"
//   --other EXE    this benchmark built with other engine options (OpenMP runtime, Ruy's spin)
//   --gomp-env L   GNU OpenMP builds also run with each of these settings (comma-separated;
//                  default OMP_WAIT_POLICY=PASSIVE,GOMP_SPINCOUNT=10000)
//
// Every configuration runs in a child process of its own, pinned (with the busy loops) to the
// core set by the parent's affinity, so that each one starts with a fresh engine and its own
// OpenMP settings. Within one core set and load, the configurations run in turn, once per
// round, so that a change of the machine's other work hits all of them alike.
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "bench_wav.hpp"
#include "voxmere/content_hash.hpp"
#include "voxmere/ctranslate2_model.hpp"
#include "voxmere/voxmere_core.hpp"
#include "voxmere/whisper_pipeline.hpp"
#include "whisper_model_generator.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace voxmere::recognition;
using namespace voxmere::dictation;

namespace {

double now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

fs::path cache_dir() {
    if (const char* d = std::getenv("VOXMERE_CACHE_DIR"); d && *d) return d;
    if (const char* d = std::getenv("XDG_CACHE_HOME"); d && *d) return fs::path(d) / "voxmere";
    if (const char* d = std::getenv("HOME"); d && *d) return fs::path(d) / ".cache" / "voxmere";
    return fs::temp_directory_path() / "voxmere-cache";
}

// The same small-shaped random model as recognition_engine_bench's.
fs::path ensure_random_model() {
    const std::string key =
        voxmere::model_store::sha256_file(VOXMERE_MODEL_GENERATOR).substr(0, 12);
    const fs::path dir = cache_dir() / "bench" / ("whisper-small-random-" + key);
    if (fs::exists(dir / "model.bin") && fs::exists(dir / "tokenizer.json")) return dir;
    const fs::path tmp = dir.string() + ".partial";
    fs::remove_all(tmp);
    std::cerr << "generating the small-shaped random model into " << dir << " ...\n";
    voxmere::testing::make_whisper_model(tmp, "--size small");
    fs::remove_all(dir);
    fs::rename(tmp, dir);
    return dir;
}

// ---- the child: one configuration ---------------------------------------------------------

// Random weights never end a text by themselves: their decoding is held to a dictation's length.
class CappedGenerator : public WhisperGenerator {
  public:
    CappedGenerator(std::unique_ptr<WhisperGenerator> inner, int max_length)
        : inner_(std::move(inner)), max_length_(max_length) {}
    int n_mels() const override { return inner_->n_mels(); }
    GenerateResult generate(const std::vector<float>& mel, const std::vector<int>& prompt,
                            const GenerateOptions& options) override {
        GenerateOptions o = options;
        if (max_length_ > 0) o.max_length = std::min(o.max_length, max_length_);
        GenerateResult r = inner_->generate(mel, prompt, o);
        tokens += r.ids.size();
        return r;
    }
    std::size_t tokens = 0;

  private:
    std::unique_ptr<WhisperGenerator> inner_;
    int max_length_;
};

int child(const fs::path& model, const fs::path& wav, int threads, int runs, int max_length) {
    const fs::path base = fs::temp_directory_path() / ("voxmere-thr-" + std::to_string(getpid()));
    CappedGenerator* capped = nullptr;
    ModelLoader loader = [&](const ModelRequest& r) -> std::unique_ptr<SpeechModel> {
        auto g = std::make_unique<CappedGenerator>(
            make_ctranslate2_generator(model, r.device, r.compute_type, threads), max_length);
        capped = g.get();
        return std::make_unique<WhisperPipeline>(std::move(g),
                                                 BpeTokenizer::from_file(model / "tokenizer.json"));
    };
    CoreOutput null_output{[] {}, [] {},
                           [](std::string_view, bool) { return Destination::focused_window; }};
    double t0 = now(CLOCK_MONOTONIC);
    auto core =
        std::make_unique<VoxmereCore>(base, MODEL_NAME, LANGUAGE, COMPUTE_TYPE, BEAM_SIZE, true,
                                      INITIAL_PROMPT, nullptr, nullptr, loader, null_output);
    std::printf("load %.6f\n", now(CLOCK_MONOTONIC) - t0);
    t0 = now(CLOCK_MONOTONIC);
    const std::string text = core->transcribe_and_inject(wav.string());
    std::printf("first %.6f\n", now(CLOCK_MONOTONIC) - t0);
    std::printf("tokens %zu\n", capped->tokens);
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        const double w = now(CLOCK_MONOTONIC), c = now(CLOCK_PROCESS_CPUTIME_ID);
        core->transcribe_and_inject(wav.string());
        wall.push_back(now(CLOCK_MONOTONIC) - w);
        cpu.push_back(now(CLOCK_PROCESS_CPUTIME_ID) - c);
    }
    std::printf("wall %.6f\ncpu %.6f\n", median(wall), median(cpu));
    const double c = now(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("idle_cpu %.6f\n", (now(CLOCK_PROCESS_CPUTIME_ID) - c) / 0.5);
    std::fflush(stdout);
    std::cerr << "      text: " << text << "\n";
    core.reset();
    fs::remove_all(base);
    return 0;
}

// ---- the parent ---------------------------------------------------------------------------

std::vector<int> parse_ints(const std::string& s) {
    std::vector<int> v;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) v.push_back(std::stoi(part));
    return v;
}

// "11-14" or "10,12": the cores of a taskset-style list.
cpu_set_t parse_cores(const std::string& list, int* count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    *count = 0;
    std::stringstream in(list);
    for (std::string part; std::getline(in, part, ',');) {
        const auto dash = part.find('-');
        const int lo = std::stoi(part.substr(0, dash));
        const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
        for (int c = lo; c <= hi; ++c) CPU_SET(c, &set), ++*count;
    }
    return set;
}

std::vector<std::string> child_env(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("OMP_", 0) == 0 || v.rfind("GOMP_", 0) == 0) continue;
        env.push_back(v);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::map<std::string, double> run_child(const fs::path& exe, const std::vector<std::string>& args,
                                        const std::vector<std::string>& extra_env, int timeout) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv_s{exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = child_env(extra_env);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + exe.string());
    // A configuration that crawls is stopped; the child is reaped only after the watchdog is
    // gone, so its pid cannot have been reused when it is killed.
    std::atomic<bool> ended{false};
    std::thread watchdog([pid, timeout, &ended] {
        for (int i = 0; i < timeout * 10 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!ended) kill(pid, SIGKILL);
    });
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    ended = true;
    int status = 0;
    waitpid(pid, &status, 0);
    watchdog.join();
    std::map<std::string, double> values;
    std::istringstream in(text);
    std::string key;
    double v;
    while (in >> key >> v) values[key] = v;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) values["failed"] = 1;
    return values;
}

std::string backend_of(const fs::path& exe) {
    int out[2];
    if (pipe(out) != 0) return "?";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string a0 = exe.string(), a1 = "--backend";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char b[256] = {0};
    const ssize_t n = read(out[0], b, sizeof b - 1);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    std::string s(b, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Competing work: processes that only burn CPU, pinned like the engine (they inherit the
// parent's affinity).
std::vector<pid_t> start_busy_loops(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile unsigned long x = 0;
            for (;;) x = x + 1;
        }
        if (pid < 0) throw std::runtime_error("fork");
        pids.push_back(pid);
    }
    return pids;
}

void stop(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
}

struct Config {
    std::string build;
    fs::path exe;
    std::vector<std::string> env;
    int threads;
    std::string label() const {
        std::string s = build;
        for (const auto& e : env) s += " " + e;
        return s;
    }
};

int parent(int argc, char** argv) {
    fs::path model, wav;
    std::vector<fs::path> exes{fs::canonical("/proc/self/exe")};
    std::vector<std::string> core_sets;
    std::vector<int> busy{0, 2, 4}, threads{1, 2, 4};
    int runs = 1, timeout = 90, max_length = 0;
    std::vector<std::string> gomp_envs{"OMP_WAIT_POLICY=PASSIVE", "GOMP_SPINCOUNT=10000"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--model")
            model = next();
        else if (arg == "--wav")
            wav = next();
        else if (arg == "--cores") {
            std::stringstream in(next());
            for (std::string part; std::getline(in, part, ';');)
                if (!part.empty()) core_sets.push_back(part);
        } else if (arg == "--busy")
            busy = parse_ints(next());
        else if (arg == "--threads")
            threads = parse_ints(next());
        else if (arg == "--runs")
            runs = std::stoi(next());
        else if (arg == "--timeout")
            timeout = std::stoi(next());
        else if (arg == "--other")
            exes.push_back(fs::canonical(next()));
        else if (arg == "--gomp-env") {
            gomp_envs.clear();
            std::stringstream in(next());
            for (std::string part; std::getline(in, part, ',');)
                if (!part.empty()) gomp_envs.push_back(part);
        } else
            throw std::runtime_error("unknown argument " + arg);
    }
    if (core_sets.empty()) core_sets = {"11-12", "11-14"};
    if (model.empty()) {
        model = ensure_random_model();
        max_length = 70;  // prompt (about 10 tokens) + 30 decode steps, as a 5 s dictation
    }
    bool own_wav = false;
    if (wav.empty()) {
        wav = fs::temp_directory_path() / ("voxmere-thr-" + std::to_string(getpid()) + ".wav");
        bench::write_wav(wav, bench::dictation_like(5.0));
        own_wav = true;
    }

    std::vector<Config> configs;
    for (std::size_t b = 0; b < exes.size(); ++b) {
        const std::string build = backend_of(exes[b]);
        std::vector<std::vector<std::string>> envs{{}};
        if (build.find("gomp") != std::string::npos)
            for (const std::string& e : gomp_envs) envs.push_back({e});
        for (int t : threads)
            for (const auto& env : envs) {
                // One thread waits for no team: once is enough.
                if (t == 1 && (b > 0 || !env.empty())) continue;
                configs.push_back({build, exes[b], env, t});
            }
    }

    std::printf(
        "threading benchmark: model %s%s\nWAV %s, %d timed dictation(s) after one untimed "
        "per configuration (median), timeout %d s\n",
        model.c_str(), max_length > 0 ? " (random weights, decoding capped)" : "", wav.c_str(),
        runs, timeout);
    for (const std::string& cores : core_sets) {
        int n_cores = 0;
        const cpu_set_t set = parse_cores(cores, &n_cores);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            throw std::runtime_error("cannot pin to cores " + cores);
        // seconds[busy][config]
        std::vector<std::vector<double>> seconds(busy.size(),
                                                 std::vector<double>(configs.size(), -1));
        for (std::size_t bi = 0; bi < busy.size(); ++bi) {
            const std::vector<pid_t> loops = start_busy_loops(busy[bi]);
            for (std::size_t c = 0; c < configs.size(); ++c) {
                const Config& cfg = configs[c];
                if (cfg.threads > n_cores) continue;  // more threads than cores: not a choice
                std::fprintf(stderr, "[taskset -c %s, %d busy] %-40s threads %d\n", cores.c_str(),
                             busy[bi], cfg.label().c_str(), cfg.threads);
                const auto v =
                    run_child(cfg.exe,
                              {"--child", model.string(), wav.string(), std::to_string(cfg.threads),
                               std::to_string(runs), std::to_string(max_length)},
                              cfg.env, timeout);
                if (v.count("wall") && !v.count("failed")) {
                    seconds[bi][c] = v.at("wall");
                    std::fprintf(stderr,
                                 "      %.2fs (cpu %.1fs, first %.2fs, load %.2fs, %0.f tokens, "
                                 "idle cpu %.2f)\n",
                                 v.at("wall"), v.at("cpu"), v.at("first"), v.at("load"),
                                 v.at("tokens"), v.at("idle_cpu"));
                } else {
                    std::fprintf(stderr, "      failed or over %d s\n", timeout);
                }
            }
            stop(loops);
        }

        double best_idle = 1e30;
        for (std::size_t c = 0; c < configs.size(); ++c)
            if (seconds[0][c] > 0) best_idle = std::min(best_idle, seconds[0][c]);
        std::printf(
            "\ntaskset -c %s (%d cores), busy loops pinned to the same cores; seconds from "
            "the release to the text\n",
            cores.c_str(), n_cores);
        std::printf("%-40s %3s", "configuration", "thr");
        for (int b : busy) std::printf(" %7s", (std::to_string(b) + " busy").c_str());
        std::printf(" %9s %9s\n", "idle/best", "full/idle");
        for (std::size_t c = 0; c < configs.size(); ++c) {
            if (configs[c].threads > n_cores) continue;
            std::printf("%-40s %3d", configs[c].label().c_str(), configs[c].threads);
            for (std::size_t bi = 0; bi < busy.size(); ++bi) {
                if (seconds[bi][c] > 0)
                    std::printf(" %6.2fs", seconds[bi][c]);
                else
                    std::printf("  >%4ds", timeout);
            }
            // full: as many busy loops as cores, when measured.
            double full = -1;
            for (std::size_t bi = 0; bi < busy.size(); ++bi)
                if (busy[bi] == n_cores) full = seconds[bi][c];
            const double idle = seconds[0][c];
            if (idle > 0)
                std::printf(" %8.2fx", idle / best_idle);
            else
                std::printf(" %9s", "-");
            if (idle > 0 && full > 0)
                std::printf(" %8.2fx", full / idle);
            else if (idle > 0 && std::find(busy.begin(), busy.end(), n_cores) != busy.end())
                std::printf("   >%5.1fx", timeout / idle);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    std::printf(
        "\nidle/best: idle time / the best idle time on these cores (target <= 1.1); full/idle: "
        "with as many busy loops as cores / its own idle time (target <= 2.5)\n");
    if (own_wav) fs::remove(wav);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 2 && std::string(argv[1]) == "--backend") {
            std::printf("%s\n", VOXMERE_BENCH_BACKEND);
            return 0;
        }
        if (argc == 7 && std::string(argv[1]) == "--child")
            return child(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]),
                         std::stoi(argv[6]));
        return parent(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "recognition_threads_bench: %s\n", e.what());
        return 1;
    }
}
