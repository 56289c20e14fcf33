"""The reference decoder: faster-whisper on the same CTranslate2 model folder and audio, with the
options our program uses, printing one JSON line per file in the shape of
`voxmere-transcribe --json` (without the formatted result).

Runs in the benchmark's reference virtual environment:
    python reference_transcribe.py --model-dir DIR --beam-size N [--threads N]
        [--compute-type T] FILE.wav...
"""
import argparse
import json
import sys
import time
import wave

from faster_whisper import WhisperModel

# What our program passes to its decoder; kept here as literals, since this script must not
# depend on our build.
LANGUAGE = "hu"
COMPUTE_TYPE = "int8"
INITIAL_PROMPT = "Magyar diktálás. Gyakori szavak: KVR, VELK, Netkapu, Kördi Ábel."


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model-dir", required=True)
    ap.add_argument("--beam-size", type=int, required=True)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--compute-type", default=COMPUTE_TYPE)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()

    model = WhisperModel(args.model_dir, device="cpu", compute_type=args.compute_type,
                         cpu_threads=args.threads, num_workers=1)
    status = 0
    for path in args.files:
        line = {"file": path}
        try:
            with wave.open(path, "rb") as w:
                line["audio_seconds"] = w.getnframes() / w.getframerate()
            started = time.monotonic()
            segments, _ = model.transcribe(
                path, language=LANGUAGE, task="transcribe", beam_size=args.beam_size,
                # One temperature: no fallback to sampling, as in our decoder.
                temperature=0.0, initial_prompt=INITIAL_PROMPT, vad_filter=False,
                without_timestamps=False, condition_on_previous_text=True,
                word_timestamps=False)
            segments = list(segments)  # the decoding happens while this is read
            line["seconds"] = time.monotonic() - started
            line["segments"] = [{"start": s.start, "end": s.end, "text": s.text,
                                 "tokens": list(s.tokens)} for s in segments]
            line["transcript"] = "".join(s.text for s in segments).strip()
        except Exception as e:  # one bad file must not end the run
            line["error"] = "%s: %s" % (type(e).__name__, e)
            status = 1
        print(json.dumps(line, ensure_ascii=False), flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
