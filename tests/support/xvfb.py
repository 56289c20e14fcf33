#!/usr/bin/env python3
"""The one X server of the tests: a private Xvfb on a display number drawn at random from a high
range. Other tests start and stop servers of their own at the same time, and a server that is
shutting down can remove the socket of a new one that took its low number at once (which
xvfb-run's first-free search runs into), so the number is random and the server itself says
which one it took (-displayfd).

As a program it runs one command with DISPLAY pointing at a fresh server, and with
VOXMERE_TEST_XVFB set, by which the X11 suites know that they are not on someone's desktop;
the server ends with the command, whose exit status it returns:

    xvfb.py [--screen 1280x1024x24] -- COMMAND [ARG...]

The end-to-end tests import start_xvfb().
"""
import os
import random
import signal
import subprocess
import sys
import time

DEFAULT_SCREEN = "1024x768x24"


def start_xvfb(start=subprocess.Popen, screen=DEFAULT_SCREEN):
    """Starts the server through start(args, **popen_arguments) and returns (process, DISPLAY)."""
    rng = random.Random(os.getpid() ^ time.time_ns())
    for _ in range(20):
        candidate = str(rng.randrange(200, 30000))
        rfd, wfd = os.pipe()
        xvfb = start(["Xvfb", ":" + candidate, "-displayfd", str(wfd), "-screen", "0", screen,
                      "-nolisten", "tcp"], pass_fds=[wfd],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(rfd) as f:
            number = f.readline().strip()
        if number:
            return xvfb, ":" + number
        xvfb.wait()  # that display was taken (or the server failed): try another
    raise RuntimeError("Xvfb did not start")


def main(argv):
    screen = DEFAULT_SCREEN
    if argv[:1] == ["--screen"] and len(argv) >= 2:
        screen, argv = argv[1], argv[2:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    # A time limit's SIGTERM ends the command and the server too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    xvfb, display = start_xvfb(screen=screen)
    env = dict(os.environ, DISPLAY=display, VOXMERE_TEST_XVFB="1")
    try:
        return subprocess.run(argv, env=env).returncode
    except KeyboardInterrupt:
        return 130
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            xvfb.kill()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
