#!/usr/bin/env python3
"""Whisper's log-mel front end written with NumPy, as the reference for the C++ features.

usage: log_mel_reference.py IN.f32 OUT.f32 N_MELS [--repeat N]
IN holds float32 samples at 16 kHz; OUT receives float32 n_mels x n_frames, row-major.
With --repeat the computation runs N times and the mean seconds per run go to stdout.
"""
import sys
import time

import numpy as np

SR, N_FFT, HOP = 16000, 400, 160


def hz_to_mel(f):
    f = np.asanyarray(f, dtype=np.float64)
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    min_log_mel, logstep = min_log_hz / f_sp, np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep,
                    f / f_sp)


def mel_to_hz(m):
    m = np.asanyarray(m, dtype=np.float64)
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    min_log_mel, logstep = min_log_hz / f_sp, np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def mel_filters(n_mels):
    fftfreqs = np.linspace(0, SR / 2, 1 + N_FFT // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SR / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fftfreqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:] - mel_f[:-2]))[:, None]
    return weights


def log_mel(audio, filters):
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    # One hop of zeros after the signal, then the centred STFT's reflect padding.
    audio = np.pad(audio.astype(np.float64), (0, HOP))
    padded = np.pad(audio, N_FFT // 2, mode="reflect")
    n_frames = 1 + (len(padded) - N_FFT) // HOP
    frames = np.lib.stride_tricks.as_strided(
        padded, shape=(n_frames, N_FFT), strides=(padded.strides[0] * HOP, padded.strides[0]))
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
    mel = filters @ power[:-1].T
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    # The frame that the zeros add counts for the maximum only.
    return ((log_spec + 4.0) / 4.0)[:, :-1]


def main():
    src, dst, n_mels = sys.argv[1], sys.argv[2], int(sys.argv[3])
    repeat = int(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "--repeat" else 0
    audio = np.fromfile(src, dtype=np.float32)
    filters = mel_filters(n_mels)
    out = log_mel(audio, filters)
    if repeat:
        start = time.perf_counter()
        for _ in range(repeat):
            log_mel(audio, filters)
        print((time.perf_counter() - start) / repeat)
    out.astype(np.float32).tofile(dst)


if __name__ == "__main__":
    main()
