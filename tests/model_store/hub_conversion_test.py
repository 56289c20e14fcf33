#!/usr/bin/env python3
"""Real Whisper checkpoints from the hub, converted by our converter and by CTranslate2's own.

For each model (default openai/whisper-tiny; VOXMERE_HUB_MODELS="a/b c/d" names others):
  1. its Transformers files are fetched into $VOXMERE_CACHE_DIR/hub/<owner>--<name>/transformers,
     each checked against the hash that the hub publishes for it (every run: a cached file that
     no longer matches is fetched again);
  2. CTranslate2's converter (reference_converter.py, in a virtual environment of its own)
     converts them, once per checkpoint;
  3. the program converts them twice: through its own hub download ("model": "owner/name", into
     a base folder kept in the cache) and as a folder named by its path (into a fresh base
     folder, so the converter of this build always runs);
  4. model.bin must have the same bytes, config.json the same content, the vocabulary the same
     tokens, and voxmere-transcribe must give the same text on a Hungarian sentence that
     espeak-ng speaks, with each of the three folders.
Prints one line per comparison; exits non-zero on any difference.
"""
import argparse
import hashlib
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

FILES = ["config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json",
         "model.safetensors"]
SENTENCE = "Jó reggelt kívánok, holnap délután háromkor találkozunk a könyvtárban."


def cache_dir():
    return os.environ.get("VOXMERE_CACHE_DIR") or os.path.expanduser("~/.cache/voxmere")


def ssl_context():
    bundle = "/etc/ssl/certs/ca-certificates.crt"
    return ssl.create_default_context(cafile=bundle if os.path.exists(bundle) else None)


def published_hash(url):
    """The hash the hub publishes for a file: SHA-256 of a large file, git blob SHA-1 else."""
    request = urllib.request.Request(url, method="HEAD")
    with urllib.request.urlopen(request, context=ssl_context(), timeout=120) as r:
        tag = r.headers.get("X-Linked-Etag") or r.headers.get("ETag") or ""
    tag = tag.replace("W/", "").strip('"').lower()
    if len(tag) not in (40, 64):
        raise RuntimeError("no usable hash published for " + url)
    return tag


def file_hash(path, kind_len):
    h = hashlib.sha256() if kind_len == 64 else hashlib.sha1()
    if kind_len == 40:
        h.update(b"blob %d\0" % os.path.getsize(path))
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def fetch_checkpoint(hub, repo, folder):
    os.makedirs(folder, exist_ok=True)
    digest = hashlib.sha256()
    for name in FILES:
        url = "%s/%s/resolve/main/%s" % (hub, repo, name)
        target = os.path.join(folder, name)
        try:
            expected = published_hash(url)
        except urllib.error.HTTPError as e:
            if e.code == 404 and name != "model.safetensors" and name != "config.json":
                continue
            raise
        if not os.path.exists(target) or file_hash(target, len(expected)) != expected:
            print("fetching %s/%s" % (repo, name), flush=True)
            with urllib.request.urlopen(url, context=ssl_context(), timeout=600) as r, \
                    open(target + ".part", "wb") as out:
                shutil.copyfileobj(r, out, 1 << 20)
            if file_hash(target + ".part", len(expected)) != expected:
                raise RuntimeError("%s/%s failed its hash check" % (repo, name))
            os.replace(target + ".part", target)
        digest.update(("%s %s\n" % (name, expected)).encode())
    return digest.hexdigest()[:12]


def transcribe(tool, wav, base, model):
    out = subprocess.run([tool, wav, "--base-dir", base, "--model", model],
                         capture_output=True, text=True, timeout=1800)
    if out.returncode != 0:
        raise RuntimeError("voxmere-transcribe --model %s failed:\n%s%s" %
                           (model, out.stdout, out.stderr))
    results = [l[len("result: "):] for l in out.stdout.splitlines() if l.startswith("result: ")]
    return results[-1] if results else ""


