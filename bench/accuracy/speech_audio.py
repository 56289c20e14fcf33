"""Synthetic Hungarian speech for the corpus: espeak-ng in several voices and speeds, 16 kHz mono
16-bit WAV, and copies with noise mixed in at a given signal-to-noise ratio.

Nothing here is committed: every file is made on first use and kept in
$VOXMERE_CACHE_DIR/corpus-audio/ under a name keyed by what made it (the text, voice, speed,
the tools' versions and this file's recipe version), so a changed text or a new espeak-ng makes
a new file and an unchanged one is never made twice. Files are written under a temporary name
and renamed, so a half-written file is never taken for a finished one.

No Hungarian Piper voice is served by the hub, so espeak-ng is the only voice source.

    from speech_audio import clean_speech, noisy_speech, variant
    voice, speed = variant(i)
    wav = clean_speech(text, voice, speed)
    noisy = noisy_speech(wav, snr_db=10, seed=i)
"""
import array
import functools
import math
import os
import random
import subprocess
import tempfile
import wave

import support

# Bump when the way a file is made changes, so that older cached files are not reused.
RECIPE = 1
RATE = 16000
# espeak-ng's Hungarian voice with variants of other timbres (male 3 and 5, female 2 and 4).
VOICES = ["hu", "hu+m3", "hu+f2", "hu+m5", "hu+f4"]
SPEEDS = [140, 150, 160, 175]  # words per minute


def variant(index):
    """The voice and speed of the corpus sentence at index: every voice meets every speed
    across 20 consecutive sentences."""
    return VOICES[index % len(VOICES)], SPEEDS[(index // len(VOICES)) % len(SPEEDS)]


@functools.lru_cache(maxsize=None)
def tool_versions():
    espeak = subprocess.run(["espeak-ng", "--version"], capture_output=True, text=True,
                            check=True).stdout.strip()
    sox = subprocess.run(["sox", "--version"], capture_output=True, text=True,
                         check=True).stdout.strip()
    return espeak + "|" + sox


def _audio_dir():
    path = os.path.join(support.cache_dir(), "corpus-audio")
    os.makedirs(path, exist_ok=True)
    return path


def _make(name, build):
    """The cached file name, made by build(tmp_path) when missing."""
    path = os.path.join(_audio_dir(), name)
    if os.path.exists(path):
        return path
    fd, tmp = tempfile.mkstemp(suffix=".wav", dir=_audio_dir())
    os.close(fd)
    try:
        build(tmp)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return path


def clean_speech(text, voice, speed):
    key = support.content_key("espeak", RECIPE, tool_versions(), voice, speed, text)

    def build(out):
        with tempfile.TemporaryDirectory() as tmp:
            raw = os.path.join(tmp, "espeak.wav")
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", raw, text],
                           check=True)
            # espeak-ng speaks at 22050 Hz.
            subprocess.run(["sox", raw, "-r", str(RATE), "-c", "1", "-b", "16", "-e",
                            "signed-integer", out], check=True)

    return _make("clean-%s.wav" % key, build)


def read_samples(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1, path
        samples = array.array("h", w.readframes(w.getnframes()))
        return samples, w.getframerate()


def write_samples(path, samples, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / max(1, len(samples)))


def noisy_speech(clean_wav, snr_db, seed):
    """clean_wav with pink noise (sox's generator, repeatable from seed) mixed in so that the
    speech's RMS over the whole file stands snr_db above the noise's. espeak-ng leaves little
    silence around its speech, so the file's RMS is close to the speech's."""
    with open(clean_wav, "rb") as f:
        clean_bytes = f.read()
    key = support.content_key("noise", RECIPE, tool_versions(), snr_db, seed, clean_bytes)

    def build(out):
        speech, rate = read_samples(clean_wav)
        with tempfile.TemporaryDirectory() as tmp:
            noise_path = os.path.join(tmp, "noise.wav")
            seconds = len(speech) / rate
            # -R makes sox's generator repeatable; the seed picks one of several noises by
            # skipping into a longer stretch of it.
            skip = random.Random(seed).uniform(0, 5)
            subprocess.run(["sox", "-V1", "-R", "-n", "-r", str(rate), "-c", "1", "-b", "16", "-e",
                            "signed-integer", noise_path, "synth", "%.4f" % (seconds + skip),
                            "pinknoise", "trim", "%.4f" % skip, "%.4f" % seconds], check=True)
            noise, _ = read_samples(noise_path)
        n = min(len(speech), len(noise))
        gain = rms(speech) / (rms(noise[:n]) or 1.0) / (10 ** (snr_db / 20))
        mixed = array.array("h", (max(-32768, min(32767, round(speech[i] + gain * noise[i])))
                                  for i in range(n)))
        mixed.extend(speech[n:])
        write_samples(out, mixed, rate)

    return _make("noisy%d-%s.wav" % (snr_db, key), build)


def duration(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / w.getframerate()
