// The speech engine's cost of one dictation, against the engine alone, for each engine build
// and threading setting, in one run that prints a table.
//
//   recognition_engine_bench [--model DIR] [--threads 2,4] [--repeat N] [--reps N]
//                            [--max-length N] [--variants] [--other EXE]...
//                            [--memory-threads N] [--memory-reps N]
//
//   --threads 2,4,8   thread counts (an empty list: memory only)
//   --repeat N        runs of every configuration, in turn; the quietest run is shown
//   --reps N          timed engine/pipeline pairs in each run
//   --variants        also OpenMP's waiting: OMP_WAIT_POLICY, GOMP_SPINCOUNT
//   --other EXE       this benchmark built with other engine options (OpenMP runtime, OpenBLAS)
//   --memory-reps N   dictations of the memory run (0: none)
//   --timeout S       a configuration that takes longer is stopped and shown as failed
//
// The model is Whisper small's shapes with random weights, generated on first use into the
// cache folder (or taken from --model). Every configuration runs in a child process of its own,
// so that each one starts with a fresh engine, its own OpenMP settings and its own memory
// figures. A configuration is an engine build (this program, and each --other program built
// with other engine options) with an environment (OMP_WAIT_POLICY, GOMP_SPINCOUNT,
// OPENBLAS_NUM_THREADS) and a thread count.
//
// In each child:
//   pipeline  VoxmereCore with a null output: read the WAV, filter, features, prompt, generate,
//             segments, format. max_length is fixed (random weights never stop by themselves).
//   engine    ctranslate2::models::Whisper::generate alone, on exactly the features and prompts
//             that the pipeline passed to the engine, with the same options.
// Wall time is CLOCK_MONOTONIC; CPU time is the whole process (CLOCK_PROCESS_CPUTIME_ID), so it
// includes threads that spin while they wait. "idle cpu" is what the process burns in the
// second after a dictation, when a tray program should burn nothing.
#include <ctranslate2/models/whisper.h>
#include <malloc.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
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

// One executable plays three roles, chosen by its first argument: the parent, a measuring child,
// or a program that names its build. The parent writes one WAV, starts a child for each
// configuration through run_child, and reads back the "key value" lines that the child writes with
// print. In a child, FixedLengthGenerator records the calls that the pipeline makes, and Engine
// replays those records, so a dictation must run before the engine alone can be timed. The parent
// then chooses one run of each configuration for the table and finishes with two memory children.
extern char** environ;

namespace fs = std::filesystem;
using namespace voxmere::recognition;
using namespace voxmere::dictation;

