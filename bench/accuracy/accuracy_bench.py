#!/usr/bin/env python3
"""Hungarian accuracy and speed of real Whisper models, ours against a reference decoder.

For each model, the corpus (tests/data/corpus_hu.tsv) is spoken by espeak-ng (speech_audio.py)
and transcribed by our voxmere-transcribe (--json, one model load per batch) and by
faster-whisper from PyPI (reference_transcribe.py) on the same model folder, with the same
options: language hu, temperature 0, the program's initial prompt, timestamps on, no voice
filter, int8. It prints one table: word and character error rates of each model, beam size and
audio condition, with the recognition time per audio second beside each, and then every
sentence whose two transcripts differ, with the first differing token and why.

The plan: beam 8 on clean audio for every sentence (or --limit); beam 5 on clean audio and beam
8 on audio with noise at 20 and 10 dB SNR for an evenly spread subset (--subset). Batches run in
parallel, each process on its own pair of cores (--cores, --jobs, --threads). The sentences of a
limit or subset are spread evenly over the corpus, so that every kind of sentence is in it.
Each finished batch is kept in --out/batches/, keyed by the decoder's bytes, the model folder,
the options and the audio, and read back by a later run (--fresh decodes again).

Models (--models, comma-separated):
  tiny, base, small, medium, large-v3-turbo, ...   openai/whisper-<name> from the hub
  owner/name                                       a Whisper checkpoint in the Transformers format
  LABEL=FOLDER                                     a CTranslate2 model folder, used as it is
A hub checkpoint is converted to CTranslate2's format once, cached under $VOXMERE_CACHE_DIR,
by CTranslate2's own converter (--converter ct2, float16 weights) or by our program
(--converter ours: voxmere-transcribe --model owner/name converts it into its base folder).

Why two transcripts differ: the sentences that differ at int8 are decoded again by both at
float32 (--why-limit per batch of figures). When they agree there, the difference comes from
the engine's 8-bit arithmetic, not from our decoding loop.

Usage: bench/accuracy/accuracy_bench.py [--models tiny,base,small] [--limit N] [--subset N]
           [--limit-for MODEL=N] [--subset-for MODEL=N] [--why-models M,...] [--fresh]
           [--jobs 5] [--threads 2] [--cores 0-9] [--no-reference] [--out DIR]
"""
import argparse
import collections
import concurrent.futures
import functools
import hashlib
import itertools
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import error_rates  # noqa: E402
import speech_audio  # noqa: E402
import support  # noqa: E402

CORPUS = os.path.join(support.REPO, "tests", "data", "corpus_hu.tsv")
DEFAULT_TRANSCRIBE = os.path.join(support.REPO, "build", "linux-release", "bin",
                                  "voxmere-transcribe")
CONDITIONS = {"clean": None, "noise 20 dB": 20, "noise 10 dB": 10}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def load_corpus(path=CORPUS):
    rows = []
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        assert header[:2] == ["id", "spoken"], header
        for line in f:
            if line.strip():
                fields = line.rstrip("\n").split("\t")
                rows.append({"id": fields[0], "spoken": fields[1]})
    return rows


