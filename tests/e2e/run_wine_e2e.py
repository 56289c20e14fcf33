"""End-to-end test of the Windows program under Wine: one dictation into a focused window, then
quit through the tray menu.

Everything runs on private instances made here: an X server (Xvfb), a fresh Wine prefix, and a
PulseAudio daemon whose default source is a pipe that plays Hungarian speech at real-time pace
(Wine's PulseAudio driver is the microphone). The program is the real voxmere.exe, in a folder of
its own as a user unpacks it, with a tiny random-weight Whisper model from our generator in
models/small/ of that folder, its base folder. The text it types must be exactly what
voxmere-transcribe.exe prints as the formatted result for the recording it saved, plus the space.
Screenshots of the desktop, the tray and the open tray menu are left in the artefacts folder.

With --starts N the program is started, made to dictate and quit N times in the same prefix (a
soak for faults at the end of its threads); --model-size small uses a model of Whisper small's
shapes; --linux-transcribe names the Linux build of the tool, whose result for each recording
the typed text must also be.

Usage: run_wine_e2e.py --bin DIR --window W --model-generator G --vocabulary V --artifacts DIR
                       [--starts N] [--model-size tiny|small] [--linux-transcribe EXE]
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import wave

import audio_feed
from run_e2e import DICTATION_FIGURES, PREROLL_S, RATE, STARTUP_LOG, Failure, Processes
from run_e2e import log_messages, read_text
from run_e2e import expect_clean_exit, preview, run_harness, start_xvfb, wait_for

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
HOLD_S = 2.5  # longer than one utterance with its pause, so that a whole one is recorded
SPEECH = "Szia, hogy vagy?"


def windows_path(unix_path):
    """The path as Wine's programs see it: a new prefix maps drive Z: to the root folder."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def visible_windows(env, *query):
    r = subprocess.run(["xdotool", "search", "--onlyvisible"] + list(query), env=env,
                       capture_output=True, text=True)
    return r.stdout.split()