namespace {

// ---- measuring ----------------------------------------------------------------------------

double seconds_of(clockid_t clock) {
    // Whole seconds and nanoseconds are joined into one double: 3 s and 250000000 ns give 3.25.
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds by two clocks for the same span; cpu exceeds wall when several threads are busy at once.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

template <typename F>
Cost measure(F&& f) {
    // Both ends read the wall clock first and the CPU clock second. An exception from f passes
    // through, and then there is no Cost at all.
    const double w0 = seconds_of(CLOCK_MONOTONIC), c0 = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    f();
    return {seconds_of(CLOCK_MONOTONIC) - w0, seconds_of(CLOCK_PROCESS_CPUTIME_ID) - c0};
}

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    // The first two fields of statm are the total and the resident size in pages, so the first is
    // read only to reach the second. With 4096-byte pages, 25600 resident pages give 100 MB.
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double load1() {
    double l[1] = {0};
    // getloadavg returns the number of samples it filled in, so anything but 1 means there is no
    // figure, and -1 stands for that.
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// CPU the process burns while it has nothing to do.
double idle_cpu(double seconds) {
    // The sleeping thread adds next to nothing to the process clock, so what is counted comes from
    // other threads, such as workers that spin while they wait. The result is in cores: 0.5 CPU
    // seconds during a sleep of 1 s give 0.5.
    const double c0 = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (seconds_of(CLOCK_PROCESS_CPUTIME_ID) - c0) / seconds;
}

// Takes the vector by value because it sorts its copy; callers still need their own order. An even
// count averages the middle two, so {4, 1, 3, 2} gives 2.5, and an empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// ---- inputs -------------------------------------------------------------------------------

fs::path cache_dir() {
    // A variable that is set but empty counts as unset, so the search goes on to the next one. The
    // temporary folder is the last resort.
    if (const char* d = std::getenv("VOXMERE_CACHE_DIR"); d && *d) return d;
    if (const char* d = std::getenv("XDG_CACHE_HOME"); d && *d) return fs::path(d) / "voxmere";
    if (const char* d = std::getenv("HOME"); d && *d) return fs::path(d) / ".cache" / "voxmere";
    return fs::temp_directory_path() / "voxmere-cache";
}

// The small-shaped random model, generated once per version of the generator.
fs::path ensure_model() {
    // The first 12 hex digits of the generator's hash name the folder, so a changed generator gets
    // a new folder and a model made by an older one is not reused.
    const std::string key =
        voxmere::model_store::sha256_file(VOXMERE_MODEL_GENERATOR).substr(0, 12);
    const fs::path dir = cache_dir() / "bench" / ("whisper-small-random-" + key);
    if (fs::exists(dir / "model.bin") && fs::exists(dir / "tokenizer.json")) return dir;
    // The model is built beside its final place and renamed when complete, so an interrupted
    // generation leaves only a .partial folder, which the next run deletes. Both folders share a
    // parent, which keeps the rename within one file system.
    const fs::path tmp = dir.string() + ".partial";
    fs::remove_all(tmp);
    std::cerr << "generating the small-shaped random model into " << dir << " ...\n";
    voxmere::testing::make_whisper_model(tmp, "--size small");
    // A folder that failed the check above may still exist with some files in it, and a rename
    // onto a folder that is not empty fails.
    fs::remove_all(dir);
    fs::rename(tmp, dir);
    return dir;
}

// ---- the two sides ------------------------------------------------------------------------

struct Call {
    // The fields are copies, so a record stays valid after the pipeline has reused or freed its
    // own buffers.
    std::vector<float> mel;
    std::vector<int> prompt;
    GenerateOptions options;
};

// Between the pipeline and our CTranslate2 adapter: fixes max_length and keeps what the
// pipeline asked for, so that the engine alone can be given exactly the same.
class FixedLengthGenerator : public WhisperGenerator {
  public:
    // Takes ownership of inner but only borrows calls, which must outlive this generator.
    FixedLengthGenerator(std::unique_ptr<WhisperGenerator> inner, int max_length,
                         std::vector<Call>* calls)
        : inner_(std::move(inner)), max_length_(max_length), calls_(calls) {}
    int n_mels() const override { return inner_->n_mels(); }
    GenerateResult generate(const std::vector<float>& mel, const std::vector<int>& prompt,
                            const GenerateOptions& options) override {
        // The caller's options are const, so the fixed length goes into a copy. The same copy is
        // recorded and passed on, which gives the replay the same max_length as the pipeline's own
        // call.
        GenerateOptions o = options;
        o.max_length = max_length_;
        // The limit bounds the memory held by feature copies, since every dictation of a run adds
        // its calls. With two calls per dictation the list is full after eight dictations, and
        // later calls still run but are not recorded.
        if (calls_->size() < 16) calls_->push_back({mel, prompt, o});
        GenerateResult r = inner_->generate(mel, prompt, o);
        generated_tokens += r.ids.size();
        return r;
    }
    // A running total over all dictations so far, so a reader who wants the count of one dictation
    // must take it before the next one starts.
    std::size_t generated_tokens = 0;

  private:
    std::unique_ptr<WhisperGenerator> inner_;
    int max_length_;
    std::vector<Call>* calls_;
};

// Sets only the threads of one replica; every other pool setting keeps the library's default.
ctranslate2::ReplicaPoolConfig pool(int threads) {
    ctranslate2::ReplicaPoolConfig c;
    c.num_threads_per_replica = static_cast<std::size_t>(threads);
    return c;
}

// The engine alone, called the way its own documentation shows.
class Engine {
  public:
    // INT8 on the CPU is fixed here, while the pipeline's generator gets its device and compute
    // type from the core's request. The two must agree for the ratio to mean anything.
    Engine(const fs::path& dir, int threads)
        : whisper_(dir.string(), ctranslate2::Device::CPU, ctranslate2::ComputeType::INT8, {0},
                   false, pool(threads)) {}

    // Replays one recorded call and returns the number of tokens in the first hypothesis. Waiting
    // on the future makes the call synchronous, so measure sees the whole of the work, and an
    // error in the engine is thrown here.
    std::size_t generate(const Call& call) {
        // A batch of one with 80 mel bands; the recorded features must hold exactly 80 * N_FRAMES
        // values to fit this shape.
        ctranslate2::StorageView features({1, 80, N_FRAMES}, call.mel);
        std::vector<std::size_t> prompt(call.prompt.begin(), call.prompt.end());
        ctranslate2::models::WhisperOptions o;
        // Only max_length and suppress_tokens come from the record. The other settings are written
        // out, so a change to the pipeline's beam size or timestamp limit has to be repeated here
        // to keep both sides doing equal work.
        o.beam_size = 8;
        o.patience = 1;
        o.max_length = static_cast<std::size_t>(call.options.max_length);
        o.return_scores = true;
        o.return_no_speech_prob = true;
        o.suppress_blank = true;
        o.suppress_tokens = call.options.suppress_tokens;
        o.max_initial_timestamp_index = 50;
        auto futures = whisper_.generate(features, {std::move(prompt)}, o);
        // One future comes back for each entry of the batch, hence index 0; at() turns an empty
        // answer into an exception.
        return futures.at(0).get().sequences_ids.at(0).size();
    }
    void clear_cache() { whisper_.clear_cache(); }

  private:
    ctranslate2::models::Whisper whisper_;
};

// The defaults apply to a child started by hand; the parent passes threads, max_length and reps
// itself.
struct ChildArgs {
    fs::path model, wav;
    int threads = 4, max_length = 128, reps = 2;
    std::string memory;  // "", "engine" or "pipeline"
};

// The line format that run_child parses: a key without spaces, one space and a number, as in
// "rss_load 512.250000".
void print(const std::string& key, double value) { std::printf("%s %.6f\n", key.c_str(), value); }

// Builds a core whose engine is wrapped in a FixedLengthGenerator. Through fixed the caller gets a
// plain pointer to that wrapper for reading its token count; the pipeline owns the wrapper, so the
// pointer is good only while the core lives.
std::unique_ptr<VoxmereCore> make_core(const ChildArgs& a, const fs::path& base,
                                       std::vector<Call>* calls, FixedLengthGenerator** fixed) {
    ModelLoader loader = [&](const ModelRequest& r) -> std::unique_ptr<SpeechModel> {
        auto inner = make_ctranslate2_generator(a.model, r.device, r.compute_type, a.threads);
        auto g = std::make_unique<FixedLengthGenerator>(std::move(inner), a.max_length, calls);
        *fixed = g.get();
        return std::make_unique<WhisperPipeline>(
            std::move(g), BpeTokenizer::from_file(a.model / "tokenizer.json"));
    };
    // The first two callbacks do nothing and the third only reports a destination, so a dictation
    // runs to its end without typing text anywhere.
    CoreOutput null_output{[] {}, [] {},
                           [](std::string_view, bool) { return Destination::focused_window; }};
    return std::make_unique<VoxmereCore>(base, MODEL_NAME, LANGUAGE, COMPUTE_TYPE, BEAM_SIZE, true,
                                         INITIAL_PROMPT, nullptr, nullptr, loader, null_output);
}

// The first half of the dictation's inputs without the engine: what the pipeline passes.
std::vector<Call> pipeline_inputs(const ChildArgs& a) {
    std::vector<Call> calls;
    // A local class cannot use the local variables of the function around it, so Recorder is
    // handed the list and the length through members.
    std::vector<Call>* sink = &calls;
    struct Recorder : WhisperGenerator {
        std::vector<Call>* sink;
        int max_length;
        int n_mels() const override { return 80; }
        GenerateResult generate(const std::vector<float>& mel, const std::vector<int>& prompt,
                                const GenerateOptions& o) override {
            sink->push_back({mel, prompt, o});
            sink->back().options.max_length = max_length;
            // An empty result ends the call at once; only the request matters here, and no model
            // weights are loaded for it.
            return {};
        }
    };
    auto rec = std::make_unique<Recorder>();
    rec->sink = sink;
    rec->max_length = a.max_length;
    WhisperPipeline p(std::move(rec), BpeTokenizer::from_file(a.model / "tokenizer.json"));
    // Runs to completion before returning, and the pipeline is destroyed with this function. What
    // stays in memory for the caller is the recorded calls, which are copies.
    p.transcribe(load_audio(a.wav), TranscribeOptions{"hu", true, 8, 0.0, INITIAL_PROMPT});
    return calls;
}

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Minor faults are those served without disk access, such as the first touch of a page that
    // was given back to the system.
    return u.ru_minflt;
}

double peak_mb() {
    std::ifstream s("/proc/self/status");
    std::string line;
    // The VmHWM line gives the peak resident size in kB. The prefix is six characters long, and
    // stod skips the blanks after it and stops before the unit, so "VmHWM: 524288 kB" gives 512
    // MB.
    while (std::getline(s, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// Resident memory of the engine alone, and what giving memory back costs the next dictation:
// the engine's clear_cache() on its replica pool, and the C library's malloc_trim().
int child_memory_engine(const ChildArgs& a) {
    const std::vector<Call> calls = pipeline_inputs(a);
    // With no recorded call, at() throws and the child exits with status 1, which the parent sees
    // as a failed run.
    const Call& call = calls.at(0);
    // Taken after the inputs are recorded, so the features already held count as part of the start
    // and not as part of the engine.
    print("rss_start", resident_mb());
    Engine engine(a.model, a.threads);
    print("rss_load", resident_mb());
    const Cost first = measure([&] { engine.generate(call); });
    print("rss_dictation", resident_mb());
    // The steps from here add up: the figure after malloc_trim is for a heap whose engine cache
    // was cleared first, so the two effects are read as differences between neighbouring figures.
    print("clear_cache_seconds", measure([&] { engine.clear_cache(); }).wall);
    print("rss_clear_cache", resident_mb());
    print("trim_seconds", measure([] { malloc_trim(0); }).wall);
    print("rss_malloc_trim", resident_mb());
    print("first_wall", first.wall);
    // In turn, so that a change of the machine's load hits each kind alike: a dictation after
    // one that kept its memory, after clear_cache(), and after malloc_trim().
    std::vector<double> kept_w, kept_c, cleared_w, trimmed_w, trimmed_c, kept_f, trimmed_f;
    for (int i = 0; i < a.reps; ++i) {
        // The fault counter only grows, so the cost of one dictation is the difference between two
        // readings.
        long f0 = minor_faults();
        Cost c = measure([&] { engine.generate(call); });
        kept_w.push_back(c.wall), kept_c.push_back(c.cpu);
        kept_f.push_back(static_cast<double>(minor_faults() - f0));
        engine.clear_cache();
        cleared_w.push_back(measure([&] { engine.generate(call); }).wall);
        malloc_trim(0);
        // Read again after the trim, so that the faults of the dictation after clear_cache() and
        // of the trim itself are left out.
        f0 = minor_faults();
        c = measure([&] { engine.generate(call); });
        trimmed_w.push_back(c.wall), trimmed_c.push_back(c.cpu);
        trimmed_f.push_back(static_cast<double>(minor_faults() - f0));
    }
    // Trimmed like the earlier rss_malloc_trim figure, so that comparing the two shows whether
    // repeated dictations leave memory behind.
    malloc_trim(0);
    print("rss_end_trimmed", resident_mb());
    print("kept_wall_median", median(kept_w));
    print("kept_wall_min", minimum(kept_w));
    print("trimmed_wall_min", minimum(trimmed_w));
    print("kept_cpu_median", median(kept_c));
    print("kept_faults_median", median(kept_f));
    print("cleared_wall_median", median(cleared_w));
    print("trimmed_wall_median", median(trimmed_w));
    print("trimmed_cpu_median", median(trimmed_c));
    print("trimmed_faults_median", median(trimmed_f));
    // Printed last because the mark covers the whole life of the process up to this point.
    print("rss_peak", peak_mb());
    return 0;
}

int child_memory_pipeline(const ChildArgs& a) {
    // The process id keeps the folders of benchmark processes that run at the same time apart.
    const fs::path base = fs::temp_directory_path() / ("voxmere-bench-" + std::to_string(getpid()));
    std::vector<Call> calls;
    FixedLengthGenerator* fixed = nullptr;
    print("rss_start", resident_mb());
    auto core = make_core(a, base, &calls, &fixed);
    print("rss_load", resident_mb());
    core->transcribe_and_inject(a.wav.string());
    print("rss_dictation", resident_mb());
    // The second dictation tells growth that repeats with each dictation from memory that is taken
    // once and then kept.
    core->transcribe_and_inject(a.wav.string());
    print("rss_dictation2", resident_mb());
    fs::remove_all(base);
    return 0;
}

// Times the pipeline and the bare engine in one process. The order is fixed: load the core, run a
// first dictation to record the calls, run a second for the warm figure and the idle reading, and
// only then load the second engine and time the two in turn.
int child_speed(const ChildArgs& a) {
    const fs::path base = fs::temp_directory_path() / ("voxmere-bench-" + std::to_string(getpid()));
    print("load_start", load1());
    // Declared before the core, so that it is destroyed after the generator that writes into it.
    std::vector<Call> calls;
    FixedLengthGenerator* fixed = nullptr;
    std::unique_ptr<VoxmereCore> core_;
    const Cost load = measure([&] { core_ = make_core(a, base, &calls, &fixed); });
    print("load_wall", load.wall);

    const Cost first = measure([&] { core_->transcribe_and_inject(a.wav.string()); });
    // Both counts are taken before the second dictation, which appends to the same list and adds
    // to the same total. The replay therefore covers the calls of one dictation, not of two.
    const std::size_t n_calls = calls.size();
    const std::size_t tokens = fixed->generated_tokens;
    const Cost second = measure([&] { core_->transcribe_and_inject(a.wav.string()); });
    // Measured straight after a dictation and before the other engine exists, so that its threads
    // cannot add to the figure.
    print("idle_cpu", idle_cpu(1.0));

    Engine engine(a.model, a.threads);
    const auto run_engine = [&] {
        for (std::size_t i = 0; i < n_calls; ++i) engine.generate(calls[i]);
    };
    run_engine();  // the engine's own first call
    std::vector<double> ew, ec, pw, pc;
    for (int i = 0; i < a.reps; ++i) {
        // Engine and pipeline alternate, so a slow change in the machine's load falls on both
        // sides.
        const Cost e = measure(run_engine);
        const Cost p = measure([&] { core_->transcribe_and_inject(a.wav.string()); });
        ew.push_back(e.wall), ec.push_back(e.cpu), pw.push_back(p.wall), pc.push_back(p.cpu);
    }
    // The second dictation is warm as well and joins the pipeline's samples: with reps 2 there are
    // three pipeline times and two engine times.
    pw.push_back(second.wall), pc.push_back(second.cpu);
    print("generate_calls", static_cast<double>(n_calls));
    print("tokens", static_cast<double>(tokens));
    print("first_wall", first.wall);
    print("first_cpu", first.cpu);
    print("second_wall", second.wall);
    // The fastest of each side is the one that the machine's other work disturbed least.
    const auto fastest = [](const std::vector<double>& w) {
        // Gives a position rather than a time, so that the CPU figure printed next to a wall time
        // belongs to the same run. Walls of 2.1, 1.9 and 2.0 give 1, and the CPU time at index 1
        // goes with 1.9.
        return static_cast<std::size_t>(std::min_element(w.begin(), w.end()) - w.begin());
    };
    print("engine_wall", ew[fastest(ew)]);
    print("engine_cpu", ec[fastest(ew)]);
    print("engine_wall_median", median(ew));
    print("pipeline_wall", pw[fastest(pw)]);
    print("pipeline_cpu", pc[fastest(pw)]);
    print("pipeline_wall_median", median(pw));
    // By now the one-minute average also contains the work of this child's own threads, not only
    // that of other programs.
    print("load_end", load1());
    // The core is destroyed while its folder still exists, and the folder is removed afterwards.
    core_.reset();
    fs::remove_all(base);
    return 0;
}

// ---- the parent ---------------------------------------------------------------------------

struct Config {
    // The text that backend_of read from the executable.
    std::string build;  // label of the engine build
    fs::path exe;
    // NAME=value strings that are added to the child's environment.
    std::vector<std::string> env;
    int threads;
    // Joins the build and its environment, as in "ruy gomp OMP_WAIT_POLICY=PASSIVE". The thread
    // count is left out because the table has its own column for it.
    std::string label() const {
        std::string s = build;
        for (const auto& e : env) s += " " + e;
        return s;
    }
};

// Starts exe with its standard output connected to a pipe, collects everything it prints until it
// ends, and returns the pairs by key. A child that fails does not throw: its map gets the key
// "failed" beside whatever was read. Only a pipe or a process that cannot be created throws.
std::map<std::string, double> run_child(const fs::path& exe, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    // argv and envp hold plain pointers into these strings, so both string lists must be complete
    // before the pointers are taken and must stay unchanged until the spawn. Both arrays end with
    // a null pointer, as exec requires.
    std::vector<std::string> argv_s{exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        // Threading variables from the user's shell are dropped, so that the configuration's own
        // env alone decides them. rfind with position 0 tests for a prefix, which is why GOMP_
        // needs a test besides OMP_.
        if (v.rfind("OMP_", 0) == 0 || v.rfind("GOMP_", 0) == 0 || v.rfind("OPENBLAS_", 0) == 0)
            continue;
        env_s.push_back(v);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end. Its standard error is left alone, so its
    // messages still reach the terminal.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The read below ends only when no process holds the write end any more; with this copy open
    // the parent would wait for ever.
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + exe.string());
    std::string text;
    char buf[4096];
    // The pipe is emptied before waitpid. In the other order a child that filled the pipe would
    // block on its write while the parent waited for it to exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::map<std::string, double> values;
    // Reading stops at the first pair whose second word is not a number, and a key printed twice
    // keeps its last value.
    std::istringstream in(text);
    std::string key;
    double v;
    while (in >> key >> v) values[key] = v;
    // Covers a non-zero exit status as well as death by a signal, which is how a child that ran
    // out of time ends.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) values["failed"] = 1;
    return values;
}

// Asks an executable which engine build it is by running it with --backend, since each --other
// program has its own name compiled in. The answer becomes the label in the table and decides
// which environments are tried.
std::string backend_of(const fs::path& exe) {
    int out[2];
    if (pipe(out) != 0) return "?";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The argument array wants writable characters, so the two words live in local strings rather
    // than in literals.
    std::string a0 = exe.string(), a1 = "--backend";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char buf[256] = {0};
    const ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    std::string s(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::vector<int> parse_ints(const std::string& s) {
    std::vector<int> v;
    std::stringstream in(s);
    // "2,4" gives {2, 4}. An empty text gives an empty list and so no speed configurations, while
    // a part that is not a number makes stoi throw.
    for (std::string part; std::getline(in, part, ',');) v.push_back(std::stoi(part));
    return v;
}

// Reads the options, prepares the model and the WAV, builds the list of configurations, runs them
// all, prints the table and then does the memory runs. Progress goes to standard error and results
// to standard output, so the table can be redirected by itself.
int parent(int argc, char** argv) {
    fs::path model;
    // Resolved to a real path, so that children can be started from it. It stays first in the
    // list, and the memory runs rely on that through exes.front().
    std::vector<fs::path> exes{fs::canonical("/proc/self/exe")};
    std::vector<int> threads{2, 4};
    int repeat = 1, reps = 2, max_length = 128, memory_threads = CTRANSLATE2_THREADS,
        memory_reps = 5, timeout = 180;
    bool variants = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Returns the word after the option and moves i onto it, so that the loop does not take
        // the value for another option.
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--model")
            model = next();
        else if (arg == "--other")
            exes.push_back(fs::canonical(next()));
        else if (arg == "--threads")
            threads = parse_ints(next());
        else if (arg == "--repeat")
            repeat = std::stoi(next());
        else if (arg == "--reps")
            reps = std::stoi(next());
        else if (arg == "--max-length")
            max_length = std::stoi(next());
        else if (arg == "--variants")
            variants = true;
        else if (arg == "--memory-threads")
            memory_threads = std::stoi(next());
        else if (arg == "--memory-reps")
            memory_reps = std::stoi(next());
        else if (arg == "--timeout")
            timeout = std::stoi(next());
        else
            throw std::runtime_error("unknown argument " + arg);
    }
    // The model is looked for or generated only when none was named, and before any child starts,
    // so that no child spends its time on it.
    if (model.empty()) model = ensure_model();
    const fs::path wav =
        fs::temp_directory_path() / ("voxmere-bench-" + std::to_string(getpid()) + ".wav");
    // All children read this one file, so every configuration transcribes the same ten seconds.
    bench::write_wav(wav, bench::dictation_like(10.0));

    std::vector<Config> configs;
    for (const fs::path& exe : exes) {
        const std::string build = backend_of(exe);
        // A list holding one empty environment, not an empty list: the loop below then still gives
        // one configuration for each thread count.
        std::vector<std::vector<std::string>> envs{{}};
        // Holds OpenBLAS to one thread, so that it does not add threads of its own to those that
        // the thread count asks for.
        if (build.find("blas") != std::string::npos) envs = {{"OPENBLAS_NUM_THREADS=1"}};
        // The comparison is with the whole label, so only that build gets the waiting variants.
        // Its plain environment stays in the list: five environments with thread counts 2 and 4
        // make ten configurations.
        if (variants && build == "ruy gomp") {
            const std::vector<std::string> base = envs[0];
            for (const char* e : {"OMP_WAIT_POLICY=PASSIVE", "OMP_WAIT_POLICY=ACTIVE",
                                  "GOMP_SPINCOUNT=10000", "GOMP_SPINCOUNT=100000"}) {
                std::vector<std::string> v = base;
                v.push_back(e);
                envs.push_back(v);
            }
        }
        for (const auto& env : envs)
            for (int t : threads) configs.push_back({build, exe, env, t});
    }

    // hardware_concurrency may return 0 when the number is not known.
    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("engine benchmark: %u cores, small-shaped random int8 model %s\n", cores,
                model.c_str());
    std::printf(
        "10 s dictation WAV, beam 8, max_length %d (decode steps = min(max_length/2, "
        "max_length - prompt)); %d repeat(s), %d timed pair(s) per child\n\n",
        max_length, repeat, reps);
    // Every repeat runs every configuration once, in turn, and the quietest run of each is kept.
    std::vector<std::vector<std::map<std::string, double>>> results(configs.size());
    // The repeat is the outer loop, so the runs of one configuration lie far apart in time. With 3
    // repeats of 4 configurations the first one runs as children 1, 5 and 9, and a short burst of
    // other work cannot spoil all three.
    for (int r = 0; r < repeat; ++r)
        for (std::size_t c = 0; c < configs.size(); ++c) {
            const Config& cfg = configs[c];
            std::fprintf(stderr, "[%d/%d] %-55s threads %d  load %.1f\n", r + 1, repeat,
                         cfg.label().c_str(), cfg.threads, load1());
            results[c].push_back(run_child(
                cfg.exe,
                {"--child", "--model", model.string(), "--wav", wav.string(), "--threads",
                 std::to_string(cfg.threads), "--reps", std::to_string(reps), "--max-length",
                 std::to_string(max_length), "--timeout", std::to_string(timeout)},
                cfg.env));
            // The presence of engine_wall shows that the child got as far as printing its timings.
            const auto& v = results[c].back();
            if (v.count("engine_wall"))
                std::fprintf(
                    stderr,
                    "      engine %.2fs cpu %.1fs, whole %.2fs cpu %.1fs, first %.2fs, load %.1f\n",
                    v.at("engine_wall"), v.at("engine_cpu"), v.at("pipeline_wall"),
                    v.at("pipeline_cpu"), v.at("first_wall"), v.at("load_end"));
            else
                std::fprintf(stderr, "      failed or over %d s\n", timeout);
        }

    std::printf("%-48s %3s %5s %5s %5s %7s %7s %6s %7s %6s %7s %6s %8s %7s %6s\n", "configuration",
                "thr", "load", "calls", "tok", "engine", "eng.cpu", "x thr", "whole", "ratio",
                "cpu", "cpu/w", "first", "1st-2nd", "idle");
    for (std::size_t c = 0; c < configs.size(); ++c) {
        // The quietest: the run with the lowest load at its start and end.
        const auto& runs = results[c];
        // Failed runs are passed over. If all of them failed, the index stays 0 and the check
        // after the loop prints the row as failed. Loads of 1.0 and 1.4 sum to 2.4 and lose to 0.6
        // and 0.8, which sum to 1.4.
        std::size_t best = 0;
        double best_load = 1e9;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (runs[i].count("failed")) continue;
            const double l = runs[i].at("load_start") + runs[i].at("load_end");
            if (l < best_load) best_load = l, best = i;
        }
        const auto& v = runs[best];
        if (v.count("failed") || !v.count("engine_wall")) {
            std::printf("%-48s %3d  failed\n", configs[c].label().c_str(), configs[c].threads);
            continue;
        }
        // An example of the derived columns: an engine wall of 2.00 s with 7.20 s of CPU on 4
        // threads gives 0.90 under "x thr", and a whole dictation of 2.08 s gives a ratio of
        // 1.040.
        const double engine = v.at("engine_wall"), whole = v.at("pipeline_wall");
        std::printf(
            "%-48s %3d %5.1f %5.0f %5.0f %6.2fs %6.2fs %6.2f %6.2fs %6.3f %6.2fs %6.2f %7.2fs "
            "%+6.0fms %6.2f\n",
            configs[c].label().c_str(), configs[c].threads,
            (v.at("load_start") + v.at("load_end")) / 2, v.at("generate_calls"), v.at("tokens"),
            engine, v.at("engine_cpu"), v.at("engine_cpu") / engine / configs[c].threads, whole,
            whole / engine, v.at("pipeline_cpu"), v.at("pipeline_cpu") / whole, v.at("first_wall"),
            (v.at("first_wall") - v.at("second_wall")) * 1000, v.at("idle_cpu"));
    }
    std::printf(
        "\nengine / whole: wall of the engine alone / of VoxmereCore's dictation, the fastest "
        "timed run of each (and its CPU); ratio = "
        "whole / engine (target <= 1.05)\nx thr: engine CPU / (wall x threads); cpu/w: whole "
        "dictation's CPU / wall; idle: CPU cores busy in the second after a dictation\n\n");

    // Memory, in this program's own build.
    if (memory_reps > 0) {
        // Shared by both memory children. The words that select the mode are inserted in front,
        // because main looks for --child only in the first position.
        const std::vector<std::string> base_args{"--model",      model.string(),
                                                 "--wav",        wav.string(),
                                                 "--threads",    std::to_string(memory_threads),
                                                 "--reps",       std::to_string(memory_reps),
                                                 "--max-length", std::to_string(max_length)};
        std::vector<std::string> env;
        const std::string own_build = backend_of(exes.front());
        // The same setting as in the speed runs, so that the memory figures belong to the same
        // kind of engine.
        if (own_build.find("blas") != std::string::npos) env = {"OPENBLAS_NUM_THREADS=1"};
        std::vector<std::string> args = base_args;
        args.insert(args.begin(), {"--child", "--memory", "engine"});
        const double load_before = load1();
        // The two sides run in separate processes, one after the other, so neither one's heap
        // shows up in the other's resident size.
        const auto m = run_child(exes.front(), args, env);
        args = base_args;
        args.insert(args.begin(), {"--child", "--memory", "pipeline"});
        const auto p = run_child(exes.front(), args, env);
        // Gives -1 for a key that the child did not print, so the report still comes out after a
        // failed child.
        const auto get = [](const std::map<std::string, double>& x, const char* k) {
            return x.count(k) ? x.at(k) : -1.0;
        };
        std::printf("resident memory (MB), %s, %d threads, load %.1f .. %.1f:\n", own_build.c_str(),
                    memory_threads, load_before, load1());
        std::printf(
            "  engine alone: start %.0f, after load %.0f, after a dictation %.0f, after "
            "clear_cache %.0f, after malloc_trim %.0f (%.0f ms), peak %.0f\n",
            get(m, "rss_start"), get(m, "rss_load"), get(m, "rss_dictation"),
            get(m, "rss_clear_cache"), get(m, "rss_malloc_trim"), get(m, "trim_seconds") * 1000,
            get(m, "rss_peak"));
        // The base of the percentages below: 1.05 s against a kept time of 1.00 s is shown as +5.0
        // %.
        const double kept = get(m, "kept_wall_median");
        std::printf(
            "  next dictation (median of %d): memory kept %.3fs (cpu %.2fs, %.0f page "
            "faults); after clear_cache %.3fs (%+.1f %%); after malloc_trim %.3fs "
            "(%+.1f %%, cpu %.2fs, %.0f page faults)\n",
            memory_reps, kept, get(m, "kept_cpu_median"), get(m, "kept_faults_median"),
            get(m, "cleared_wall_median"), (get(m, "cleared_wall_median") / kept - 1) * 100,
            get(m, "trimmed_wall_median"), (get(m, "trimmed_wall_median") / kept - 1) * 100,
            get(m, "trimmed_cpu_median"), get(m, "trimmed_faults_median"));
        std::printf("  fastest of each: memory kept %.3fs, after malloc_trim %.3fs (%+.1f %%)\n",
                    get(m, "kept_wall_min"), get(m, "trimmed_wall_min"),
                    (get(m, "trimmed_wall_min") / get(m, "kept_wall_min") - 1) * 100);
        std::printf(
            "  VoxmereCore: start %.0f, after load %.0f, after a dictation %.0f, after a "
            "second %.0f\n",
            get(p, "rss_start"), get(p, "rss_load"), get(p, "rss_dictation"),
            get(p, "rss_dictation2"));
    }
    fs::remove(wav);
    return 0;
}

}  // namespace

// Picks the role from the first argument. Exceptions from any role end here as a message and
// status 1, which a parent waiting for this process records as a failure.
int main(int argc, char** argv) {
    try {
        // Answered before any model or audio is touched, so that backend_of stays cheap.
        if (argc >= 2 && std::string(argv[1]) == "--backend") {
            std::printf("%s\n", VOXMERE_BENCH_BACKEND);
            return 0;
        }
        if (argc >= 2 && std::string(argv[1]) == "--child") {
            ChildArgs a;
            // Options come strictly in pairs of name and value, as the parent writes them; a name
            // that is not known is skipped together with its value. --timeout arms an alarm at
            // once, so loading the model counts towards the limit. SIGALRM ends the process by
            // default, and run_child then marks the run as failed.
            for (int i = 2; i + 1 < argc; i += 2) {
                const std::string k = argv[i], v = argv[i + 1];
                if (k == "--model")
                    a.model = v;
                else if (k == "--wav")
                    a.wav = v;
                else if (k == "--threads")
                    a.threads = std::stoi(v);
                else if (k == "--reps")
                    a.reps = std::stoi(v);
                else if (k == "--max-length")
                    a.max_length = std::stoi(v);
                else if (k == "--memory")
                    a.memory = v;
                else if (k == "--timeout")
                    alarm(static_cast<unsigned>(std::stoi(v)));
            }
            // Without --memory the field stays empty and the child does the speed run.
            if (a.memory == "engine") return child_memory_engine(a);
            if (a.memory == "pipeline") return child_memory_pipeline(a);
            return child_speed(a);
        }
        return parent(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "recognition_engine_bench: %s\n", e.what());
        return 1;
    }
}
