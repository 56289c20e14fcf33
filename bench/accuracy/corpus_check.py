#!/usr/bin/env python3
"""A few corpus sentences through voxmere-transcribe with a real model, held to a character
error rate bound: the check that real-weight tests run.

The sentences are spoken by espeak-ng as in the accuracy benchmark (the same voice and speed
for each sentence, cached by content), transcribed in one batch, and their CER (error_rates.py)
must not pass --max-cer. The bound is on the median of the sentences' CERs by default: a model
that falls into a repetition loop on one sentence (small recites "Kördi Ábel." twenty times for
num05) multiplies the summed CER several times over, while a broken decoder or tokenizer moves
the median too. --statistic total bounds the CER summed over the sentences instead. Needs no
virtual environment: only espeak-ng, sox and the tool.

Usage: corpus_check.py --transcribe T --model ID|FOLDER --max-cer X [--ids a,b,c] [--base-dir D]
           [--beam-size N] [--threads N] [--statistic median|total]
Prints each sentence with its transcript and the CER, and exits 1 above the bound.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import error_rates  # noqa: E402
import speech_audio  # noqa: E402
from accuracy_bench import load_corpus  # noqa: E402

# Short and long, with names, numbers, an address and spoken punctuation.
DEFAULT_IDS = "mail03,note02,name02,num05,date05,addr09,misc12,punct01"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--transcribe", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--max-cer", type=float, required=True)
    ap.add_argument("--ids", default=DEFAULT_IDS)
    ap.add_argument("--base-dir")
    ap.add_argument("--beam-size", type=int)
    ap.add_argument("--threads", type=int)
    ap.add_argument("--statistic", choices=["median", "total"], default="median")
    args = ap.parse_args()

    corpus = load_corpus()
    index = {row["id"]: i for i, row in enumerate(corpus)}
    ids = args.ids.split(",")
    unknown = [i for i in ids if i not in index]
    if unknown:
        raise SystemExit("not in the corpus: " + ", ".join(unknown))
    wavs = [speech_audio.clean_speech(corpus[index[i]]["spoken"], *speech_audio.variant(index[i]))
            for i in ids]

    with tempfile.TemporaryDirectory(prefix="vx-corpus-check-") as tmp:
        cmd = [args.transcribe, "--json", "--model", args.model, "--no-voice-filter",
               "--base-dir", args.base_dir or tmp]
        if args.beam_size:
            cmd += ["--beam-size", str(args.beam_size)]
        if args.threads:
            cmd += ["--threads", str(args.threads)]
        proc = subprocess.run(cmd + wavs, capture_output=True, text=True)
    lines = {}
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            item = json.loads(line)
            lines[item["file"]] = item
    counts = error_rates.Counts()
    each = []
    failed = False
    for sid, wav in zip(ids, wavs):
        item = lines.get(wav, {"error": "no result: " + proc.stderr.strip()[-500:]})
        spoken = corpus[index[sid]]["spoken"]
        if "error" in item:
            print("%s: %s" % (sid, item["error"]))
            failed = True
            continue
        one = error_rates.Counts().add(spoken, item["transcript"])
        counts.add(spoken, item["transcript"])
        each.append(one.cer)
        print("%s  CER %5.1f%%  %s\n          heard: %s" % (sid, 100 * one.cer, spoken,
                                                           item["transcript"]))
    median = statistics.median(each) if each else 1.0
    got = median if args.statistic == "median" else counts.cer
    print("CER over %d sentences: median %.1f%%, total %.1f%% (bound on the %s: %.1f%%)"
          % (len(ids), 100 * median, 100 * counts.cer, args.statistic, 100 * args.max_cer))
    return 1 if failed or got > args.max_cer else 0

if __name__ == "__main__":
    sys.exit(main())
