"""End-to-end test of the Linux program: a second start that must give way, two dictations into
a focused window, switching the microphone to a silent source and back, quitting, a start whose
saved microphone is gone, and a start that fails.

Everything runs on private instances made here: an X server (Xvfb), an XEmbed system tray
(trayer), a session bus with a notification service that records what it is asked to show, and
a PulseAudio server whose default source plays Hungarian speech in real time (audio_feed.py).
The program is the real one, linked with a scripted speech model. last_dictation.wav must hold
the speech that was fed in. The desktop's screenshots are left in the artefacts folder.

With --model and --transcribe, the program is the shipped one with the real speech engine, and
the model folder is put in its base folder's models/small/. A random-weight model says nothing
meaningful, so then one dictation is made, and the window must receive exactly what the
transcription tool gives as the formatted result for the saved last_dictation.wav, plus the
space.

Usage: run_e2e.py --program P --window W --recorder R --artifacts DIR [--model M --transcribe T]
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio_feed  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench",
                                "accuracy"))
import error_rates  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xvfb  # noqa: E402

STARTUP_LOG = [
    "voxmere_tray start",
    "TrayApp init, BASE_DIR={base}",
    "icon.run indul",
    "Allapot -> betoltes",
    "Hotkey hook elindult",
    "Mikrofon stream elindult",
    "Mikrofon: {microphone} (alapertelmezett)",
    "VoxmereCore letrejott",
    "Allapot -> idle",
    "notify: Voxmere | Fut a hatterben. Hotkey: jobb Ctrl + jobb Shift",
]
# A dictation's figures (recording, recognition, typing) as log_messages() gives them.
DICTATION_FIGURES = "Diktalas: felvetel #.## s, felismeres #.## s, gepeles #.## s"
TEXT_DICTATION_LOG = [
    "Allapot -> rec",
    "Allapot -> transcribing",
    "Allapot -> transcribing",
    "Allapot -> done",
    DICTATION_FIGURES,
    "Allapot -> done",
    "notify: Voxmere - kesz | Szia, hogy vagy?",
    "Allapot -> idle",
]
SECOND_START_LOG = [
    "Mar fut egy Voxmere.",
    "notify: Voxmere | Mar fut egy Voxmere.",
]
UNDO_DICTATION_LOG = [
    "Allapot -> rec",
    "Allapot -> transcribing",
    "Allapot -> transcribing",
    "Allapot -> done",
    DICTATION_FIGURES,
    "Allapot -> done",
    "Allapot -> idle",
]
HOLD_S = 1.5
PREROLL_S = 0.4
RATE = 16000


class Failure(Exception):
    pass


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def log_messages(path):
    """The messages of tray_debug.log, without their time stamps; checks the entry format.
    A dictation's figures, which vary from run to run, read as DICTATION_FIGURES."""
    raw = read_text(path)
    if raw and not raw.endswith("\r\n"):
        return None  # an entry is being written
    messages = []
    for line in raw.split("\r\n")[:-1]:
        m = re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)", line)
        if not m:
            raise Failure("log line without its time stamp: %r" % line)
        messages.append(re.sub(r"^(Diktalas: felvetel) \d+\.\d\d s, (felismeres) \d+\.\d\d s, "
                               r"(gepeles) \d+\.\d\d s$", r"\1 #.## s, \2 #.## s, \3 #.## s",
                               m.group(1)))
    return messages


def notifications(path):
    return [json.loads(line) for line in read_text(path).splitlines() if line.strip()]


class Processes:
    """Every process the test starts, ended in reverse order at the end."""

    def __init__(self):
        self.procs = []
        self.stops = []

    def start(self, name, args, **kw):
        proc = subprocess.Popen(args, **kw)
        self.procs.append((name, proc))
        return proc

    def on_stop(self, fn):
        """fn runs first when everything is ended."""
        self.stops.append(fn)

    def stop_all(self):
        for fn in reversed(self.stops):
            fn()
        for _, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
        for _, proc in reversed(self.procs):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()