def compare(name, ours, reference, script):
    problems = []
    a, b = (open(os.path.join(d, "model.bin"), "rb").read() for d in (ours, reference))
    if a != b:
        dumps = [subprocess.run([sys.executable, script, "dump", os.path.join(d, "model.bin")],
                                capture_output=True, text=True, check=True).stdout.splitlines()
                 for d in (ours, reference)]
        differing = [l for l in set(dumps[0]) ^ set(dumps[1])][:10]
        problems.append("model.bin differs (%d vs %d bytes): %s" %
                        (len(a), len(b), "; ".join(sorted(differing))))
    ca, cb = (open(os.path.join(d, "config.json"), encoding="utf-8").read()
              for d in (ours, reference))
    if ca != cb:
        problems.append("config.json differs" +
                        ("" if json.loads(ca) != json.loads(cb) else " in layout only"))
    with open(os.path.join(reference, "vocabulary.json"), encoding="utf-8") as f:
        tokens = json.load(f)
    with open(os.path.join(ours, "vocabulary.txt"), encoding="utf-8", newline="\n") as f:
        ours_tokens = f.read().split("\n")
    if ours_tokens[-1] != "" or ours_tokens[:-1] != tokens:
        problems.append("the vocabulary differs")
    print("%s: model.bin %d bytes, %s" % (name, len(a), "equal" if not problems else
                                        "; ".join(problems)), flush=True)
    return problems


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--transcribe", required=True)
    p.add_argument("--reference", required=True, help="reference_converter.py")
    args = p.parse_args()
    hub = os.environ.get("VOXMERE_HUB_URL", "https://huggingface.co").rstrip("/")
    models = os.environ.get("VOXMERE_HUB_MODELS", "openai/whisper-tiny").split()
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vx-hub-") as tmp:
        wav = os.path.join(tmp, "hu.wav")
        subprocess.run(["espeak-ng", "-v", "hu", "-w", wav, SENTENCE], check=True)
        for repo in models:
            folder = os.path.join(cache_dir(), "hub", repo.replace("/", "--"))
            ckpt = os.path.join(folder, "transformers")
            key = fetch_checkpoint(hub, repo, ckpt)
            reference = os.path.join(folder, "reference-" + key)
            if not os.path.exists(os.path.join(reference, "vocabulary.txt")):
                shutil.rmtree(reference, ignore_errors=True)
                subprocess.run([sys.executable, args.reference, "convert", ckpt, reference],
                               check=True)

            # Through the program's hub download; a conversion kept from an earlier run that
            # differs (an older converter) is made again once.
            base = os.path.join(folder, "base")
            hub_model = os.path.join(base, "models", repo.replace("/", "--"))
            texts = {}
            for attempt in (0, 1):
                texts["hub download"] = transcribe(args.transcribe, wav, base, repo)
                problems = compare(repo + " (hub download)", hub_model, reference, args.reference)
                if not problems or attempt:
                    break
                shutil.rmtree(hub_model)
            failures += bool(problems)

            fresh = os.path.join(tmp, "base-" + repo.replace("/", "--"))
            os.makedirs(fresh)
            texts["folder"] = transcribe(args.transcribe, wav, fresh, ckpt)
            converted = [os.path.join(fresh, "models", d)
                         for d in os.listdir(os.path.join(fresh, "models"))]
            failures += bool(compare(repo + " (folder)", converted[0], reference, args.reference))

            texts["CTranslate2's converter"] = transcribe(args.transcribe, wav, fresh, reference)
            for how, text in texts.items():
                print("%s, %s: %s" % (repo, how, text), flush=True)
            if len(set(texts.values())) != 1 or not texts["folder"]:
                print("%s: the transcripts differ" % repo)
                failures += 1
    print("%d passed, %d failed" % (len(models) - min(failures, len(models)),
                                    min(failures, len(models))))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
