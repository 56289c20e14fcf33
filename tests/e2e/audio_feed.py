"""A microphone for end-to-end tests: a private PulseAudio server whose default source is a pipe
that this module feeds with speech in real time, paced by the clock like a microphone, and a
second source (QUIET_SOURCE) that hears only silence.

The samples reach the program intact (16-bit, 16 kHz, mono end to end, no resampling), unlike
ALSA's file plugin reading a FIFO, which damages them. Programs reach the server through
PulseAudio's own protocol (PULSE_SERVER; Wine's winepulse does so) or through ALSA's pulse
plugin (ALSA_CONFIG_PATH names a configuration whose default device is the server).

    feed = PulseAudioFeed(tmp_dir, speech_bytes)   # raw s16le mono 16 kHz, played in a loop
    feed.start(env)                                # env: the environment for the server
    program_env.update(feed.client_env())
    ...
    feed.stop()
"""
import os
import shutil
import subprocess
import threading
import time

RATE = 16000
SOURCE = "vxmic"
SOURCE_DESCRIPTION = "Beszed"
# A second source that hears only silence, for switching microphones.
QUIET_SOURCE = "vxquiet"
QUIET_DESCRIPTION = "Csend"


class FeedError(Exception):
    pass


def speech_samples(text, tmp, voice="hu"):
    """Raw s16le mono 16 kHz samples of espeak-ng saying text."""
    wav_path = os.path.join(tmp, "speech.wav")
    raw_path = os.path.join(tmp, "speech.raw")
    subprocess.run(["espeak-ng", "-v", voice, "-w", wav_path, text], check=True)
    subprocess.run(["sox", wav_path, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer",
                    "-L", "-t", "raw", raw_path], check=True)
    with open(raw_path, "rb") as f:
        return f.read()


