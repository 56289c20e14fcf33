#!/usr/bin/env python3
"""What the voice filter lets through to a real model, and what it costs the corpus.

Presses (--part presses): presses of 0.3 to 5 s with no speech of the user's, five kinds in
turn: digital silence, room hum (50 or 60 Hz and harmonics), fan noise (low-passed noise),
keyboard clicks, and distant talk (espeak-ng speech through sox's reverb and low-pass, 28 dB
under the corpus level: about -48 dBFS active level), each over a faint noise floor; made once
from a seed and kept in --out. Each filter decides what the model hears (voice_filter_cut):
the band-energy detector the network replaced (energy), the Silero VAD spans alone (network)
and the program's filter, those spans above the speech-level floor (floor); voxmere-transcribe
--no-voice-filter decodes what each kept. A press types something when the formatter's result
is not empty. --talk-db adds rows of distant talk at other levels.

Corpus (--part corpus): the corpus sentences (speech_audio.py), clean, with pink noise at 10 dB
SNR, clean scaled to --quiet-dbfs active level (a quiet user), and --padded of them with 1 s of
faint room noise before and after (as a press records them: the filter then cuts), each decoded
by voxmere-transcribe with the program's filter and with --no-voice-filter; word and character
error rates of each (error_rates.py), and the sentences where the filter changed the words.

Decoding runs in --jobs processes of --threads engine threads, each pinned to its own cores of
--cores. Results are kept in --out (keyed by the tool's bytes, the model and the audio) and read
back by a later run.

Usage: bench/accuracy/voice_filter_bench.py [--model small] [--part presses,corpus]
           [--presses 200] [--limit N] [--jobs 2] [--threads 4] [--cores 0-9] [--out DIR]
"""
import argparse
import array
import collections
import concurrent.futures
import hashlib
import json
import math
import os
import queue
import random
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy_bench  # noqa: E402
import error_rates  # noqa: E402
import speech_audio  # noqa: E402
import support  # noqa: E402