def screenshot(env, path, crop=None):
    args = ["import", "-window", "root"] + (["-crop", crop, "+repage"] if crop else []) + [path]
    subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Window:
    """The recording window under Wine, driven through its standard input."""

    def __init__(self, procs, args, env, typed_file):
        self.typed_file = typed_file
        self.proc = procs.start("window", [WINE, args.window, windows_path(typed_file)], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.expect("ready", "the test window did not get the focus")

    def expect(self, answer, failure):
        line = self.proc.stdout.readline().strip()
        if line != answer:
            raise Failure("%s (%r)" % (failure, line))

    def command(self, line, answer):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        self.expect(answer, "the test window answered %r with something else" % line)

    def typed(self):
        return read_text(self.typed_file)


def run(args, procs, tmp):
    artifacts = args.artifacts
    os.makedirs(artifacts, exist_ok=True)
    for old in ("wine_desktop.png", "wine_tray.png", "wine_tray_menu.png", "wine_failure.png"):
        if os.path.exists(os.path.join(artifacts, old)):
            os.remove(os.path.join(artifacts, old))

    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DBUS_", "XDG_", "WAYLAND", "DISPLAY", "PULSE_", "WINE"))}

    # The microphone: Wine's PulseAudio driver reads a private server's pipe source, which
    # plays the speech in real time.
    feed = audio_feed.PulseAudioFeed(tmp, audio_feed.speech_samples(SPEECH, tmp))
    try:
        feed.start(env)
        dictate(args, procs, tmp, env, feed)
    finally:
        feed.stop()


def dictate(args, procs, tmp, env, feed):
    # The program as a user unpacks it, with the model in its base folder.
    base = os.path.join(tmp, "Voxmere Kördi")
    os.makedirs(base)
    for name in ("voxmere.exe", "voxmere-transcribe.exe", "libsndfile.dll",
                 "command_words_hu.json", "replacements.json"):
        shutil.copy2(os.path.join(args.bin, name), base)
    shutil.copytree(os.path.join(args.bin, "sounds"), os.path.join(base, "sounds"))
    # A model of small's shapes stops after a few tokens, as the tiny one does by default.
    stop = ["--stop-position", "20"] if args.model_size == "small" else []
    subprocess.run([sys.executable, args.model_generator, "--size", args.model_size, "--seed",
                    "7", "--vocabulary", args.vocabulary, "--output",
                    os.path.join(base, "models", "small")] + stop, check=True,
                   stdout=subprocess.DEVNULL)

    env["DISPLAY"] = start_xvfb(procs)
    env.update(feed.client_env())
    env.update(WINEPREFIX=os.path.join(tmp, "prefix"), WINEDEBUG="-all",
               # No Mono or Gecko installer during the set-up of the prefix.
               WINEDLLOVERRIDES="mscoree,mshtml=", HOME=os.path.join(tmp, "home"))
    os.makedirs(env["HOME"])

    # A fresh prefix whose audio driver is PulseAudio's, so that a silent fallback to another
    # driver cannot pass for the microphone; one wineserver serves the whole test.
    started = time.monotonic()
    subprocess.run([WINE, "wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run([WINESERVER, "-p"], env=env)  # already running after wineboot: fine
    subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Audio", "/d",
                    "pulse", "/f"], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    print("Wine prefix made in %.1f s" % (time.monotonic() - started))
    if not os.path.isdir(os.path.join(env["WINEPREFIX"], "dosdevices", "z:")):
        raise Failure("the new Wine prefix has no drive Z:")
    if visible_windows(env, "--name", "Wine System Tray"):
        raise Failure("a tray window is shown before the program runs")

    window = Window(procs, args, env, os.path.join(tmp, "typed.txt"))
    try:
        typed = ""
        for n in range(1, args.starts + 1):
            started = time.monotonic()
            typed = start_dictate_quit(args, procs, tmp, env, feed, base, window, typed, n == 1)
            if args.starts > 1:
                print("start %d of %d: ended with status 0 after %.1f s" %
                      (n, args.starts, time.monotonic() - started), flush=True)
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def transcribe(command, env, what):
    """The formatted result that a voxmere-transcribe build prints for a recording."""
    tool = subprocess.run(command, env=env, capture_output=True, timeout=300)
    out = tool.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    results = re.findall(r"^result: (.*)$", out, re.M)
    if tool.returncode != 0 or len(results) != 1:
        raise Failure("%s failed (%d):\n%s%s" %
                      (what, tool.returncode, out, tool.stderr.decode("utf-8", "replace")))
    return results[0]


def open_menu(env, tray):
    """Right-clicks the icon; the popup opens with nothing selected (Up selects the last entry).
    The pointer stays on the icon: the popup closes when it leaves it."""
    subprocess.run(["xdotool", "mousemove", "--window", tray, "10", "10", "click", "3"],
                   env=env, check=True)
    wait_for("the tray menu", lambda: visible_windows(env, "--class", "voxmere.exe"), 10)
    time.sleep(0.3)


def check_microphone_switch(env, artifacts, tray, base, log_file, window, typed):
    """Chooses the silent source in the Mikrofon submenu (Wine's PulseAudio driver lists its own
    device first as the default, then the server's sources): the choice is logged and saved,
    and the next recording is silence; a recording without speech types nothing. Removes the
    saved choice again, for the next start. Returns the log now."""
    mark = len(log_messages(log_file))
    open_menu(env, tray)
    # Mikrofon is the fifth entry from the bottom; Right opens its submenu on its first entry.
    subprocess.run(["xdotool", "key", "Up", "Up", "Up", "Up", "Up", "Right"], env=env,
                   check=True)
    time.sleep(0.5)
    screenshot(env, os.path.join(artifacts, "wine_microphones.png"), "600x300+0+0")
    subprocess.run(["xdotool", "key", "Down", "Down", "Return"], env=env, check=True)
    wait_for("the switch to the silent source",
             lambda: log_messages(log_file)[mark:] == ["Mikrofon valasztva: " +
                                                       audio_feed.QUIET_DESCRIPTION], 15)
    settings = os.path.join(base, "settings.json")
    with open(settings, encoding="utf-8") as f:
        if json.load(f) != {"microphone": audio_feed.QUIET_DESCRIPTION}:
            raise Failure("settings.json after the switch: %r" % read_text(settings))
    os.remove(settings)

    mark = len(log_messages(log_file))
    window.command("focus", "focus done")
    window.command("chord %d" % int(HOLD_S * 1000), "chord done")
    wait_for("the silent dictation", lambda: log_messages(log_file)[mark:][:1] ==
             ["Allapot -> rec"] and log_messages(log_file)[-1:] == ["Allapot -> idle"], 120)
    time.sleep(0.3)
    with wave.open(os.path.join(base, "last_dictation.wav")) as w:
        samples = w.readframes(w.getnframes())
    peak = max((abs(int.from_bytes(samples[i:i + 2], "little", signed=True))
                for i in range(0, len(samples), 2)), default=0)
    print("last_dictation.wav from %s: peak %d" % (audio_feed.QUIET_DESCRIPTION, peak))
    if peak > 50:
        raise Failure("the recording from the silent source holds sound (peak %d)" % peak)
    if window.typed() != typed:
        raise Failure("the silent recording typed %r" % window.typed()[len(typed):])
    return log_messages(log_file)


def start_dictate_quit(args, procs, tmp, env, feed, base, window, typed_before, first=False):
    """One start of the program, one dictation and Kilepes; returns all the window holds. The
    first start also switches the microphone (check_microphone_switch)."""
    artifacts = args.artifacts
    log_file = os.path.join(base, "tray_debug.log")
    wav_path = os.path.join(base, "last_dictation.wav")
    for old in (log_file, wav_path):
        if os.path.exists(old):
            os.remove(old)

    out = open(os.path.join(tmp, "program.out"), "wb")
    program = procs.start("voxmere", [WINE, os.path.join(base, "voxmere.exe")], env=env,
                          stdout=out, stderr=subprocess.STDOUT)
    # Wine's PulseAudio driver lists its own device, which follows the server's default source,
    # as the default.
    startup = [m.format(base=windows_path(base), microphone="PulseAudio") for m in STARTUP_LOG]

    try:
        # Start-up: the exact sequence, then nothing more.
        wait_for("the start-up log", lambda: program.poll() is not None or
                 len(log_messages(log_file) or []) >= len(startup), 180)
        if program.poll() is not None:
            raise Failure("the program ended during start-up with status %d" % program.returncode)
        time.sleep(0.3)
        if log_messages(log_file) != startup:
            raise Failure("start-up log:\n%s" % "\n".join(log_messages(log_file) or []))

        # The icon is in Wine's shell tray, which shows its window once it holds an icon.
        tray = wait_for("the tray window", lambda: visible_windows(env, "--name",
                                                                    "Wine System Tray"), 20)[0]
        screenshot(env, os.path.join(artifacts, "wine_tray.png"), "200x60+0+0")

        # One dictation: the chord held through injected key events.
        window.command("focus", "focus done")
        window.command("chord %d" % int(HOLD_S * 1000), "chord done")
        head = startup + ["Allapot -> rec", "Allapot -> transcribing", "Allapot -> transcribing",
                          "Allapot -> done", DICTATION_FIGURES, "Allapot -> done"]
        # Done when the state is back to idle after the dictation (the recording may also have
        # been refused at once: rec, idle).
        wait_for("the dictation's log", lambda: program.poll() is not None or
                 ((log_messages(log_file) or [])[-1:] == ["Allapot -> idle"] and
                  len(log_messages(log_file)) > len(startup) + 1), 300)
        if program.poll() is not None:
            raise Failure("the program ended during the dictation with status %d" %
                          program.returncode)
        time.sleep(0.3)  # nothing more may follow
        messages = log_messages(log_file)

        # The recording holds the speech that was fed in, not only something of its length.
        with wave.open(wav_path) as w:
            if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (RATE, 1, 2):
                raise Failure("last_dictation.wav is not 16 kHz mono 16-bit")
            recorded = w.readframes(w.getnframes())
        seconds = len(recorded) / 2 / RATE
        similarity = audio_feed.best_correlation(recorded, feed.loop)
        print("last_dictation.wav: %.2f s for a %.1f s hold; normalised cross-correlation with "
              "the fed speech %.4f" % (seconds, HOLD_S, similarity))
        if not HOLD_S + PREROLL_S - 0.6 <= seconds <= HOLD_S + PREROLL_S + 1.0:
            raise Failure("last_dictation.wav holds %.2f s, expected about %.1f s" %
                          (seconds, HOLD_S + PREROLL_S))
        if similarity < 0.9:
            raise Failure("last_dictation.wav does not hold the fed speech (correlation %.4f)" %
                          similarity)

        # What the program typed is the tool's formatted result for the same recording (and the
        # Linux build's, when given).
        result = transcribe([WINE, os.path.join(base, "voxmere-transcribe.exe"),
                             windows_path(wav_path)], env, "voxmere-transcribe.exe")
        print("formatted result: %r" % result)
        if args.linux_transcribe:
            linux = transcribe([args.linux_transcribe, wav_path, "--base-dir", base],
                               dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),
                               "the Linux voxmere-transcribe")
            if linux != result:
                raise Failure("the Linux build's result is %r" % linux)
        expected_typed = typed_before + (result + " " if result else "")
        wait_for("the typed text", lambda: window.typed() == expected_typed, 5)
        notify = ["notify: Voxmere - kesz | " + preview(result)] if result else []
        if messages != head + notify + ["Allapot -> idle"]:
            raise Failure("log after the dictation:\n%s" % "\n".join(messages))
        screenshot(env, os.path.join(artifacts, "wine_desktop.png"))

        if first:
            messages = check_microphone_switch(env, artifacts, tray, base, log_file, window,
                                               expected_typed)

        # Quit through the real menu: right-click the icon, then choose the last entry with the
        # keyboard.
        open_menu(env, tray)
        screenshot(env, os.path.join(artifacts, "wine_tray_menu.png"), "300x200+0+0")
        subprocess.run(["xdotool", "key", "Up", "Return"], env=env, check=True)
        expect_clean_exit(program, 30)
        if log_messages(log_file) != messages:
            raise Failure("quitting logged:\n%s" % "\n".join(log_messages(log_file)[len(messages):]))
        if window.typed() != expected_typed:
            raise Failure("after quitting the window received %r" % window.typed())
        # The tray window goes once its icon has gone, before the next start shows it again.
        wait_for("the tray window to go", lambda: not visible_windows(env, "--name",
                                                                       "Wine System Tray"), 10)
        return expected_typed
    except Failure:
        print("---- program output", file=sys.stderr)
        out.flush()
        print(read_text(os.path.join(tmp, "program.out")), file=sys.stderr)
        print("---- tray_debug.log", file=sys.stderr)
        print(read_text(log_file), file=sys.stderr)
        print("---- window", repr(window.typed()), file=sys.stderr)
        print("---- pulseaudio", file=sys.stderr)
        print(feed.server_log(), file=sys.stderr)
        screenshot(env, os.path.join(artifacts, "wine_failure.png"))
        raise
    finally:
        out.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--window", required=True)
    parser.add_argument("--model-generator", required=True)
    parser.add_argument("--vocabulary", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--starts", type=int, default=1)
    parser.add_argument("--model-size", choices=("tiny", "small"), default="tiny")
    parser.add_argument("--linux-transcribe", default=None)
    args = parser.parse_args()
    return run_harness(run, args, "voxmere-wine-e2e-", "Wine end-to-end run")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