class PulseAudioFeed:
    def __init__(self, tmp, samples, loop_gap_s=0.5):
        """samples: raw s16le mono 16 kHz bytes, played in a loop with loop_gap_s of silence
        between the repeats."""
        self.dir = os.path.join(tmp, "pulse")
        os.makedirs(self.dir, exist_ok=True)
        self.fifo = os.path.join(self.dir, "mic.fifo")
        self.socket = os.path.join(self.dir, "native")
        self.asoundrc = os.path.join(self.dir, "asound.conf")
        self.loop = samples + bytes(2 * int(RATE * loop_gap_s))
        self.speech_s = len(samples) / 2 / RATE
        self.loop_s = len(self.loop) / 2 / RATE
        self.started_at = None  # monotonic time of the loop's first sample
        self.server = None
        self.stopped = threading.Event()
        self.thread = None

    def client_env(self):
        return {"PULSE_SERVER": "unix:" + self.socket, "ALSA_CONFIG_PATH": self.asoundrc,
                "PULSE_CLIENTCONFIG": os.path.join(self.dir, "client.conf")}

    def start(self, env, timeout=15):
        with open(self.asoundrc, "w") as f:
            # The pulse device that takes a source's name, as Debian's libasound2-plugins
            # defines it.
            f.write('pcm.!default { type pulse device "%s" }\n'
                    'ctl.!default { type pulse }\n'
                    'pcm.pulse { @args [ DEVICE ] @args.DEVICE { type string default "" }\n'
                    '            type pulse device $DEVICE }\n' % SOURCE)
        with open(os.path.join(self.dir, "client.conf"), "w") as f:
            f.write("autospawn = no\n")
        server_env = dict(env, HOME=self.dir, XDG_RUNTIME_DIR=self.dir,
                          PULSE_RUNTIME_PATH=os.path.join(self.dir, "run"),
                          PULSE_STATE_PATH=os.path.join(self.dir, "state"))
        server_env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.log = open(os.path.join(self.dir, "pulseaudio.log"), "wb")
        self.server = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--system=false", "--log-target=stderr",
             "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket,
             # The pipe source makes the FIFO itself.
             "-L", "module-pipe-source source_name=%s file=%s format=s16le rate=%d channels=1 "
             "source_properties=device.description=%s"
             % (SOURCE, self.fifo, RATE, SOURCE_DESCRIPTION),
             "-L", "module-null-source source_name=%s description=%s rate=%d channels=1"
             % (QUIET_SOURCE, QUIET_DESCRIPTION, RATE),
             "-L", "module-null-sink"],
            env=server_env, stdout=self.log, stderr=subprocess.STDOUT)
        client = dict(env, **self.client_env())
        deadline = time.monotonic() + timeout
        while True:
            if self.server.poll() is not None:
                raise FeedError("PulseAudio ended at start:\n" + self.server_log())
            if os.path.exists(self.fifo) and subprocess.run(
                    ["pactl", "set-default-source", SOURCE], env=client,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                break
            if time.monotonic() > deadline:
                raise FeedError("PulseAudio did not start:\n" + self.server_log())
            time.sleep(0.1)
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def server_log(self):
        try:
            with open(os.path.join(self.dir, "pulseaudio.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def _feed(self):
        chunk = RATE // 50 * 2  # 20 ms
        try:
            fd = os.open(self.fifo, os.O_WRONLY)
        except OSError:
            return
        start = time.monotonic()
        self.started_at = start
        sent = 0
        try:
            while not self.stopped.is_set():
                pos = sent % len(self.loop)
                data = self.loop[pos:pos + chunk]
                os.write(fd, data)
                sent += len(data)
                ahead = sent / 2 / RATE - (time.monotonic() - start)
                if ahead > 0.04:
                    time.sleep(ahead - 0.04)
        except OSError:
            pass
        finally:
            os.close(fd)

    def wait_for_phase(self, phase_s, timeout=30):
        """Sleeps until the loop is phase_s seconds into a repeat (0 = its first sample), as
        the feed's own clock paces it; the server adds only a few tens of ms."""
        deadline = time.monotonic() + timeout
        while self.started_at is None:
            if time.monotonic() > deadline:
                raise FeedError("the feed did not start")
            time.sleep(0.01)
        now = time.monotonic()
        into = (now - self.started_at) % self.loop_s
        time.sleep((phase_s - into) % self.loop_s)

    def stop(self):
        self.stopped.set()
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.server.kill()
        if self.thread is not None:
            self.thread.join(timeout=2)

    def stop_server(self):
        """Ends the server mid-run, as a restarted audio service or a pulled headset would; the
        feed ends with it. restart() brings both back."""
        self.stopped.set()
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        if self.thread is not None:
            self.thread.join(timeout=5)
        self.thread = None

    def restart(self, env, timeout=15):
        """Starts the server and the feed again after stop_server(), at the same socket."""
        self.stopped = threading.Event()
        self.start(env, timeout)


def best_correlation(recorded, source_loop):
    """The largest normalised cross-correlation of the recorded int16 samples with the source
    played in a loop, over every offset: 1.0 when the recording is an intact piece of the loop."""
    import numpy as np
    r = np.frombuffer(recorded, dtype="<i2").astype(np.float64)
    s = np.frombuffer(source_loop, dtype="<i2").astype(np.float64)
    if r.size == 0 or s.size == 0 or not r.any():
        return 0.0
    n = r.size
    t = np.tile(s, n // s.size + 2)[: n + s.size]  # every offset of the loop, with room for n
    size = 1 << int(np.ceil(np.log2(t.size + n)))
    corr = np.fft.irfft(np.fft.rfft(t, size) * np.conj(np.fft.rfft(r, size)), size)[: s.size]
    energy = np.concatenate(([0.0], np.cumsum(t * t)))
    window = energy[n:n + s.size] - energy[: s.size]
    denom = np.sqrt(np.maximum(window, 1e-9) * np.dot(r, r))
    return float(np.max(corr / denom))


def have_pulseaudio():
    return shutil.which("pulseaudio") is not None and shutil.which("pactl") is not None
