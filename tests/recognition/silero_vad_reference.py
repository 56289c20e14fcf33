#!/usr/bin/env python3
"""The upstream Silero VAD package's answers for clips, to compare our network with.

    python silero_vad_reference.py <weights.safetensors> <clip.f32>...

Each clip is raw float32 little-endian mono 16 kHz audio. Prints one JSON object: for each clip
(by file stem) the speech probability of each 512-sample window and the spans of the package's
get_speech_timestamps with the filter's options (and once more with a minimum speech length of
250 ms, the package's default), plus, for information, how far the package's ONNX model is from
these weights.

The network is the package's own TorchScript model with its 16 kHz weights replaced by the
safetensors file's, which upstream publishes as the same network's weights for ports: so the
definition, the context handling and the span rules are all upstream's.
"""
import json
import pathlib
import sys
import warnings

import numpy as np
import torch
from safetensors.torch import load_file
from silero_vad import get_speech_timestamps, load_silero_vad

warnings.filterwarnings("ignore")
torch.set_num_threads(1)

# safetensors name -> the TorchScript model's parameter or buffer.
NAMES = {
    "stft_conv.weight": "stft.forward_basis_buffer",
    "conv1.weight": "encoder.0.reparam_conv.weight",
    "conv1.bias": "encoder.0.reparam_conv.bias",
    "conv2.weight": "encoder.1.reparam_conv.weight",
    "conv2.bias": "encoder.1.reparam_conv.bias",
    "conv3.weight": "encoder.2.reparam_conv.weight",
    "conv3.bias": "encoder.2.reparam_conv.bias",
    "conv4.weight": "encoder.3.reparam_conv.weight",
    "conv4.bias": "encoder.3.reparam_conv.bias",
    "lstm_cell.weight_ih": "decoder.rnn.weight_ih",
    "lstm_cell.weight_hh": "decoder.rnn.weight_hh",
    "lstm_cell.bias_ih": "decoder.rnn.bias_ih",
    "lstm_cell.bias_hh": "decoder.rnn.bias_hh",
    "final_conv.weight": "decoder.decoder.2.weight",
    "final_conv.bias": "decoder.decoder.2.bias",
}

FILTER_OPTIONS = dict(threshold=0.5, neg_threshold=0.35, min_silence_duration_ms=2000,
                      speech_pad_ms=400, min_speech_duration_ms=0, sampling_rate=16000)


def model_with(weights_path):
    model = load_silero_vad()
    weights = load_file(weights_path)
    if set(weights) != set(NAMES):
        raise SystemExit(f"unexpected tensors in {weights_path}: {sorted(weights)}")
    targets = dict(model._model.named_parameters())
    targets.update(dict(model._model.named_buffers()))
    with torch.no_grad():
        for ours, theirs in NAMES.items():
            if targets[theirs].shape != weights[ours].shape:
                raise SystemExit(f"{ours}: shape {tuple(weights[ours].shape)}, the package's "
                                 f"{theirs} has {tuple(targets[theirs].shape)}")
            targets[theirs].copy_(weights[ours])
    return model


def probabilities(model, audio):
    # As get_speech_timestamps computes them: fresh state, 512-sample chunks, the last padded.
    model.reset_states()
    out = []
    with torch.no_grad():
        for start in range(0, len(audio), 512):
            chunk = audio[start:start + 512]
            if len(chunk) < 512:
                chunk = torch.nn.functional.pad(chunk, (0, 512 - len(chunk)))
            out.append(model(chunk, 16000).item())
    return out


def main():
    weights, clips = sys.argv[1], sys.argv[2:]
    model = model_with(weights)
    onnx = load_silero_vad(onnx=True)
    result = {}
    for clip in clips:
        audio = torch.from_numpy(np.fromfile(clip, dtype="<f4").copy())
        probs = probabilities(model, audio)
        spans = get_speech_timestamps(audio, model, **FILTER_OPTIONS)
        spans_250 = get_speech_timestamps(audio, model, **dict(FILTER_OPTIONS,
                                                               min_speech_duration_ms=250))
        onnx_probs = probabilities(onnx, audio)
        result[pathlib.Path(clip).stem] = {
            "probs": probs,
            "spans": [[s["start"], s["end"]] for s in spans],
            "spans_min_speech_250": [[s["start"], s["end"]] for s in spans_250],
            "onnx_max_diff": max((abs(a - b) for a, b in zip(probs, onnx_probs)), default=0.0),
            "onnx_spans": [[s["start"], s["end"]]
                           for s in get_speech_timestamps(audio, onnx, **FILTER_OPTIONS)],
        }
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