def spread(items, n):
    """n items spread evenly over the list, in order."""
    if n >= len(items):
        return list(items)
    return [items[(i * len(items)) // n] for i in range(n)]


# ---- models --------------------------------------------------------------------------------

def hub_id(name):
    return name if "/" in name else "openai/whisper-" + name


def convert_with_ct2(repo_id):
    """The CTranslate2 folder of a hub checkpoint, made by CTranslate2's converter once."""
    req = os.path.join(support.HERE, "requirements-converter.txt")
    with open(req, "rb") as f:
        key = support.content_key(f.read(), repo_id, "float16")
    root = os.path.join(support.cache_dir(), "ct2-models")
    os.makedirs(root, exist_ok=True)
    folder = os.path.join(root, "%s-%s" % (repo_id.replace("/", "--"), key))
    if os.path.exists(os.path.join(folder, "vocabulary.txt")):
        return folder
    python = support.venv_python("requirements-converter.txt")
    with support.Lock(folder + ".lock"):
        if os.path.exists(os.path.join(folder, "vocabulary.txt")):
            return folder
        log("converting %s with CTranslate2's converter" % repo_id)
        tmp = tempfile.mkdtemp(prefix=os.path.basename(folder) + ".", dir=root)
        out = os.path.join(tmp, "model")
        try:
            subprocess.run([python, "-m", "ctranslate2.converters.transformers", "--model",
                            repo_id, "--output_dir", out, "--quantization", "float16",
                            "--copy_files", "tokenizer.json", "preprocessor_config.json"],
                           check=True, stdout=subprocess.DEVNULL)
            # The converter writes vocabulary.json; our model store wants the older
            # vocabulary.txt, one token per line, which the engine reads as well.
            vocab_json = os.path.join(out, "vocabulary.json")
            if os.path.exists(vocab_json):
                with open(vocab_json, encoding="utf-8") as f:
                    tokens = json.load(f)
                with open(os.path.join(out, "vocabulary.txt"), "w", encoding="utf-8",
                          newline="\n") as f:
                    f.writelines(t + "\n" for t in tokens)
            shutil.rmtree(folder, ignore_errors=True)
            os.rename(out, folder)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return folder


def convert_with_ours(repo_id, transcribe, wav):
    """The folder our program converts a hub checkpoint into, in a base folder of the bench."""
    base = os.path.join(support.cache_dir(), "bench-base")
    os.makedirs(base, exist_ok=True)
    folder = os.path.join(base, "models", repo_id.replace("/", "--"))
    if not os.path.exists(os.path.join(folder, "model.bin")):
        log("converting %s with voxmere-transcribe" % repo_id)
        subprocess.run([transcribe, wav, "--base-dir", base, "--model", repo_id], check=True,
                       stdout=subprocess.DEVNULL)
    return folder


def model_folders(choices, converter, transcribe, any_wav):
    models = collections.OrderedDict()
    for choice in choices:
        if "=" in choice:
            label, folder = choice.split("=", 1)
            models[label] = os.path.abspath(folder)
        elif converter == "ours":
            models[choice] = convert_with_ours(hub_id(choice), transcribe, any_wav)
        else:
            models[choice] = convert_with_ct2(hub_id(choice))
    return models


class TokenText:
    """Readable text of single token ids from a model's tokenizer.json (byte-level BPE)."""

    def __init__(self, folder):
        with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
            tok = json.load(f)
        self.pieces = {i: t for t, i in tok["model"]["vocab"].items()}
        for added in tok.get("added_tokens", []):
            self.pieces[added["id"]] = added["content"]
        self.timestamp_begin = next((i for i, t in self.pieces.items() if t == "<|0.00|>"),
                                    None)
        # GPT-2's byte-to-character table, reversed.
        bs = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1))
              + list(range(ord("®"), ord("ÿ") + 1)))
        cs = bs[:]
        n = 0
        for b in range(256):
            if b not in bs:
                bs.append(b)
                cs.append(256 + n)
                n += 1
        self.byte_of = {chr(c): b for b, c in zip(bs, cs)}

    def is_timestamp(self, token):
        if self.timestamp_begin is not None:
            return token >= self.timestamp_begin
        return self.pieces.get(token, "").startswith("<|") and token > 50000

    def show(self, token):
        if token is None:
            return "(end)"
        piece = self.pieces.get(token)
        if piece is None:
            return "#%d" % token
        if piece.startswith("<|"):
            return piece
        raw = bytes(self.byte_of.get(c, 63) for c in piece)
        return "%r (#%d)" % (raw.decode("utf-8", "replace"), token)


# ---- running -------------------------------------------------------------------------------

def core_pairs(cores, jobs, threads):
    lo, hi = (int(x) for x in cores.split("-"))
    ids = list(range(lo, hi + 1))
    groups = [ids[i:i + threads] for i in range(0, len(ids), threads)]
    groups = [g for g in groups if len(g) == threads][:jobs]
    if not groups:
        raise SystemExit("--cores %s has fewer than --threads %d cores" % (cores, threads))
    return [",".join(map(str, g)) for g in groups]


