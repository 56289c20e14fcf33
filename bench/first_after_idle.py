#!/usr/bin/env python3
"""The first dictation after the program has been idle, against the warm ones before it.

One voxmere-transcribe --json process (one model load) transcribes a corpus sentence --warm
times, then waits on a FIFO for --idle seconds, as the program waits for the next key press, and
transcribes it once more. Prints each dictation's time from the audio in memory to the text, the
ratio of the last to the median warm one, and what the process did meanwhile: its resident
memory before and after the wait, its page faults and CPU time in the last dictation, and the
busy and stolen time of its cores (a virtual machine's host taking them shows as steal). The
process is pinned with taskset to --cores.

Usage: bench/first_after_idle.py [--model FOLDER] [--threads 4] [--cores 10-13] [--warm 3]
           [--idle 900] [--wav FILE]
The model defaults to openai/whisper-small converted by the accuracy benchmark's converter.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "accuracy"))
import accuracy_bench  # noqa: E402
import speech_audio  # noqa: E402


def memory(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                fields[key] = int(value.split()[0]) // 1024
    return "resident %(VmRSS)d MB (anonymous %(RssAnon)d, files %(RssFile)d)" % fields


def counters(pid):
    """Minor faults, major faults, CPU ticks of the process."""
    with open("/proc/%d/stat" % pid) as f:
        v = f.read().rsplit(")", 1)[1].split()
    return int(v[7]), int(v[9]), int(v[11]) + int(v[12])


def core_ticks(cores):
    """{core: (busy, steal)} ticks from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            v = line.split()
            if v[0].startswith("cpu") and v[0][3:].isdigit() and int(v[0][3:]) in cores:
                out[int(v[0][3:])] = (int(v[1]) + int(v[2]) + int(v[3]), int(v[8]))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--model")
    ap.add_argument("--transcribe", default=accuracy_bench.DEFAULT_TRANSCRIBE)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--cores", default="10-13")
    ap.add_argument("--warm", type=int, default=3)
    ap.add_argument("--idle", type=float, default=900)
    ap.add_argument("--wav", help="default: the corpus's first clean sentence")
    args = ap.parse_args()
    model = args.model or accuracy_bench.convert_with_ct2("openai/whisper-small")
    lo, hi = (int(x) for x in args.cores.split("-"))
    cores = range(lo, hi + 1)

    with tempfile.TemporaryDirectory(prefix="vx-idle-") as tmp:
        wav = args.wav
        if not wav:
            row = accuracy_bench.load_corpus()[0]
            voice, speed = speech_audio.variant(0)
            wav = speech_audio.clean_speech(row["spoken"], voice, speed)
        later = os.path.join(tmp, "later.wav")
        os.mkfifo(later)  # the tool blocks opening it until the wait is over
        base = os.path.join(tmp, "base")
        os.makedirs(base)
        cmd = ["taskset", "-c", args.cores, args.transcribe, "--json"] + [wav] * args.warm + [
            later, "--model", model, "--threads", str(args.threads), "--base-dir", base]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)  # taskset execs the tool
        seconds = [json.loads(proc.stdout.readline())["result_seconds"] for _ in range(args.warm)]
        time.sleep(0.5)
        before_wait = memory(proc.pid)
        time.sleep(args.idle)
        after_wait = memory(proc.pid)
        c0, t0 = counters(proc.pid), core_ticks(cores)
        with open(later, "wb") as out, open(wav, "rb") as src:
            out.write(src.read())
        seconds.append(json.loads(proc.stdout.readline())["result_seconds"])
        c1, t1 = counters(proc.pid), core_ticks(cores)
        if proc.wait() != 0:
            raise SystemExit("voxmere-transcribe failed")

    warm = statistics.median(seconds[:-1])
    print("model %s, %d threads on cores %s (taskset), idle %.0f s"
          % (os.path.basename(model), args.threads, args.cores, args.idle))
    print("warm dictations: %s s; after the wait: %.3f s (%.2fx the warm median)"
          % (" ".join("%.3f" % s for s in seconds[:-1]), seconds[-1], seconds[-1] / warm))
    print("before the wait: %s; after it: %s" % (before_wait, after_wait))
    print("last dictation: %d minor and %d major page faults, %.2f s CPU; cores busy/stolen "
          "ticks: %s" % (c1[0] - c0[0], c1[1] - c0[1], (c1[2] - c0[2]) / os.sysconf("SC_CLK_TCK"),
                         " ".join("%d:%d/%d" % (c, t1[c][0] - t0[c][0], t1[c][1] - t0[c][1])
                                  for c in cores)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
