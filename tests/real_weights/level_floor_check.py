#!/usr/bin/env python3
"""The voice filter's level floor with a real model: one corpus sentence spoken quietly (14 dB
under espeak-ng's level, about -35 dBFS, a user at arm's length from a laptop) must still be
recognised within --max-cer, and the same sentence from across a room (reverb, the highs lost,
28 dB under: about -48 dBFS) must type nothing, the tool reporting it as left out for being too
quiet. Needs espeak-ng, sox and the tool.

Usage: level_floor_check.py --transcribe T --model ID|FOLDER --base-dir D --max-cer X
           [--id mail01] [--threads N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "accuracy"))
import error_rates  # noqa: E402
import speech_audio  # noqa: E402
from accuracy_bench import load_corpus  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--transcribe", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--base-dir", required=True)
    ap.add_argument("--max-cer", type=float, required=True)
    ap.add_argument("--id", default="mail01")
    ap.add_argument("--threads", type=int)
    args = ap.parse_args()

    corpus = load_corpus()
    index = {row["id"]: i for i, row in enumerate(corpus)}[args.id]
    spoken = corpus[index]["spoken"]
    clean = speech_audio.clean_speech(spoken, *speech_audio.variant(index))
    with tempfile.TemporaryDirectory(prefix="vx-level-floor-") as tmp:
        quiet = os.path.join(tmp, "quiet.wav")
        distant = os.path.join(tmp, "distant.wav")
        subprocess.run(["sox", "-V1", clean, quiet, "gain", "-14"], check=True)
        subprocess.run(["sox", "-V1", clean, distant, "reverb", "60", "50", "80", "lowpass",
                        "3500", "gain", "-28"], check=True)
        cmd = [args.transcribe, "--json", "--model", args.model, "--base-dir", args.base_dir]
        if args.threads:
            cmd += ["--threads", str(args.threads)]
        proc = subprocess.run(cmd + [quiet, distant], capture_output=True, text=True)
    lines = {}
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            item = json.loads(line)
            lines[item["file"]] = item
    q = lines.get(quiet, {"error": "no result: " + proc.stderr.strip()[-500:]})
    d = lines.get(distant, {"error": "no result: " + proc.stderr.strip()[-500:]})
    failures = []
    for name, item in (("quiet", q), ("distant", d)):
        if "error" in item:
            failures.append("%s: %s" % (name, item["error"]))
    if not failures:
        cer = error_rates.Counts().add(spoken, q["transcript"]).cer
        print("quiet user:  CER %.1f%%  heard: %s  left out: %s"
              % (100 * cer, q["transcript"], q.get("quiet_speech")))
        print("distant talk: heard: %r  left out: %s" % (d["transcript"], d.get("quiet_speech")))
        if cer > args.max_cer:
            failures.append("the quiet user's CER %.1f%% is above %.1f%%"
                            % (100 * cer, 100 * args.max_cer))
        if "quiet_speech" in q:
            failures.append("the quiet user's speech was left out in part")
        if d["transcript"] or not d.get("quiet_speech", {}).get("nothing_kept"):
            failures.append("the distant talk was not left out as too quiet")
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