def start_tray(procs, env, attempts=5):
    """The XEmbed tray. Under load trayer sometimes exits at once ("cannot open display"); it is
    started again then, as the X11 tray tests do."""
    for _ in range(attempts):
        trayer = procs.start("trayer", ["trayer", "--edge", "top", "--align", "right",
                                        "--widthtype", "request", "--height", "32",
                                        "--transparent", "false", "--tint", "0xffffff"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and trayer.poll() is None:
            if subprocess.run(["xdotool", "search", "--classname", "trayer"], env=env,
                              capture_output=True).returncode == 0:
                return trayer
            time.sleep(0.05)
        if trayer.poll() is None:
            raise Failure("trayer runs but shows no window")
    raise Failure("trayer did not start in %d attempts" % attempts)


def check_recording(base, feed, hold_s=HOLD_S):
    """last_dictation.wav: 16 kHz mono, about as long as the hold and the pre-roll, and holding
    the speech that was fed in, not only the right length of something."""
    with wave.open(os.path.join(base, "last_dictation.wav")) as w:
        if w.getframerate() != RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise Failure("last_dictation.wav is not 16 kHz mono 16-bit")
        recorded = w.readframes(w.getnframes())
    seconds = len(recorded) / 2 / RATE
    expected_s = hold_s + PREROLL_S
    print("last_dictation.wav: %.2f s for a %.1f s hold" % (seconds, hold_s))
    if not expected_s - 0.6 <= seconds <= expected_s + 1.0:
        raise Failure("last_dictation.wav holds %.2f s, expected about %.1f s" %
                      (seconds, expected_s))
    similarity = audio_feed.best_correlation(recorded, feed.loop)
    print("last_dictation.wav against the fed speech: normalised cross-correlation %.4f" %
          similarity)
    if similarity < 0.9:
        raise Failure("last_dictation.wav does not hold the fed speech (correlation %.4f)" %
                      similarity)


def check_second_start(args, prog_env, tmp, program, log_file, startup, notify_file):
    """A second start in the same session says so and ends with status 0, without touching the
    microphone or the hook; the first goes on running. Returns the log expected now."""
    out_path = os.path.join(tmp, "second.out")
    with open(out_path, "wb") as out:
        second = subprocess.Popen([args.program], env=prog_env, stdout=out,
                                  stderr=subprocess.STDOUT)
        try:
            code = second.wait(timeout=30)
        except subprocess.TimeoutExpired:
            second.kill()
            raise Failure("the second start did not end")
    if code != 0:
        raise Failure("the second start ended with status %d:\n%s" % (code, read_text(out_path)))
    expected = startup + SECOND_START_LOG
    wait_for("the second start's log", lambda: log_messages(log_file) == expected, 5)
    note = notifications(notify_file)[-1]
    if (note["title"], note["message"]) != ("Voxmere", "Mar fut egy Voxmere."):
        raise Failure("the second start's notification: %r" % note)
    if program.poll() is not None:
        raise Failure("the first program ended at the second start")
    return expected


def check_failed_start(args, prog_env, tmp, notify_file):
    """A start that fails before the tray loop (the base folder is a file) is shown to the tray
    user as a notification, not only on standard error."""
    blocker = os.path.join(tmp, "not a folder")
    with open(blocker, "w") as f:
        f.write("x")
    before = len(notifications(notify_file))
    failed = subprocess.run([args.program], env=dict(prog_env, VOXMERE_HOME=blocker),
                            capture_output=True, text=True, timeout=30)
    if failed.returncode != 1 or "Voxmere: " not in failed.stderr:
        raise Failure("the failed start: status %d, %r" % (failed.returncode, failed.stderr))
    wait_for("the failed start's notification",
             lambda: len(notifications(notify_file)) > before, 10)
    note = notifications(notify_file)[-1]
    if note["title"] != "Voxmere hiba" or blocker not in note["message"]:
        raise Failure("the failed start's notification: %r" % note)


def check_toggle_hotkey(args, env, prog_env, tmp, notify_file, typed_file):
    """A start with a hotkey of one's own in toggle mode (settings.json): the start-up
    notification names it, the default chord does nothing, one press of Pause starts and the
    next one stops and types."""
    base = os.path.join(tmp, "toggle home")
    os.makedirs(base)
    with open(os.path.join(base, "settings.json"), "w") as f:
        json.dump({"hotkey": ["Pause"], "hotkey_mode": "toggle"}, f)
    before = len(notifications(notify_file))

    def typed():
        # The window notes the Pause key itself as <keycode:keysym>; XK_Pause is 65299.
        return re.sub(r"<\d+:65299>", "", read_text(typed_file))

    typed_before = typed()
    program = subprocess.Popen([args.program], env=dict(prog_env, VOXMERE_HOME=base),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the toggle start's notification",
                 lambda: len(notifications(notify_file)) > before or program.poll() is not None,
                 30)
        note = notifications(notify_file)[-1]
        if not note["message"].startswith("Fut a hatterben. Hotkey: Pause (kapcsolo"):
            raise Failure("the toggle start's notification: %r" % note)
        subprocess.run(["xdotool", "keydown", "Control_R", "keydown", "Shift_R", "sleep", "0.5",
                        "keyup", "Shift_R", "keyup", "Control_R"], env=env, check=True)
        time.sleep(1)
        if "Allapot -> rec" in (log_messages(os.path.join(base, "tray_debug.log")) or []):
            raise Failure("the default chord started a recording")
        subprocess.run(["xdotool", "key", "Pause"], env=env, check=True)
        time.sleep(HOLD_S)
        if typed() != typed_before:
            raise Failure("letting go of Pause typed %r" % read_text(typed_file))
        subprocess.run(["xdotool", "key", "Pause"], env=env, check=True)
        wait_for("the toggled dictation", lambda: typed() == typed_before + "Szia, hogy vagy? ",
                 15)
        time.sleep(0.3)
        if typed() != typed_before + "Szia, hogy vagy? ":
            raise Failure("after the toggled dictation the window received %r" %
                          read_text(typed_file))
    finally:
        # Quitting from the menu is tested above; here the second icon may not be the one that
        # a search for the class finds first.
        if program.poll() is None:
            program.kill()
            program.wait()


MICROPHONE_LOST = re.compile(
    r"notify: Voxmere hiba \| Mikrofon: .* - A Voxmere nehany masodpercenkent ujraprobalja\.")
MICROPHONE_LOST_LOG = [
    re.compile(r"HIBA mikrofon: PortAudioError: .*"),
    re.compile(r"Allapot -> error"),
    MICROPHONE_LOST,
    # A press while it is gone.
    re.compile(r"HIBA diktalas: nincs mikrofon"),
    re.compile(r"notify: Voxmere hiba \| Nincs mikrofon, a diktalas nem indult\. A Voxmere "
               r"ujraprobalja\."),
]
MICROPHONE_BACK_LOG = [
    "Mikrofon ujra elerheto",
    "Allapot -> idle",
    "notify: Voxmere | A mikrofon ujra mukodik.",
]


def check_microphone_restart(env, feed, base, log_file, chord, typed_file):
    """The audio server goes away mid-run and comes back. The loss is logged, shown and notified
    once; a press meanwhile says there is no microphone; the return is logged and notified; the
    next dictation records the speech fed after the return and is carried out (the scripted model
    repeats its last answer, the undo word, so the window receives Ctrl+Z)."""
    mark = len(log_messages(log_file) or [])

    def since():
        return (log_messages(log_file) or [])[mark:]

    typed_before = read_text(typed_file)
    feed.stop_server()
    wait_for("the lost microphone's notification",
             lambda: any(MICROPHONE_LOST.fullmatch(m) for m in since()), 20)
    chord()
    wait_for("the press without a microphone", lambda: len(since()) >= len(MICROPHONE_LOST_LOG),
             10)
    lost = since()
    if len(lost) != len(MICROPHONE_LOST_LOG) or not all(
            p.fullmatch(m) for p, m in zip(MICROPHONE_LOST_LOG, lost)):
        raise Failure("log after the microphone went away:\n%s" % "\n".join(lost))
    print("microphone lost: %s" % lost[0])

    feed.restart(env)
    expected = lost + MICROPHONE_BACK_LOG
    wait_for("the microphone's return", lambda: since() == expected, 30)
    chord()
    expected += UNDO_DICTATION_LOG
    wait_for("the dictation after the return", lambda: len(since()) >= len(expected), 15)
    time.sleep(0.3)  # nothing more may follow
    if since() != expected:
        raise Failure("log after the microphone came back:\n%s" % "\n".join(since()))
    if read_text(typed_file) != typed_before + "^z":
        raise Failure("after the microphone came back the window received %r" %
                      read_text(typed_file))
    check_recording(base, feed)


def menu_shown(env, program):
    """Whether a popup menu of the program is on the screen: a window of its class (the
    program's name) taller than a tooltip."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname",
                            os.path.basename(program)], env=env, capture_output=True, text=True)
    for window in found.stdout.split():
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                                  capture_output=True, text=True).stdout
        m = re.search(r"HEIGHT=(\d+)", geometry)
        if m and int(m.group(1)) > 100:
            return True
    return False


def open_tray_menu(env, artifacts, shot, program=None):
    """Right-clicks the icon (the status icon's window carries the icon's name as its class); the
    menu opens with nothing selected, so that Up selects its last entry. With program, the click
    is made again when no menu came up: after an entry of a submenu was chosen with the keyboard,
    GTK's status icon takes the next click for closing a menu."""
    # Exactly the icon's class: the program's own windows (its menus) have a longer one.
    icon_window = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--class", "^Voxmere$"],
        env=env, capture_output=True, text=True, check=True).stdout.split()[0]
    for _ in range(3):
        subprocess.run(["xdotool", "mousemove", "--window", icon_window, "12", "12", "click",
                        "3"], env=env, check=True)
        time.sleep(0.7)
        if program is None or menu_shown(env, program):
            break
    subprocess.run(["import", "-window", "root", os.path.join(artifacts, shot)], env=env,
                   check=True)


def choose_microphone(env, artifacts, program, position):
    """Chooses the microphone at this position of the Mikrofon submenu (0: the default) with the
    keyboard: Mikrofon is the fifth entry from the bottom (Kilepes, Log, Mappa, Ertesites teszt,
    then, past the separator, Mikrofon); Right opens its submenu on its first entry."""
    open_tray_menu(env, artifacts, "e2e_tray_menu.png", program)
    if not menu_shown(env, program):
        raise Failure("the tray menu did not open")
    subprocess.run(["xdotool", "key", "Up", "Up", "Up", "Up", "Up", "Right"], env=env, check=True)
    time.sleep(0.5)
    subprocess.run(["import", "-window", "root", os.path.join(artifacts, "e2e_microphones.png")],
                   env=env, check=True)
    subprocess.run(["xdotool", "key"] + ["Down"] * position + ["Return"], env=env, check=True)


def recorded_peak(base):
    with wave.open(os.path.join(base, "last_dictation.wav")) as w:
        samples = w.readframes(w.getnframes())
    return max((abs(int.from_bytes(samples[i:i + 2], "little", signed=True))
                for i in range(0, len(samples), 2)), default=0)


def check_microphone_switch(env, artifacts, program, feed, base, log_file, chord, typed_file):
    """The Mikrofon submenu lists both sources, the speaking one first as the default. Choosing
    the silent one reopens the stream on it at once and saves it in settings.json: the next
    recording is silence, pre-roll included. Choosing the default again brings
    the speech back into the very next recording."""
    settings = os.path.join(base, "settings.json")

    def since(mark):
        return (log_messages(log_file) or [])[mark:]

    def saved():
        try:
            with open(settings, encoding="utf-8") as f:
                return json.load(f).get("microphone")
        except FileNotFoundError:
            return None

    for position, description, source, silent in (
            (1, audio_feed.QUIET_DESCRIPTION, audio_feed.QUIET_SOURCE, True),
            (0, audio_feed.SOURCE_DESCRIPTION, audio_feed.SOURCE, False)):
        mark = len(log_messages(log_file) or [])
        typed_before = read_text(typed_file)
        choose_microphone(env, artifacts, program, position)
        wait_for("the switch to " + description,
                 lambda: since(mark) == ["Mikrofon valasztva: " + description], 10)
        wait_for("the choice in settings.json", lambda: saved() == source, 5)
        mark = len(log_messages(log_file) or [])
        chord()
        wait_for("the dictation from " + description,
                 lambda: since(mark)[:1] == ["Allapot -> rec"] and
                 since(mark)[-1:] == ["Allapot -> idle"], 15)
        time.sleep(0.3)
        if silent:
            peak = recorded_peak(base)
            print("last_dictation.wav from %s: peak %d" % (description, peak))
            if peak > 50:
                raise Failure("the recording from the silent source holds sound (peak %d)" % peak)
        else:
            check_recording(base, feed)
        # The scripted model answers silence too: it repeats the undo word.
        if read_text(typed_file) != typed_before + "^z":
            raise Failure("after the dictation from %s the window received %r" %
                          (description, read_text(typed_file)))


def check_missing_microphone(args, prog_env, tmp, notify_file):
    """A start whose saved microphone is not there records from the default instead, and says so
    in the log and a notification naming both; the saved choice stays for when it comes back."""
    base = os.path.join(tmp, "missing microphone home")
    os.makedirs(base)
    settings = os.path.join(base, "settings.json")
    with open(settings, "w") as f:
        json.dump({"microphone": "vxgone"}, f)
    before = len(notifications(notify_file))
    program = subprocess.Popen([args.program], env=dict(prog_env, VOXMERE_HOME=base),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log_file = os.path.join(base, "tray_debug.log")
    try:
        wait_for("the start-up notification",
                 lambda: len(notifications(notify_file)) >= before + 2 or
                 program.poll() is not None, 30)
        got = [(n["title"], n["message"]) for n in notifications(notify_file)[before:]]
        if got != [("Voxmere", "A mentett mikrofon (vxgone) nem talalhato, helyette: Beszed "
                                "(alapertelmezett)"),
                   ("Voxmere", "Fut a hatterben. Hotkey: jobb Ctrl + jobb Shift")]:
            raise Failure("notifications of the start without its microphone: %r" % got)
        log = log_messages(log_file) or []
        wanted = ['Mikrofon: a mentett "vxgone" nem talalhato, helyette: Beszed',
                  "notify: Voxmere | A mentett mikrofon (vxgone) nem talalhato, helyette: Beszed "
                  "(alapertelmezett)",
                  "Mikrofon stream elindult", "Mikrofon: Beszed (alapertelmezett)"]
        at = [log.index(w) if w in log else -1 for w in wanted]
        if -1 in at or at != sorted(at):
            raise Failure("log of the start without its microphone:\n%s" % "\n".join(log))
        with open(settings) as f:
            if json.load(f) != {"microphone": "vxgone"}:
                raise Failure("the fallback changed settings.json")
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def expect_clean_exit(program, timeout):
    """The program must end with status 0 within timeout seconds of choosing Kilepes."""
    try:
        code = program.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after Kilepes")
    if code != 0:
        raise Failure("the program ended with status %d" % code)


def run_harness(run, args, prefix, name):
    """Runs run(args, procs, tmp) in a fresh temporary folder, ends every process it started
    and reports; returns the exit status."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    procs = Processes()
    started = time.monotonic()
    try:
        run(args, procs, tmp)
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    print("%s passed in %.1f s; screenshots in %s" %
          (name, time.monotonic() - started, args.artifacts))
    return 0


def quit_from_menu(env, artifacts, program, typed_file, typed):
    """Quits from the tray menu: right-click the icon (the status icon's window carries the
    icon's name as its class), choose the last entry. The window must still hold typed."""
    open_tray_menu(env, artifacts, "e2e_tray_menu.png")
    subprocess.run(["xdotool", "key", "Up", "Return"], env=env, check=True)
    expect_clean_exit(program, 10)
    if read_text(typed_file) != typed:
        raise Failure("after quitting the window received %r" % read_text(typed_file))


# The whitespace set of the program's trims.
SPACES = ("\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
          "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")


def preview(text, limit=80):
    """The notification's preview of a dictated text, as the tray presentation cuts it."""
    s = text.strip(SPACES).replace("\n", " ")
    return s if len(s) <= limit else s[:limit - 3] + "..."


def start_xvfb(procs):
    """A private X server (tests/support/xvfb.py), ended with the test's processes. Returns its
    DISPLAY value."""
    try:
        _, display = xvfb.start_xvfb(lambda args, **kw: procs.start("Xvfb", args, **kw))
    except RuntimeError as e:
        raise Failure(str(e))
    return display


def real_model_dictation(args, env, base, log_file, startup, typed_file, notify_file, chord,
                         feed):
    """One dictation with the real engine: the window gets the tool's result for the WAV. With
    --reference (real weights), the chord spans exactly one utterance of the loop, from the middle
    of the pause before it to the middle of the pause after it, and the typed text must come
    within --cer-bound of the reference."""
    hold_s = HOLD_S
    if args.reference is not None:
        gap_s = feed.loop_s - feed.speech_s
        hold_s = feed.speech_s + gap_s
        feed.wait_for_phase(feed.loop_s - gap_s / 2)
    chord(hold_s)
    done = startup + TEXT_DICTATION_LOG[:6]
    wait_for("the dictation to end", lambda: (log_messages(log_file) or [])[:len(done)] == done
             and (log_messages(log_file) or [])[-1:] == ["Allapot -> idle"], 60)
    tool = subprocess.run([args.transcribe, os.path.join(base, "last_dictation.wav"),
                           "--base-dir", base], capture_output=True, env=env)
    out = tool.stdout.decode("utf-8", "replace")
    if tool.returncode != 0 or "\nresult: " not in "\n" + out:
        raise Failure("voxmere-transcribe failed (%d): %s %s" %
                      (tool.returncode, out, tool.stderr.decode("utf-8", "replace")))
    result = ("\n" + out).split("\nresult: ", 1)[1]
    result = result[:-1] if result.endswith("\n") else result
    check_recording(base, feed, hold_s)
    print("the engine's result for last_dictation.wav: %r" % result)
    expected_log = done + (["notify: Voxmere - kesz | " + preview(result)] if result else [])
    expected_log.append("Allapot -> idle")
    if log_messages(log_file) != expected_log:
        raise Failure("log after the dictation:\n%s" % "\n".join(log_messages(log_file) or []))
    typed = read_text(typed_file)
    if typed != (result + " " if result else ""):
        raise Failure("the window received %r, the tool gives %r" % (typed, result))
    if args.reference is not None:
        cer = error_rates.Counts().add(args.reference, typed).cer
        print("character error rate of the typed text against %r: %.3f (bound %.3f)" %
              (args.reference, cer, args.cer_bound))
        if cer > args.cer_bound:
            raise Failure("the typed text %r is %.3f from %r, over the bound %.3f" %
                          (typed, cer, args.reference, args.cer_bound))


def run(args, procs, tmp):
    artifacts = args.artifacts
    os.makedirs(artifacts, exist_ok=True)
    for old in ("e2e_desktop.png", "e2e_tray.png", "e2e_tray_menu.png", "e2e_microphones.png",
                "e2e_failure.png"):
        if os.path.exists(os.path.join(artifacts, old)):
            os.remove(os.path.join(artifacts, old))
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DBUS_", "XDG_", "WAYLAND", "DISPLAY"))}

    env["DISPLAY"] = start_xvfb(procs)

    # A session bus of our own, and the notification service on it.
    bus = procs.start("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--print-address"],
                      stdout=subprocess.PIPE, env=env, text=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    notify_file = os.path.join(tmp, "notifications.jsonl")
    recorder = procs.start("notifications", [sys.executable, args.recorder, notify_file],
                           stdout=subprocess.PIPE, env=env, text=True)
    if recorder.stdout.readline().strip() != "ready":
        raise Failure("the notification service did not start")

    start_tray(procs, env)

    # The microphone: PulseAudio's default source plays Hungarian speech, with half a second of
    # silence between the repeats.
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    speech = audio_feed.speech_samples(args.sentence, tmp)
    # With a reference the chord is timed into the pause, which must be long enough for it.
    feed = audio_feed.PulseAudioFeed(tmp, speech, 2.0 if args.reference is not None else 0.5)
    procs.on_stop(feed.stop)
    feed.start(env)

    # The window that receives the dictation.
    typed_file = os.path.join(tmp, "typed.txt")
    window = procs.start("window", [args.window, typed_file], stdout=subprocess.PIPE, env=env,
                         text=True)
    if window.stdout.readline().strip() != "ready":
        raise Failure("the test window did not start")

    # The program.
    base = os.path.join(tmp, "voxmere home")
    if args.model:
        shutil.copytree(args.model, os.path.join(base, "models", "small"))
    prog_env = dict(env, HOME=home, JACK_NO_START_SERVER="1",
                    VOXMERE_HOME=base, XDG_RUNTIME_DIR=os.path.join(tmp, "run"),
                    NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                    # The program ends through quick_exit, abandoning its threads' memory on
                    # purpose; the last setting wins.
                    ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    prog_env.update(feed.client_env())
    os.makedirs(prog_env["XDG_RUNTIME_DIR"], mode=0o700)
    out = open(os.path.join(tmp, "program.out"), "wb")
    program = procs.start("voxmere", [args.program], env=prog_env, stdout=out,
                          stderr=subprocess.STDOUT)
    log_file = os.path.join(base, "tray_debug.log")
    startup = [m.format(base=base, microphone=audio_feed.SOURCE_DESCRIPTION)
               for m in STARTUP_LOG]

    def log_is(expected):
        return log_messages(log_file) == expected

    try:
        wait_for("the start-up notification",
                 lambda: len(notifications(notify_file)) >= 1 or program.poll() is not None, 30)
        if program.poll() is not None:
            raise Failure("the program ended during start-up")
        wait_for("the start-up log", lambda: log_is(startup), 5)
        if notifications(notify_file) != [
                {"app": "Voxmere", "title": "Voxmere",
                 "message": "Fut a hatterben. Hotkey: jobb Ctrl + jobb Shift"}]:
            raise Failure("start-up notification: %r" % notifications(notify_file))
        startup = check_second_start(args, prog_env, tmp, program, log_file, startup,
                                     notify_file)

        def chord(hold_s=HOLD_S):
            subprocess.run(["xdotool", "keydown", "Control_R", "keydown", "Shift_R"], env=env,
                           check=True)
            time.sleep(hold_s)
            subprocess.run(["xdotool", "keyup", "Shift_R", "keyup", "Control_R"], env=env,
                           check=True)

        if args.model:
            real_model_dictation(args, env, base, log_file, startup, typed_file, notify_file,
                                 chord, feed)
            quit_from_menu(env, artifacts, program, typed_file, read_text(typed_file))
            check_failed_start(args, prog_env, tmp, notify_file)
            return

        # Dictation 1: text.
        chord()
        expected_log = startup + TEXT_DICTATION_LOG
        wait_for("the first dictation's log", lambda: len(log_messages(log_file) or []) >=
                 len(expected_log), 15)
        time.sleep(0.3)  # nothing more may follow
        if log_messages(log_file) != expected_log:
            raise Failure("log after the first dictation:\n%s" %
                          "\n".join(log_messages(log_file) or []))
        typed = read_text(typed_file)
        if typed != "Szia, hogy vagy? ":
            raise Failure("the window received %r" % typed)
        check_recording(base, feed)
        got = [(n["title"], n["message"]) for n in notifications(notify_file)]
        if got != [("Voxmere", "Fut a hatterben. Hotkey: jobb Ctrl + jobb Shift"),
                   ("Voxmere", "Mar fut egy Voxmere."), ("Voxmere - kesz", "Szia, hogy vagy?")]:
            raise Failure("notifications: %r" % got)

        # Dictation 2: the undo word.
        chord()
        expected_log = expected_log + UNDO_DICTATION_LOG
        wait_for("the second dictation's log", lambda: len(log_messages(log_file) or []) >=
                 len(expected_log), 15)
        time.sleep(0.3)
        if log_messages(log_file) != expected_log:
            raise Failure("log after the second dictation:\n%s" %
                          "\n".join(log_messages(log_file) or []))
        typed = read_text(typed_file)
        if typed != "Szia, hogy vagy? ^z":
            raise Failure("after the undo the window received %r" % typed)
        if len(notifications(notify_file)) != 3:
            raise Failure("the undo was notified: %r" % notifications(notify_file))

        subprocess.run(["import", "-window", "root", os.path.join(artifacts, "e2e_desktop.png")],
                       env=env, check=True)
        # The tray alone (top right corner), for a person to look at the icon.
        subprocess.run(["import", "-window", "root", "-crop", "160x40+864+0", "+repage",
                        os.path.join(artifacts, "e2e_tray.png")], env=env, check=True)

        check_microphone_switch(env, artifacts, args.program, feed, base, log_file, chord,
                                typed_file)
        check_microphone_restart(env, feed, base, log_file, chord, typed_file)
        quit_from_menu(env, artifacts, program, typed_file, "Szia, hogy vagy? ^z^z^z^z")
        check_toggle_hotkey(args, env, prog_env, tmp, notify_file, typed_file)
        check_missing_microphone(args, prog_env, tmp, notify_file)
        check_failed_start(args, prog_env, tmp, notify_file)
    except Failure:
        print("---- program output", file=sys.stderr)
        out.flush()
        print(read_text(os.path.join(tmp, "program.out")), file=sys.stderr)
        print("---- tray_debug.log", file=sys.stderr)
        print(read_text(log_file), file=sys.stderr)
        print("---- notifications", file=sys.stderr)
        print(read_text(notify_file), file=sys.stderr)
        print("---- window", repr(read_text(typed_file)), file=sys.stderr)
        subprocess.run(["import", "-window", "root", os.path.join(artifacts, "e2e_failure.png")],
                       env=env)
        print("---- pulseaudio", file=sys.stderr)
        print(feed.server_log(), file=sys.stderr)
        raise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--window", required=True)
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--model", help="a model folder for the real program's models/small/")
    parser.add_argument("--transcribe", help="voxmere-transcribe, for the expected text")
    parser.add_argument("--sentence", default="Szia, hogy vagy?", help="what the microphone says")
    parser.add_argument("--reference", help="with real weights: the text the dictation should type")
    parser.add_argument("--cer-bound", type=float, default=0.0,
                        help="the largest character error rate allowed against --reference")
    args = parser.parse_args()
    if bool(args.model) != bool(args.transcribe):
        parser.error("--model and --transcribe go together")
    if args.reference is not None and not args.model:
        parser.error("--reference needs --model")
    return run_harness(run, args, "voxmere-e2e-", "end-to-end run")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
