#!/usr/bin/env python3
"""CTranslate2's own converter, as the reference that our converter is checked against.

    reference_converter.py convert TRANSFORMERS_DIR OUTPUT_DIR
        ct2-transformers-converter --quantization float16 --copy_files tokenizer.json
        preprocessor_config.json on a local checkpoint folder, plus vocabulary.txt
    reference_converter.py dump MODEL_BIN
        one line per variable of a model.bin (name, dtype, shape, SHA-256 of the bytes), and
        the aliases; for telling which tensor differs when two files do

The converter needs ctranslate2, transformers and torch; they live in a virtual environment of
their own under $VOXMERE_CACHE_DIR (default ~/.cache/voxmere), made on first use and keyed by
the requirements, so the program and its users never need them. "dump" needs nothing.
"""
import hashlib
import os
import struct
import subprocess
import sys

REQUIREMENTS = ["ctranslate2==4.8.1", "transformers==4.57.6", "torch==2.9.1", "numpy<2.3"]


def venv_dir():
    cache = os.environ.get("VOXMERE_CACHE_DIR") or os.path.expanduser("~/.cache/voxmere")
    key = hashlib.sha256("\n".join(REQUIREMENTS).encode()).hexdigest()[:12]
    return os.path.join(cache, "venv-ct2-reference-" + key)


def ensure_venv():
    """Re-runs this script inside the environment, making it first when needed."""
    venv = venv_dir()
    python = os.path.join(venv, "bin", "python")
    if os.path.realpath(sys.prefix) == os.path.realpath(venv):
        return
    if not os.path.exists(os.path.join(venv, ".complete")):
        subprocess.check_call([sys.executable, "-m", "venv", "--clear", venv])
        subprocess.check_call([python, "-m", "pip", "install", "--quiet", *REQUIREMENTS])
        open(os.path.join(venv, ".complete"), "w").close()
    os.execv(python, [python, os.path.abspath(__file__), *sys.argv[1:]])


def convert(source, output):
    import ctranslate2.converters

    # The files beside the model that a CTranslate2 Whisper folder usually carries.
    copy = [f for f in ("tokenizer.json", "preprocessor_config.json")
            if os.path.exists(os.path.join(source, f))]
    converter = ctranslate2.converters.TransformersConverter(source, copy_files=copy)
    converter.convert(output, quantization="float16", force=True)
    # The program looks for vocabulary.txt; the engine reads vocabulary.json first when both are
    # there, so the reference still runs on its own converter's vocabulary.
    import json

    with open(os.path.join(output, "vocabulary.json"), encoding="utf-8") as f:
        tokens = json.load(f)
    with open(os.path.join(output, "vocabulary.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.writelines(t + "\n" for t in tokens)


def dump(path):
    with open(path, "rb") as f:
        data = f.read()
    at = 0

    def take(fmt):
        nonlocal at
        values = struct.unpack_from(fmt, data, at)
        at += struct.calcsize(fmt)
        return values if len(values) > 1 else values[0]

    def string():
        n = take("<H")
        s = data[at : at + n - 1].decode()
        take("%ds" % n)
        return s

    dtypes = ("float32", "int8", "int16", "int32", "float16", "bfloat16")
    print("version", take("<I"), "model", string(), "revision", take("<I"))
    for _ in range(take("<I")):
        name = string()
        rank = take("<B")
        shape = [take("<I") for _ in range(rank)]
        dtype = dtypes[take("<B")]
        size = take("<I")
        digest = hashlib.sha256(data[at : at + size]).hexdigest()
        at += size
        print("var", name, dtype, "x".join(map(str, shape)) or "scalar", digest)
    for _ in range(take("<I")):
        print("alias", string(), string())


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "convert":
        ensure_venv()
        convert(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "dump":
        dump(sys.argv[2])
    elif len(sys.argv) == 2 and sys.argv[1] == "venv":
        ensure_venv()
        print(sys.prefix)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
