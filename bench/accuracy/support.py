"""What the accuracy benchmark's scripts share: the cache folder and the virtual environments
made from a requirements file.

A virtual environment lives in $VOXMERE_CACHE_DIR (default ~/.cache/voxmere) under a name keyed
by the requirements file's bytes and the Python version, so that a changed pin makes a new one.
It is built in a temporary folder and moved into place when complete, under a lock, so that an
interrupted install is never taken for a finished one and two runs never build it at once.
"""
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def cache_dir():
    path = os.environ.get("VOXMERE_CACHE_DIR") or os.path.expanduser("~/.cache/voxmere")
    os.makedirs(path, exist_ok=True)
    return path


def content_key(*parts, length=16):
    h = hashlib.sha256()
    for part in parts:
        data = part if isinstance(part, bytes) else str(part).encode("utf-8")
        # Length-prefixed, so that ("ab", "c") and ("a", "bc") differ.
        h.update(b"%d:" % len(data))
        h.update(data)
    return h.hexdigest()[:length]


class Lock:
    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.f = open(self.path, "w")
        fcntl.flock(self.f, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.f, fcntl.LOCK_UN)
        self.f.close()


def venv_python(requirements, log=sys.stderr):
    """The python of a virtual environment with the packages of the requirements file (a path
    relative to this folder or absolute), made on first use."""
    req_path = os.path.join(HERE, requirements)
    with open(req_path, "rb") as f:
        req = f.read()
    name = os.path.splitext(os.path.basename(req_path))[0].replace("requirements-", "")
    key = content_key(req, sys.version)
    root = os.path.join(cache_dir(), "venv-%s-%s" % (name, key))
    python = os.path.join(root, "bin", "python")
    if os.path.exists(python):
        return python
    with Lock(root + ".lock"):
        if os.path.exists(python):
            return python
        print("making the virtual environment %s (%s)" % (root, requirements), file=log, flush=True)
        tmp = tempfile.mkdtemp(prefix=os.path.basename(root) + ".", dir=cache_dir())
        try:
            subprocess.run([sys.executable, "-m", "venv", tmp], check=True)
            subprocess.run([os.path.join(tmp, "bin", "python"), "-m", "pip", "install", "-q",
                            "-r", req_path], check=True, stdout=log, stderr=log)
            # A venv's scripts name its folder; moving it keeps python working through
            # "python -m", which is all these scripts use.
            os.rename(tmp, root)
        except BaseException:
            shutil.rmtree(tmp, ignore_errors=True)
            raise
    return python


def results_by_file(proc, files):
    """voxmere-transcribe --json's answer lines by file; a file without one gets an error
    entry with the tool's status and the end of its standard error."""
    import json
    lines = {}
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            item = json.loads(line)
            lines[item["file"]] = item
    for f in files:
        lines.setdefault(f, {"file": f, "error": "no result (status %d): %s"
                             % (proc.returncode, proc.stderr.strip()[-500:])})
    return lines
