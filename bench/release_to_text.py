#!/usr/bin/env python3
"""Release to text: from the end of a dictation's audio to its formatted text, with a real model.

Utterances of 1, 3, 5, 10 and 20 s are cut from the Hungarian corpus spoken by espeak-ng
(bench/accuracy/speech_audio.py): the corpus's clean sentences one after another, a few different
stretches per length. Each is transcribed several times by our voxmere-transcribe --json (the
program's settings: voice filter, beam 8, int8; "result_seconds" runs from the audio in memory to
the formatted text) and by faster-whisper from PyPI on the same model folder, audio and thread
count (its transcribe() on the samples in memory, with its voice filter, beam 8, the same
prompt), the two taking turns so that both see the same machine. Each process is pinned with
taskset to as many cores as it has threads, from --cores. Prints the median and the 95th
percentile (nearest rank) of each, and ours / reference.

Usage: bench/release_to_text.py [--model FOLDER] [--threads 2,4] [--cores 10-13]
           [--lengths 1,3,5,10,20] [--utterances 3] [--runs 3] [--encoder-window W]
The model defaults to openai/whisper-small converted by the accuracy benchmark's converter.
"""
import argparse
import array
import json
import math
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "accuracy"))
import accuracy_bench  # noqa: E402
import speech_audio  # noqa: E402
import support  # noqa: E402

REFERENCE = r'''
import json, sys, time, wave
import numpy as np
from faster_whisper import WhisperModel
model_dir, threads, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
model = WhisperModel(model_dir, device="cpu", compute_type="int8", cpu_threads=threads,
                     num_workers=1)
for path in files:
    with wave.open(path, "rb") as w:
        audio = np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float32) / 32768
    started = time.monotonic()
    segments, _ = model.transcribe(
        audio, language="hu", beam_size=8, temperature=0.0, vad_filter=True,
        initial_prompt="Magyar diktálás. Gyakori szavak: KVR, VELK, Netkapu, Kördi Ábel.",
        condition_on_previous_text=True)
    text = "".join(s.text for s in segments).strip()
    print(json.dumps({"file": path, "result_seconds": time.monotonic() - started,
                      "transcript": text}, ensure_ascii=False), flush=True)
'''


def percentile(values, p):
    """Nearest rank."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    return (ordered[n // 2] + ordered[(n - 1) // 2]) / 2


def utterances(lengths, per_length, out_dir):
    """{length: [wav, ...]}: stretches of the corpus's clean speech, one sentence after another,
    cut to the length; each stretch starts at another sentence."""
    corpus = accuracy_bench.load_corpus()
    clips = []
    for i, row in enumerate(corpus[:60]):
        voice, speed = speech_audio.variant(i)
        samples, rate = speech_audio.read_samples(
            speech_audio.clean_speech(row["spoken"], voice, speed))
        assert rate == 16000
        clips.append(samples)
    out = {}
    for length in lengths:
        out[length] = []
        for k in range(per_length):
            joined = array.array("h")
            j = k * 7  # different sentences for each stretch
            while len(joined) < length * 16000:
                joined.extend(clips[j % len(clips)])
                j += 1
            del joined[length * 16000:]
            path = os.path.join(out_dir, "utt-%02ds-%d.wav" % (length, k))
            speech_audio.write_samples(path, joined, 16000)
            out[length].append(path)
    return out


def run(cmd, cores):
    proc = subprocess.run(["taskset", "-c", cores] + cmd, capture_output=True, text=True)
    lines = [json.loads(x) for x in proc.stdout.splitlines() if x.startswith("{")]
    bad = [x for x in lines if "error" in x]
    if proc.returncode != 0 or bad or not lines:
        raise SystemExit("failed: %s\n%s%s" % (" ".join(cmd), proc.stderr[-800:], bad))
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--model")
    ap.add_argument("--transcribe", default=accuracy_bench.DEFAULT_TRANSCRIBE)
    ap.add_argument("--threads", default="2,4")
    ap.add_argument("--cores", default="10-13")
    ap.add_argument("--lengths", default="1,3,5,10,20")
    ap.add_argument("--utterances", type=int, default=3)
    ap.add_argument("--runs", type=int, default=3, help="times each utterance is transcribed")
    ap.add_argument("--encoder-window", help="passed to voxmere-transcribe")
    ap.add_argument("--no-reference", action="store_true")
    args = ap.parse_args()
    model = args.model or accuracy_bench.convert_with_ct2("openai/whisper-small")
    lo, hi = (int(x) for x in args.cores.split("-"))
    lengths = [int(x) for x in args.lengths.split(",")]
    ref_python = None if args.no_reference else support.venv_python("requirements-reference.txt")

    with tempfile.TemporaryDirectory(prefix="vx-release-") as tmp:
        base = os.path.join(tmp, "base")
        os.makedirs(base)
        wavs = utterances(lengths, args.utterances, tmp)
        files = [w for length in lengths for w in wavs[length]]
        script = os.path.join(tmp, "reference.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(REFERENCE)
        times = {}  # (system, threads, length): [seconds]
        for threads in (int(x) for x in args.threads.split(",")):
            if lo + threads - 1 > hi:
                raise SystemExit("--cores %s has fewer than %d cores" % (args.cores, threads))
            cores = "%d-%d" % (lo, lo + threads - 1)
            for r in range(args.runs):
                # One process per run and system, the files in turn: the first file of a run
                # is the first dictation after a load.
                ours = [args.transcribe, "--json", "--model", model, "--threads", str(threads),
                        "--base-dir", base]
                if args.encoder_window:
                    ours += ["--encoder-window", args.encoder_window]
                systems = [("ours", ours + files)]
                if ref_python:
                    systems.append(("reference", [ref_python, script, model, str(threads)]
                                    + files))
                for system, cmd in systems:
                    for line in run(cmd, cores):
                        length = int(os.path.basename(line["file"])[4:6])
                        times.setdefault((system, threads, length), []).append(
                            line["result_seconds"])
                print("threads %d, run %d of %d done" % (threads, r + 1, args.runs),
                      file=sys.stderr, flush=True)

    print()
    print("Release to text (seconds), %s, int8, beam 8, voice filter; %d utterances x %d runs per"
          " length; each process pinned to cores %d.. (taskset)%s"
          % (os.path.basename(model), args.utterances, args.runs, lo,
             ", --encoder-window " + args.encoder_window if args.encoder_window else ""))
    head = ["threads", "audio", "ours median", "ours p95"]
    if ref_python:
        head += ["ref median", "ref p95", "ours/ref median"]
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for threads in (int(x) for x in args.threads.split(",")):
        for length in lengths:
            ours = times[("ours", threads, length)]
            line = [str(threads), "%d s" % length, "%.2f" % median(ours),
                    "%.2f" % percentile(ours, 95)]
            if ref_python:
                ref = times[("reference", threads, length)]
                line += ["%.2f" % median(ref), "%.2f" % percentile(ref, 95),
                         "%.2f" % (median(ours) / median(ref))]
            print("| " + " | ".join(line) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