class Runner:
    """Runs batches of files through one of the two decoders, one process per batch, each
    process pinned to a free group of cores."""

    def __init__(self, args, ref_python):
        self.args = args
        self.ref_python = ref_python
        self.free = queue.Queue()
        for group in core_pairs(args.cores, args.jobs, args.threads):
            self.free.put(group)
        self.pool = concurrent.futures.ThreadPoolExecutor(self.free.qsize())
        self.done = 0
        self.lock = threading.Lock()

    def command(self, system, folder, beam, files, compute_type):
        if system == "ours":
            cmd = [self.args.transcribe, "--json", "--model", folder, "--beam-size", str(beam),
                   "--threads", str(self.args.threads), "--no-voice-filter",
                   "--base-dir", self.args.base_dir]
            if compute_type != "int8":
                cmd += ["--compute-type", compute_type]
            return cmd + files
        cmd = [self.ref_python, os.path.join(support.HERE, "reference_transcribe.py"),
               "--model-dir", folder, "--beam-size", str(beam), "--threads",
               str(self.args.threads)]
        if compute_type != "int8":
            cmd += ["--compute-type", compute_type]
        return cmd + files

    @functools.lru_cache(maxsize=None)
    def identity(self, system):
        """What makes a decoder's output: its program's bytes and, for the reference, its
        pinned packages."""
        paths = ([self.args.transcribe] if system == "ours" else
                 [os.path.join(support.HERE, "reference_transcribe.py"),
                  os.path.join(support.HERE, "requirements-reference.txt")])
        parts = []
        for path in paths:
            with open(path, "rb") as f:
                parts.append(hashlib.sha256(f.read()).hexdigest())
        return ",".join(parts)

    def _batch_file(self, system, folder, beam, files, compute_type):
        audio = []
        for f in files:
            with open(f, "rb") as w:
                audio.append(hashlib.sha256(w.read()).hexdigest())
        key = support.content_key(system, self.identity(system), folder, beam, compute_type,
                                  self.args.threads, *audio)
        return os.path.join(self.args.out, "batches", "%s-%s.json" % (system, key))

    def _run(self, system, folder, beam, files, compute_type):
        # A batch that an earlier run finished is read back, so that an interrupted run, or
        # one that adds a model, decodes only what is new.
        cached = self._batch_file(system, folder, beam, files, compute_type)
        if os.path.exists(cached) and not self.args.fresh:
            with open(cached, encoding="utf-8") as f:
                saved = json.load(f)
            with self.lock:
                self.done += len(files)
            return {f: saved[i] for i, f in enumerate(files)}
        if self.args.cached_only:
            return {f: {"file": f, "missing": True} for f in files}
        lines = self._decode(system, folder, beam, files, compute_type)
        if not any("error" in lines[f] for f in files):
            os.makedirs(os.path.dirname(cached), exist_ok=True)
            with open(cached + ".tmp", "w", encoding="utf-8") as f:
                json.dump([lines[f] for f in files], f, ensure_ascii=False)
            os.replace(cached + ".tmp", cached)
        return lines

    def _decode(self, system, folder, beam, files, compute_type):
        cores = self.free.get()
        try:
            env = dict(os.environ, OMP_NUM_THREADS=str(self.args.threads))
            proc = subprocess.run(["taskset", "-c", cores]
                                  + self.command(system, folder, beam, files, compute_type),
                                  capture_output=True, text=True, env=env)
        finally:
            self.free.put(cores)
        lines = support.results_by_file(proc, files)
        with self.lock:
            self.done += len(files)
            log("  %d files decoded" % self.done)
        return lines

    def submit_all(self, jobs, compute_type="int8"):
        """{key: futures of {file: result line}} for jobs {key: (system, folder, beam, files)}.
        The batches are queued taking one from each job in turn, so that a run cut short
        has some of every row rather than all of the first ones."""
        chunk = self.args.chunk
        batches = {key: [(system, folder, beam, files[i:i + chunk])
                         for i in range(0, len(files), chunk)]
                   for key, (system, folder, beam, files) in jobs.items()}
        futures = {key: [] for key in jobs}
        for turn in itertools.zip_longest(*[[(key, b) for b in bs]
                                             for key, bs in batches.items()]):
            for item in turn:
                if item is not None:
                    key, (system, folder, beam, files) = item
                    futures[key].append(self.pool.submit(self._run, system, folder, beam, files,
                                                         compute_type))
        return futures


