#!/usr/bin/env python3
"""Prints the interpreter of a virtual environment with the packages of a requirements file.

    python3 python_venv.py <name> <requirements.txt>

The environment lives in $VOXMERE_CACHE_DIR (default ~/.cache/voxmere) as venv-<name>-<key>,
where the key is a hash of the requirements and of this interpreter's version, so a changed pin
makes a new one. It is built under a lock and marked complete at the end, so parallel tests share
one build and a build that was cut short is made again.
"""
import fcntl
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys


def cache_dir() -> pathlib.Path:
    explicit = os.environ.get("VOXMERE_CACHE_DIR", "").strip()
    if explicit:
        return pathlib.Path(explicit)
    xdg = os.environ.get("XDG_CACHE_HOME", "").strip()
    return (pathlib.Path(xdg) if xdg else pathlib.Path.home() / ".cache") / "voxmere"


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    name, requirements = sys.argv[1], pathlib.Path(sys.argv[2])
    text = requirements.read_bytes()
    key = hashlib.sha256(text + sys.version.encode()).hexdigest()[:16]
    root = cache_dir()
    root.mkdir(parents=True, exist_ok=True)
    final = root / f"venv-{name}-{key}"
    python = final / "bin" / "python"
    complete = final / ".complete"
    with open(root / f"venv-{name}-{key}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not complete.exists():
            shutil.rmtree(final, ignore_errors=True)
            subprocess.run([sys.executable, "-m", "venv", str(final)], check=True,
                           stdout=sys.stderr)
            subprocess.run([str(python), "-m", "pip", "install", "-q", "-r", str(requirements)],
                           check=True, stdout=sys.stderr)
            complete.write_text(text.decode())
    print(python)
    return 0


if __name__ == "__main__":
    sys.exit(main())