BUILD = os.path.join(support.REPO, "build", "linux-release")
RATE = speech_audio.RATE
KINDS = ["digital silence", "room hum", "fan noise", "keyboard clicks", "distant talk"]
FILTERS = ["energy", "network", "floor"]
# Bump when the presses are made differently.
PRESS_RECIPE = 1
# What the distant talkers say (not corpus sentences), one of them in English.
TALK = [
    "Szerintem holnap reggel megbeszéljük a jelentést, mert ma már nem érek rá.",
    "Hozd el nekem a mappát az asztalomról, ha arra jársz.",
    "I think we should leave now, the meeting starts at three.",
    "Ki viszi el a gyerekeket az edzésre csütörtökön?",
    "Az ebéd után felhívom a szerelőt a kazán miatt.",
]


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def file_key(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def to_pcm(samples):
    return array.array("h", (max(-32768, min(32767, round(v * 32767))) for v in samples))


def scaled_copy(src, dst, gain_db):
    samples, rate = speech_audio.read_samples(src)
    g = 10 ** (gain_db / 20)
    out = array.array("h", (max(-32768, min(32767, round(s * g))) for s in samples))
    speech_audio.write_samples(dst, out, rate)


# ---- the presses ---------------------------------------------------------------------------

def talk_audio(out_dir, relative_db):
    """Distant talk for each TALK sentence: espeak-ng in another voice, a room's reverb, the
    highs lost over the distance, relative_db under the speech's own level."""
    paths = []
    for i, text in enumerate(TALK):
        voice = "en" if text.startswith("I ") else speech_audio.VOICES[(i + 2) % 5]
        clean = speech_audio.clean_speech(text, voice, 160)
        path = os.path.join(out_dir, "talk%d_%+d.wav" % (i, relative_db))
        if not os.path.exists(path):
            subprocess.run(["sox", "-V1", clean, path, "reverb", "60", "50", "80", "lowpass",
                            "3500", "gain", "%d" % relative_db], check=True)
        paths.append(path)
    return paths


def make_press(index, rng, talks):
    kind = index % len(KINDS)
    n = int(rng.uniform(0.3, 5.0) * RATE)
    floor = 0.0005 + 0.002 * rng.random()
    x = [floor * rng.gauss(0, 1) for _ in range(n)]
    if kind == 0:
        x = [0.0] * n
    elif kind == 1:
        f0 = 50 if rng.random() < 0.5 else 60
        a = 0.01 + 0.05 * rng.random()
        w = 2 * math.pi * f0 / RATE
        for i in range(n):
            x[i] += sum(a / h * math.sin(w * h * i) for h in range(1, 6))
    elif kind == 2:
        a = 0.02 + 0.1 * rng.random()
        y = 0.0
        for i in range(n):
            y = 0.995 * y + 0.05 * rng.gauss(0, 1)
            x[i] += a * y
    elif kind == 3:
        a = 0.1 + 0.5 * rng.random()
        at = 400
        while at + 900 < n:
            decay = 60 + 100 * rng.random()
            for i in range(900):
                x[at + i] += a * rng.gauss(0, 1) * math.exp(-i / decay)
            at += rng.randint(1200, 5000)
    else:
        speech, _ = speech_audio.read_samples(talks[index // len(KINDS) % len(talks)])
        off = int(rng.random() * len(speech) / 2)
        for i in range(min(n, len(speech) - off)):
            x[i] += speech[off + i] / 32768
    return kind, x


def make_presses(out_dir, count, talk_db, seed=42):
    folder = os.path.join(out_dir, "presses-%d-%d-%d%+d" % (PRESS_RECIPE, seed, count, talk_db))
    listing = os.path.join(folder, "presses.json")
    if os.path.exists(listing):
        with open(listing) as f:
            return json.load(f)
    tmp = tempfile.mkdtemp(prefix="presses.", dir=out_dir)
    talks = talk_audio(tmp, talk_db)
    rng = random.Random(seed)
    presses = []
    for i in range(count):
        kind, x = make_press(i, rng, talks)
        name = "p%03d.wav" % i
        speech_audio.write_samples(os.path.join(tmp, name), to_pcm(x), RATE)
        presses.append({"file": os.path.join(folder, name), "kind": KINDS[kind],
                        "seconds": len(x) / RATE})
    with open(os.path.join(tmp, "presses.json"), "w") as f:
        json.dump(presses, f)
    shutil.rmtree(folder, ignore_errors=True)
    os.rename(tmp, folder)
    return presses


# ---- decoding ------------------------------------------------------------------------------

class Decoder:
    """voxmere-transcribe --json over batches of files, one process per group of cores; each
    batch's answer kept by the tool's bytes, the model, the options and the audio."""

    def __init__(self, args, model):
        self.args, self.model = args, model
        self.tool_key = file_key(args.transcribe)
        groups = accuracy_bench.core_pairs(args.cores, args.jobs, args.threads)
        self.free = queue.Queue()
        for g in groups:
            self.free.put(g)
        self.pool = concurrent.futures.ThreadPoolExecutor(len(groups))
        os.makedirs(os.path.join(args.out, "batches"), exist_ok=True)

    def _batch(self, files, voice_filter):
        key = support.content_key(self.tool_key, self.model, voice_filter, self.args.threads,
                                  *[file_key(f) for f in files])
        cached = os.path.join(self.args.out, "batches", "%s.json" % key)
        if os.path.exists(cached):
            with open(cached) as f:
                return json.load(f)
        cores = self.free.get()
        try:
            cmd = ["taskset", "-c", cores, self.args.transcribe, "--json", "--model", self.model,
                   "--threads", str(self.args.threads), "--base-dir", self.args.base_dir]
            if not voice_filter:
                cmd.append("--no-voice-filter")
            proc = subprocess.run(cmd + files, capture_output=True, text=True)
        finally:
            self.free.put(cores)
        lines = support.results_by_file(proc, files)
        results = [lines[f] for f in files]
        if all("error" not in r for r in results):
            with open(cached + ".tmp", "w") as f:
                json.dump(results, f)
            os.replace(cached + ".tmp", cached)
        return results

    def decode(self, files, voice_filter, chunk=10):
        """The tool's answer for each file, by file."""
        batches = [files[i:i + chunk] for i in range(0, len(files), chunk)]
        out = {}
        for results in self.pool.map(lambda b: self._batch(b, voice_filter), batches):
            for r in results:
                out[r["file"]] = r
        return out


def cut(args, filter_name, files, out_dir):
    """voice_filter_cut's decision on each file, by file."""
    cmd = [args.cut, "--filter", filter_name]
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
        cmd += ["--out", out_dir]
    if args.floor is not None:
        cmd += ["--floor", str(args.floor)]
    proc = subprocess.run(cmd + files, capture_output=True, text=True, check=True)
    return {j["file"]: j for j in map(json.loads, proc.stdout.splitlines())}


def presses_part(args, decoder):
    rows = []
    talk_levels = [-28] + [d for d in args.talk_db if d != -28]
    for talk_db in talk_levels:
        presses = make_presses(args.out, args.presses, talk_db)
        if talk_db != -28:
            presses = [p for p in presses if p["kind"] == "distant talk"]
        files = [p["file"] for p in presses]
        typed = {}
        levels = {}
        for name in FILTERS:
            decision = cut(args, name, files, os.path.join(os.path.dirname(files[0]), name))
            kept = [decision[f]["out"] for f in files if decision[f]["out"]]
            answers = decoder.decode(kept, voice_filter=False)
            for p in presses:
                out = decision[p["file"]]["out"]
                r = answers.get(out) if out else None
                if r and "error" in r:
                    raise SystemExit("%s: %s" % (out, r["error"]))
                text = (r or {}).get("result", "") or ((r or {}).get("action") or "")
                typed[(name, p["file"])] = text
                levels[p["file"]] = decision[p["file"]]["level_dbfs"]
        label = "" if talk_db == -28 else " (%+d dB)" % talk_db
        for kind in KINDS:
            group = [p for p in presses if p["kind"] == kind]
            if not group:
                continue
            lv = [levels[p["file"]] for p in group if levels[p["file"]] is not None]
            row = [kind + label, len(group),
                   "%.1f..%.1f" % (min(lv), max(lv)) if lv else "-"]
            for name in FILTERS:
                silent = sum(1 for p in group if not typed[(name, p["file"])])
                row.append("%d (%.1f %%)" % (silent, 100.0 * silent / len(group)))
            rows.append(row)
        if talk_db == -28:
            row = ["all %d" % len(presses), len(presses), ""]
            for name in FILTERS:
                silent = sum(1 for p in presses if not typed[(name, p["file"])])
                row.append("%d (%.1f %%)" % (silent, 100.0 * silent / len(presses)))
            rows.append(row)
        for p in presses:
            for name in FILTERS:
                if typed[(name, p["file"])] and args.verbose:
                    log("typed %s %s %s: %s" % (name, os.path.basename(p["file"]), p["kind"],
                                                typed[(name, p["file"])]))
    print("\nNothing typed, per kind of press (%s):\n" % args.model_label)
    print("| press | n | level dBFS | energy filter | Silero VAD | Silero VAD + floor |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(str(c) for c in r) + " |")


# ---- the corpus ----------------------------------------------------------------------------

def corpus_part(args, decoder):
    corpus = accuracy_bench.load_corpus()
    rows = accuracy_bench.spread(corpus, args.limit) if args.limit else corpus
    clean, noisy, quiet = {}, {}, {}
    for i, row in enumerate(corpus):
        if row not in rows:
            continue
        voice, speed = speech_audio.variant(i)
        clean[row["id"]] = speech_audio.clean_speech(row["spoken"], voice, speed)
        noisy[row["id"]] = speech_audio.noisy_speech(clean[row["id"]], 10, seed=i)
    levels = cut(args, "network", list(clean.values()), None)
    quiet_dir = os.path.join(args.out, "quiet%+d" % args.quiet_dbfs)
    os.makedirs(quiet_dir, exist_ok=True)
    for rid, path in clean.items():
        q = os.path.join(quiet_dir, os.path.basename(path))
        if not os.path.exists(q):
            scaled_copy(path, q + ".tmp.wav", args.quiet_dbfs - levels[path]["level_dbfs"])
            os.replace(q + ".tmp.wav", q)
        quiet[rid] = q
    # As a press records a sentence: room noise before and after it, which the filter cuts.
    padded_dir = os.path.join(args.out, "padded%d" % PRESS_RECIPE)
    os.makedirs(padded_dir, exist_ok=True)
    padded = {}
    for i, (rid, path) in enumerate(clean.items()):
        if args.padded and i % max(1, len(clean) // args.padded) != 0:
            continue
        q = os.path.join(padded_dir, os.path.basename(path))
        if not os.path.exists(q):
            speech, rate = speech_audio.read_samples(path)
            rng = random.Random(i)
            room = [0.001 * rng.gauss(0, 1) for _ in range(2 * rate)]  # -60 dBFS
            x = room[:rate] + [v / 32768 + room[j % rate] for j, v in enumerate(speech)]
            x += room[rate:]
            speech_audio.write_samples(q + ".tmp.wav", to_pcm(x), rate)
            os.replace(q + ".tmp.wav", q)
        padded[rid] = q
    lv = [levels[p]["level_dbfs"] for p in clean.values()]
    log("corpus: %d sentences, clean speech at %.1f to %.1f dBFS (median %.1f)"
        % (len(clean), min(lv), max(lv), sorted(lv)[len(lv) // 2]))
    quiet_levels = cut(args, "floor", list(quiet.values()), None)
    quiet_dropped = sum(1 for j in quiet_levels.values()
                        for s in j["spans"] if not s["kept"])
    log("quiet copies at %+d dBFS: %d spans under the floor" % (args.quiet_dbfs, quiet_dropped))

    spoken = {row["id"]: row["spoken"] for row in rows}
    print("\nCorpus with the voice filter and without it (%s, beam 8, int8):\n" % args.model_label)
    print("| audio | sentences | filter off WER | filter on WER | off CER | on CER "
          "| sentences whose words changed |")
    print("|---|---|---|---|---|---|---|")
    changed_lines = []
    conditions = [("clean", clean), ("noise 10 dB", noisy),
                  ("quiet %+d dBFS" % args.quiet_dbfs, quiet),
                  ("clean, 1 s of room noise around", padded)]
    for label, files in conditions:
        if args.conditions and label.split(",")[0].split(" ")[0] not in args.conditions:
            continue
        paths = list(files.values())
        off = decoder.decode(paths, voice_filter=False)
        on = decoder.decode(paths, voice_filter=True)
        pairs_off, pairs_on, changed = [], [], 0
        for rid, path in files.items():
            for r in (off[path], on[path]):
                if "error" in r:
                    raise SystemExit("%s: %s" % (path, r["error"]))
            pairs_off.append((spoken[rid], off[path]["transcript"]))
            pairs_on.append((spoken[rid], on[path]["transcript"]))
            if (error_rates.normalise(off[path]["transcript"])
                    != error_rates.normalise(on[path]["transcript"])):
                changed += 1
                changed_lines.append("%s %s\n  off: %s\n  on:  %s" % (
                    label, rid, off[path]["transcript"], on[path]["transcript"]))
        w_off, c_off = error_rates.error_rates(pairs_off)
        w_on, c_on = error_rates.error_rates(pairs_on)
        print("| %s | %d | %.1f %% | %.1f %% | %.1f %% | %.1f %% | %d |" % (
            label, len(files), 100 * w_off, 100 * w_on, 100 * c_off, 100 * c_on, changed))
    if changed_lines:
        print("\nWhere the filter changed the words:\n")
        print("\n".join(changed_lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--model", default="small")
    ap.add_argument("--part", default="presses,corpus")
    ap.add_argument("--presses", type=int, default=200)
    ap.add_argument("--talk-db", type=int, action="append", default=[],
                    help="also distant talk this many dB under the speech (default -28 only)")
    ap.add_argument("--limit", type=int, default=0, help="corpus sentences (0: all)")
    ap.add_argument("--quiet-dbfs", type=int, default=-35)
    ap.add_argument("--padded", type=int, default=40,
                    help="sentences also decoded with room noise around them (0: all)")
    ap.add_argument("--conditions", help="only these of clean,noise,quiet (comma-separated; "
                    "clean includes the padded sentences)")
    ap.add_argument("--floor", type=float, help="another level floor for the floor filter")
    ap.add_argument("--transcribe", default=os.path.join(BUILD, "bin", "voxmere-transcribe"))
    ap.add_argument("--cut", default=os.path.join(BUILD, "bench", "voice_filter_cut"))
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--cores", default="0-9")
    ap.add_argument("--verbose", action="store_true", help="every typed press")
    ap.add_argument("--out", default=os.path.join(support.REPO, "build", "voice-filter-bench"))
    args = ap.parse_args()
    for tool in (args.transcribe, args.cut):
        if not os.access(tool, os.X_OK):
            raise SystemExit("no %s: build the linux-release preset first" % tool)
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)
    args.base_dir = os.path.join(args.out, "base")
    os.makedirs(args.base_dir, exist_ok=True)
    for name in ("command_words_hu.json", "replacements.json"):
        shutil.copyfile(os.path.join(support.REPO, "resources", name),
                        os.path.join(args.base_dir, name))
    if "=" in args.model:
        args.model_label, folder = args.model.split("=", 1)
    else:
        args.model_label = args.model
        folder = accuracy_bench.convert_with_ct2(accuracy_bench.hub_id(args.model))
    decoder = Decoder(args, os.path.abspath(folder))
    parts = args.part.split(",")
    if "presses" in parts:
        presses_part(args, decoder)
    if "corpus" in parts:
        corpus_part(args, decoder)


if __name__ == "__main__":
    main()
