#!/usr/bin/env python3
"""Accuracy of a trimmed encoder input against the full 30 s window, on real weights.

For each model and each encoder window (voxmere-transcribe --encoder-window: the encoder
positions kept past the speech, the fewest frames, zeros or silence's features as padding), the
corpus sentences of an evenly spread subset are spoken by espeak-ng (speech_audio.py), clean and
with noise, and transcribed with the program's settings (voice filter on, beam 8, int8). It
prints the word and character error rates of each setting, the difference in WER from the full
window, the longest transcript as a multiple of its sentence's words and how many pass 1.5 times
(a model that repeats itself), and the recognition time per audio second. A setting passes when
its WER is within --max-wer-rise points of the full window's and no transcript passes 1.5 times
its sentence's words more often than with the full window, in every condition.

Usage: bench/accuracy/encoder_window_bench.py [--models small] [--subset 40]
           [--margins 0,32,64,128] [--floors 500,1000] [--pads zero,silence]
           [--conditions clean,noise 10 dB] [--jobs 5] [--threads 2] [--cores 0-9]
Models as in accuracy_bench.py (tiny, owner/name, LABEL=FOLDER).
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import queue
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy_bench  # noqa: E402
import error_rates  # noqa: E402
import speech_audio  # noqa: E402
import support  # noqa: E402

REPEAT_RATIO = 1.5


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def word_ratio(reference, hypothesis):
    ref = error_rates.normalise(reference).split()
    hyp = error_rates.normalise(hypothesis).split()
    return len(hyp) / max(1, len(ref))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--models", default="small")
    ap.add_argument("--converter", choices=["ct2", "ours"], default="ct2")
    ap.add_argument("--transcribe", default=accuracy_bench.DEFAULT_TRANSCRIBE)
    ap.add_argument("--subset", type=int, default=40)
    ap.add_argument("--margins", default="0,32,64,128")
    ap.add_argument("--floors", default="500,1000", help="frames; 100 frames a second")
    ap.add_argument("--pads", default="zero,silence")
    ap.add_argument("--settings", help="comma-free list of settings separated by ';' instead "
                    "of the grid, such as '64,500,silence;128,1000,zero'")
    ap.add_argument("--conditions", default="clean,noise 10 dB")
    ap.add_argument("--max-wer-rise", type=float, default=0.5, help="points")
    ap.add_argument("--jobs", type=int, default=5)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--cores", default="0-9")
    ap.add_argument("--chunk", type=int, default=10)
    ap.add_argument("--out", default=os.path.join(support.REPO, "build", "encoder-window-bench"))
    args = ap.parse_args()
    args.transcribe = os.path.abspath(args.transcribe)
    if not os.access(args.transcribe, os.X_OK):
        raise SystemExit("no %s: build the linux-release preset first" % args.transcribe)
    base_dir = os.path.join(args.out, "base")
    os.makedirs(base_dir, exist_ok=True)
    for name in ("command_words_hu.json", "replacements.json"):
        shutil.copyfile(os.path.join(support.REPO, "resources", name),
                        os.path.join(base_dir, name))

    if args.settings:
        settings = args.settings.split(";")
    else:
        settings = ["%s,%s,%s" % (m, f, p) for f in args.floors.split(",")
                    for m in args.margins.split(",") for p in args.pads.split(",")]
    settings = ["full"] + [s for s in settings if s != "full"]
    conditions = args.conditions.split(",")
    for c in conditions:
        if c not in accuracy_bench.CONDITIONS:
            raise SystemExit("unknown condition %r" % c)

    corpus = accuracy_bench.load_corpus()
    subset = accuracy_bench.spread(corpus, args.subset)
    wavs = {}
    for i, row in enumerate(subset):
        voice, speed = speech_audio.variant(corpus.index(row))
        clean = speech_audio.clean_speech(row["spoken"], voice, speed)
        for c in conditions:
            snr = accuracy_bench.CONDITIONS[c]
            wavs[(c, row["id"])] = clean if snr is None else speech_audio.noisy_speech(
                clean, snr, seed=i)
    models = accuracy_bench.model_folders(args.models.split(","), args.converter,
                                          args.transcribe, next(iter(wavs.values())))

    # A batch is kept by the program's bytes, so that a rebuilt program decodes again.
    with open(args.transcribe, "rb") as f:
        program = hashlib.sha256(f.read()).hexdigest()
    free = queue.Queue()
    for group in accuracy_bench.core_pairs(args.cores, args.jobs, args.threads):
        free.put(group)

    def decode(folder, setting, files):
        key = support.content_key(program, folder, setting, args.threads, *files)
        cached = os.path.join(args.out, "batches", key + ".json")
        if os.path.exists(cached):
            with open(cached, encoding="utf-8") as f:
                return json.load(f)
        cores = free.get()
        try:
            proc = subprocess.run(
                ["taskset", "-c", cores, args.transcribe, "--json", "--model", folder,
                 "--threads", str(args.threads), "--base-dir", base_dir,
                 "--encoder-window", setting] + files, capture_output=True, text=True)
        finally:
            free.put(cores)
        lines = support.results_by_file(proc, files)
        if not any("error" in v for v in lines.values()):
            os.makedirs(os.path.dirname(cached), exist_ok=True)
            with open(cached, "w", encoding="utf-8") as f:
                json.dump(lines, f, ensure_ascii=False)
        log("  %s %s: %d files" % (os.path.basename(folder), setting, len(files)))
        return lines

    pool = concurrent.futures.ThreadPoolExecutor(free.qsize())
    futures = {}
    for model, folder in models.items():
        for setting in settings:
            for c in conditions:
                files = [wavs[(c, r["id"])] for r in subset]
                futures[(model, setting, c)] = [
                    pool.submit(decode, folder, setting, files[i:i + args.chunk])
                    for i in range(0, len(files), args.chunk)]

    rows = {}
    for key, futs in futures.items():
        model, setting, c = key
        out = {}
        for fut in futs:
            out.update(fut.result())
        counts = error_rates.Counts()
        ratios, seconds, audio, failed = [], 0.0, 0.0, 0
        for r in subset:
            item = out[wavs[(c, r["id"])]]
            if "error" in item:
                failed += 1
                log("failed: %s %s %s %s: %s" % (model, setting, c, r["id"], item["error"]))
                continue
            counts.add(r["spoken"], item["transcript"])
            ratios.append(word_ratio(r["spoken"], item["transcript"]))
            seconds += item["seconds"]
            audio += item["audio_seconds"]
        rows[key] = {"wer": counts.wer, "cer": counts.cer, "max_ratio": max(ratios or [0]),
                     "long": sum(x > REPEAT_RATIO for x in ratios),
                     "time": seconds / audio if audio else float("nan"), "failed": failed}

    print()
    print("Encoder window against the full window: %d sentences, beam 8, voice filter on, int8,"
          " %d threads per process, %d processes at once" % (len(subset), args.threads,
                                                            free.qsize()))
    print("| model | window | audio | WER | CER | WER - full | longest | > %.1fx | s/audio s |"
          " passes |" % REPEAT_RATIO)
    print("|---|---|---|---|---|---|---|---|---|---|")
    verdicts = {}
    for model in models:
        for setting in settings:
            ok_all = True
            for c in conditions:
                r, full = rows[(model, setting, c)], rows[(model, "full", c)]
                rise = 100 * (r["wer"] - full["wer"])
                ok = (r["failed"] == 0 and rise <= args.max_wer_rise
                      and r["long"] <= full["long"])
                ok_all = ok_all and ok
                print("| %s | %s | %s | %.1f%% | %.1f%% | %+.1f | %.2f | %d | %.3f | %s |"
                      % (model, setting, c, 100 * r["wer"], 100 * r["cer"], rise,
                         r["max_ratio"], r["long"], r["time"],
                         "-" if setting == "full" else ("yes" if ok else "no")))
            verdicts[(model, setting)] = ok_all
    print()
    for model in models:
        passing = [s for s in settings if s != "full" and verdicts[(model, s)]]
        print("%s: %s" % (model, "passing in every condition: " + "; ".join(passing)
                          if passing else "no trimmed setting passes in every condition"))
    with open(os.path.join(args.out, "results.json"), "w", encoding="utf-8") as f:
        json.dump({"|".join(k): v for k, v in rows.items()}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