def gather(futures):
    out = {}
    for fut in futures:
        out.update(fut.result())
    return out


# ---- comparing -----------------------------------------------------------------------------

def all_tokens(item):
    return [t for s in item.get("segments", []) for t in s.get("tokens", [])]


def first_difference(ours, ref, tokens):
    """(index, our token, reference token, kind) of the first token where the two differ."""
    a, b = all_tokens(ours), all_tokens(ref)
    i = 0
    while i < len(a) and i < len(b) and a[i] == b[i]:
        i += 1
    if i == len(a) and i == len(b):
        return i, None, None, "the same tokens, decoded to different texts"
    x = a[i] if i < len(a) else None
    y = b[i] if i < len(b) else None
    if x is None or y is None:
        kind = "ours ends there" if x is None else "the reference ends there"
    elif tokens.is_timestamp(x) and tokens.is_timestamp(y):
        kind = "a different timestamp"
    elif tokens.is_timestamp(x) or tokens.is_timestamp(y):
        kind = "a segment ends in one only"
    else:
        kind = "a different word piece"
    return i, x, y, kind


def fmt_rate(x):
    return "%5.1f%%" % (100 * x)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--models", default="tiny,base,small")
    ap.add_argument("--converter", choices=["ct2", "ours"], default="ct2")
    ap.add_argument("--transcribe", default=DEFAULT_TRANSCRIBE)
    ap.add_argument("--limit", type=int, default=0, help="sentences for beam 8 clean (0: all)")
    ap.add_argument("--limit-for", action="append", default=[], metavar="MODEL=N",
                    help="another --limit for one model (a slow one)")
    ap.add_argument("--subset", type=int, default=40,
                    help="sentences for beam 5 and the noisy audio (0: none)")
    ap.add_argument("--subset-for", action="append", default=[], metavar="MODEL=N",
                    help="another --subset for one model, no larger than --subset")
    ap.add_argument("--jobs", type=int, default=5)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--cores", default="0-9")
    ap.add_argument("--chunk", type=int, default=20, help="files per process")
    ap.add_argument("--why-limit", type=int, default=6,
                    help="differing sentences decoded again at float32, per row")
    ap.add_argument("--why-models", help="the models whose differences are decoded again at "
                    "float32 (default: all)")
    ap.add_argument("--no-reference", action="store_true")
    ap.add_argument("--cached-only", action="store_true",
                    help="decode nothing: the table of what earlier runs finished")
    ap.add_argument("--fresh", action="store_true",
                    help="decode again what an earlier run left in --out")
    ap.add_argument("--out", default=os.path.join(support.REPO, "build", "accuracy-bench"))
    args = ap.parse_args()
    args.transcribe = os.path.abspath(args.transcribe)
    if not os.access(args.transcribe, os.X_OK):
        raise SystemExit("no %s: build the linux-release preset first" % args.transcribe)
    os.makedirs(args.out, exist_ok=True)
    # A base folder of our own, so that no settings.json of the user's changes the run; the
    # formatter's default files are the shipped ones.
    args.base_dir = os.path.join(args.out, "base")
    os.makedirs(args.base_dir, exist_ok=True)
    for name in ("command_words_hu.json", "replacements.json"):
        shutil.copyfile(os.path.join(support.REPO, "resources", name),
                        os.path.join(args.base_dir, name))

    started = time.monotonic()
    corpus = load_corpus()
    full = spread(corpus, args.limit) if args.limit else corpus
    limits = {}
    for item in args.limit_for:
        name, n = item.split("=")
        limits[name] = spread(corpus, int(n))
    subset = spread(corpus, args.subset) if args.subset else []
    subsets = {}
    for item in args.subset_for:
        name, n = item.split("=")
        subsets[name] = spread(subset, int(n))
    log("making the audio: %d sentences, %d of them also with noise" % (len(full), len(subset)))
    clean, noisy = {}, {}
    for i, row in enumerate(corpus):
        if row in full or row in subset or any(row in rows for rows in limits.values()):
            voice, speed = speech_audio.variant(i)
            clean[row["id"]] = speech_audio.clean_speech(row["spoken"], voice, speed)
    for i, row in enumerate(subset):
        for label, snr in CONDITIONS.items():
            if snr is not None:
                noisy[(label, row["id"])] = speech_audio.noisy_speech(clean[row["id"]], snr,
                                                                      seed=i)
    durations = [speech_audio.duration(p) for p in clean.values()]
    log("audio: %.1f to %.1f s per sentence, %.0f s in all"
        % (min(durations), max(durations), sum(durations)))

    ref_python = None if args.no_reference else support.venv_python("requirements-reference.txt")
    models = model_folders(args.models.split(","), args.converter, args.transcribe,
                           next(iter(clean.values())))

    # The rows of the table: (model, condition, beam, sentences).
    plan = []
    for model in models:
        plan.append((model, "clean", 8, limits.get(model, full)))
        some = subsets.get(model, subset)
        if some:
            plan.append((model, "clean", 5, some))
            plan.append((model, "noise 20 dB", 8, some))
            plan.append((model, "noise 10 dB", 8, some))
    systems = ["ours"] + ([] if args.no_reference else ["reference"])

    def wav_of(condition, sid):
        return clean[sid] if condition == "clean" else noisy[(condition, sid)]

    runner = Runner(args, ref_python)
    jobs = {}
    for row in plan:
        model, condition, beam, sentences = row
        files = [wav_of(condition, r["id"]) for r in sentences]
        for system in systems:
            jobs[(row[:3], system)] = (system, models[model], beam, files)
    pending = runner.submit_all(jobs)
    results = {key: gather(futs) for key, futs in pending.items()}

    # The sentences that differ, decoded again at float32 by both.
    why_jobs = {}
    if not args.no_reference and args.why_limit:
        why_models = args.why_models.split(",") if args.why_models else list(models)
        for row in plan:
            model, condition, beam, sentences = row
            if model not in why_models:
                continue
            ours, ref = results[(row[:3], "ours")], results[(row[:3], "reference")]
            differing = [w for w in (wav_of(condition, r["id"]) for r in sentences)
                         if "transcript" in ours[w] and "transcript" in ref[w]
                         and ours[w]["transcript"] != ref[w]["transcript"]]
            differing = differing[:args.why_limit]
            if differing:
                for system in systems:
                    why_jobs[(row[:3], system)] = (system, models[model], beam, differing)
    why = {key: gather(futs) for key, futs in runner.submit_all(why_jobs, "float32").items()}

    # ---- the table ----
    table = []
    differences = []
    all_pairs = []
    errors = []
    for row in plan:
        model, condition, beam, sentences = row
        # Both decoders' figures cover the same sentences: those that every one of them
        # decoded (a run cut short, --cached-only, leaves some out).
        sentences = [r for r in sentences
                     if not any(results[(row[:3], system)][wav_of(condition, r["id"])]
                                .get("missing") for system in systems)]
        cells = {}
        for system in systems:
            res = results[(row[:3], system)]
            counts = error_rates.Counts()
            seconds = audio = 0.0
            n_done = 0
            for r in sentences:
                item = res[wav_of(condition, r["id"])]
                if "error" in item:
                    errors.append("%s %s %s beam %d %s: %s" % (system, model, condition, beam,
                                                               r["id"], item["error"]))
                    continue
                counts.add(r["spoken"], item["transcript"])
                all_pairs.append([r["spoken"], item["transcript"]])
                seconds += item["seconds"]
                audio += item["audio_seconds"]
                n_done += 1
            cells[system] = (counts, seconds / audio if audio else float("nan"), n_done)
        n_diff = 0
        if "reference" in systems:
            tokens = TokenText(models[model])
            for r in sentences:
                wav = wav_of(condition, r["id"])
                a, b = results[(row[:3], "ours")][wav], results[(row[:3], "reference")][wav]
                if any(k in a or k in b for k in ("error", "missing")) \
                        or a["transcript"] == b["transcript"]:
                    continue
                n_diff += 1
                i, x, y, kind = first_difference(a, b, tokens)
                verdict = ""
                if (row[:3], "ours") in why and wav in why[(row[:3], "ours")]:
                    fa, fb = why[(row[:3], "ours")][wav], why[(row[:3], "reference")][wav]
                    if "transcript" not in fa or "transcript" not in fb:
                        pass
                    elif fa["transcript"] == fb["transcript"]:
                        verdict = ("the same at float32: the engine's int8 arithmetic "
                                   "tipped a close choice")
                    else:
                        j, fx, fy, fkind = first_difference(fa, fb, tokens)
                        verdict = ("still different at float32 (token %d: ours %s, reference"
                                   " %s, %s)" % (j, tokens.show(fx), tokens.show(fy), fkind))
                differences.append({
                    "model": model, "condition": condition, "beam": beam, "id": r["id"],
                    "ours": a["transcript"], "reference": b["transcript"],
                    "token": i, "ours_token": tokens.show(x), "reference_token": tokens.show(y),
                    "kind": kind, "float32": verdict})
        n = min(cell[2] for cell in cells.values())
        table.append((model, condition, beam, n, cells, n_diff))

    with open(os.path.join(args.out, "results.json"), "w", encoding="utf-8") as f:
        json.dump({"models": models,
                   "results": {"%s|%s|%d|%s" % (k[0] + (k[1],)): v for k, v in results.items()},
                   "differences": differences}, f, ensure_ascii=False, indent=1)

    print()
    print("Hungarian accuracy on up to %d synthetic sentences (espeak-ng, %s); time = recognition "
          "seconds per audio second, %d threads per process, %d processes at once"
          % (len(full), ", ".join(speech_audio.VOICES), args.threads, runner.free.qsize()))
    head = ["model", "audio", "beam", "n", "ours WER", "ours CER", "ours time"]
    if "reference" in systems:
        head += ["ref WER", "ref CER", "ref time", "texts differ"]
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for model, condition, beam, n, cells, n_diff in table:
        if not n:
            continue
        c, t, _ = cells["ours"]
        line = [model, condition, str(beam), str(n), fmt_rate(c.wer), fmt_rate(c.cer),
                "%.3f" % t]
        if "reference" in systems:
            rc, rt, _ = cells["reference"]
            line += [fmt_rate(rc.wer), fmt_rate(rc.cer), "%.3f" % rt, "%d" % n_diff]
        print("| " + " | ".join(line) + " |")

    if "reference" in systems:
        print()
        print("Sentences where the reference's text differs from ours (%d):" % len(differences))
        for d in differences:
            print("- %s, %s, beam %d, %s: first difference at token %d: ours %s, reference %s"
                  " (%s)%s" % (d["model"], d["condition"], d["beam"], d["id"], d["token"],
                               d["ours_token"], d["reference_token"], d["kind"],
                               "; " + d["float32"] if d["float32"] else ""))
            print("    ours: %s" % d["ours"])
            print("    ref:  %s" % d["reference"])

        check = subprocess.run([ref_python, os.path.join(support.HERE, "jiwer_check.py")],
                               input=json.dumps(all_pairs), capture_output=True, text=True,
                               check=True, cwd=support.HERE)
        c = json.loads(check.stdout)
        agree = all(abs(c["ours"][m] - c[k][m]) < 1e-12 for k in ("jiwer_raw", "jiwer_normalised")
                    for m in ("wer", "cer"))
        print()
        print("error rates against jiwer on the same %d pairs: ours WER %.6f CER %.6f; jiwer on "
              "the raw texts WER %.6f CER %.6f; jiwer on our normalised texts WER %.6f CER %.6f:"
              " %s" % (c["pairs"], c["ours"]["wer"], c["ours"]["cer"], c["jiwer_raw"]["wer"],
                       c["jiwer_raw"]["cer"], c["jiwer_normalised"]["wer"],
                       c["jiwer_normalised"]["cer"], "equal" if agree else "DIFFERENT"))
    if errors:
        print()
        print("failed files (%d):" % len(errors))
        for e in errors:
            print("- " + e)
    log("done in %.0f s; results in %s" % (time.monotonic() - started, args.out))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
