#!/usr/bin/env python3
"""Writes a random-weight Whisper model in CTranslate2's format, for tests and benchmarks.

The folder gets the four files of a converted model: model.bin (int8 weights with per-row
scales), config.json, vocabulary.txt and a byte-level BPE tokenizer.json. The tokenizer is
built from Whisper's real multilingual vocabulary (a tiktoken file: base64 token bytes and a
rank that is both the id and the merge priority), so every token, special token and timestamp
has Whisper's own id. The weights are random, so the model transcribes gibberish; the point is
a model that the engine loads and runs with the exact shapes and ids of the real ones.

Sizes: "tiny" (a few MB, made in seconds, for tests) and "small" (Whisper small's shapes, about
250 MB, for benchmarks). --vocab-size 51866 gives large-v3's layout (one more language token,
<|yue|>, moving every id after the language block up by one); --n-mels 128 its features.
"""

import argparse
import base64
import json
import math
import struct
import sys
import zlib
from pathlib import Path

import numpy as np

# Whisper's languages in its own order; their tokens follow <|startoftranscript|>.
LANGUAGES = (
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no "
    "th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw "
    "gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl "
    "mg as tt haw ln ha ba jw su"
).split()
LANGUAGE_V3 = "yue"

N_TEXT_TOKENS = 50257  # ranks 0..50256 of the tiktoken file; 50256 is the empty token
END_OF_TEXT_ID = 50257
N_TIMESTAMPS = 1501  # <|0.00|> ... <|30.00|>

# d_model, heads, encoder layers, decoder layers, audio positions, text positions
SIZES = {
    "tiny": dict(d_model=64, heads=4, encoder_layers=2, decoder_layers=2),
    "small": dict(d_model=768, heads=12, encoder_layers=12, decoder_layers=12),
}
N_AUDIO_CTX = 1500  # 30 s of features after the stride-2 convolution
N_TEXT_CTX = 448

# Cross-attention heads that follow the timing, as the converter records for Whisper small.
SMALL_ALIGNMENT_HEADS = [[5, 3], [5, 9], [8, 0], [8, 4], [8, 7], [8, 8], [9, 0], [9, 7],
                         [9, 9], [10, 5]]

# model.bin layout (CTranslate2's binary version 6, WhisperSpec revision 3).
BINARY_VERSION = 6
SPEC_NAME = "WhisperSpec"
SPEC_REVISION = 3
DTYPE_IDS = {np.dtype(np.float32): 0, np.dtype(np.int8): 1, np.dtype(np.int16): 2,
             np.dtype(np.int32): 3, np.dtype(np.float16): 4}
GELU = 3


# ---------------------------------------------------------------------------------------------
# Tokenizer


def byte_to_unicode():
    """GPT-2's printable stand-ins for the 256 byte values."""
    direct = (list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) +
              list(range(0xAE, 0x100)))
    table, extra = {}, 0
    for b in range(256):
        if b in direct:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def read_tiktoken(path):
    ranks = {}
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) != 2:
                sys.exit(f"{path}:{number}: expected '<base64 token> <rank>'")
            ranks[base64.b64decode(fields[0])] = int(fields[1])
    if sorted(ranks.values()) != list(range(N_TEXT_TOKENS)):
        sys.exit(f"{path}: expected the ranks 0..{N_TEXT_TOKENS - 1}, each once")
    return ranks


def bpe_parts(ranks, token, max_rank=None):
    """Merges the bytes of token by rank, stopping before max_rank."""
    parts = [token[i:i + 1] for i in range(len(token))]
    while len(parts) > 1:
        best, best_at = None, -1
        for i in range(len(parts) - 1):
            r = ranks.get(parts[i] + parts[i + 1])
            if r is not None and (best is None or r < best):
                best, best_at = r, i
        if best is None or (max_rank is not None and best >= max_rank):
            break
        parts[best_at:best_at + 2] = [parts[best_at] + parts[best_at + 1]]
    return parts


def derive_merges(ranks):
    """The merge list of a rank table: each multi-byte token, in rank order, is the merge of
    the two parts that BPE limited to the lower ranks leaves of it."""
    merges = []
    for token, rank in sorted(ranks.items(), key=lambda item: item[1]):
        if len(token) < 2:
            continue
        parts = bpe_parts(ranks, token, max_rank=rank)
        if len(parts) != 2:
            sys.exit(f"token {rank} ({token!r}) is not the merge of two lower-ranked tokens")
        merges.append(parts)
    return merges


def special_tokens(vocab_size):
    """Whisper's special tokens from id 50257, in its own order, and the language tokens."""
    if vocab_size == 51865:
        languages = LANGUAGES
    elif vocab_size == 51866:
        languages = LANGUAGES + [LANGUAGE_V3]
    else:
        sys.exit("--vocab-size must be 51865 (multilingual) or 51866 (large-v3's layout)")
    specials = ["<|endoftext|>", "<|startoftranscript|>"]
    specials += [f"<|{code}|>" for code in languages]
    specials += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                 "<|nospeech|>", "<|notimestamps|>"]
    specials += ["<|%.2f|>" % (i * 0.02) for i in range(N_TIMESTAMPS)]
    assert N_TEXT_TOKENS + len(specials) == vocab_size
    return specials, len(languages)


def non_speech_tokens(ranks):
    """The symbols that Whisper keeps out of transcripts (its own list, on this vocabulary)."""
    symbols = list('"#()*+/:;<=>@[\\]^_`{|}~「」『』')
    symbols += "<< >> <<< >>> -- --- -( -[ (' (\" (( )) ((( ))) [[ ]] {{ }} ♪♪ ♪♪♪".split()
    miscellaneous = set("♩♪♫♬♭♮♯")

    def encode(text):  # each of these texts is a single piece of the pre-tokeniser
        return [ranks[p] for p in bpe_parts(ranks, text.encode("utf-8"))]

    result = {encode(" -")[0], encode(" '")[0]}
    for symbol in symbols + sorted(miscellaneous):
        for tokens in (encode(symbol), encode(" " + symbol)):
            if len(tokens) == 1 or symbol in miscellaneous:
                result.add(tokens[0])
    return result


def write_tokenizer(out_dir, ranks, specials):
    to_unicode = byte_to_unicode()

    def text(token):
        return "".join(to_unicode[b] for b in token)

    vocab = {text(token): rank for token, rank in sorted(ranks.items(), key=lambda i: i[1])}
    merges = [text(a) + " " + text(b) for a, b in derive_merges(ranks)]
    added = [{"id": N_TEXT_TOKENS + i, "content": content, "single_word": False,
              "lstrip": False, "rstrip": False, "normalized": False,
              "special": not content[2:3].isdigit()}
             for i, content in enumerate(specials)]
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False,
                           "use_regex": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                    "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": "", "end_of_word_suffix": "", "fuse_unk": False,
                  "byte_fallback": False, "vocab": vocab, "merges": merges},
    }
    with open(out_dir / "tokenizer.json", "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=2)
        f.write("\n")
    return [text(token) for token, _ in sorted(ranks.items(), key=lambda i: i[1])]


# ---------------------------------------------------------------------------------------------
# Weights


class Weights:
    """The variables of model.bin. Each one draws from its own generator, seeded by the seed
    and its name, so that a variable does not depend on the others or on their order."""

    def __init__(self, seed):
        self.seed = seed
        self.variables = {}
        self.aliases = {}

    def rng(self, name):
        return np.random.default_rng([self.seed, zlib.crc32(name.encode("utf-8"))])

    def scalar(self, name, value, dtype):
        self.variables[name] = np.array(value, dtype=dtype)

    def normal(self, name, shape, std):
        values = self.rng(name).standard_normal(shape, dtype=np.float32)
        values *= np.float32(std)
        return values

    def quantized(self, name, values):
        """int8 with one scale per output row, as CTranslate2's converter stores them:
        the int8 value is the float times the scale."""
        rows = values.reshape(values.shape[0], -1)
        amax = np.abs(rows).max(axis=1)
        amax[amax == 0] = 127.0
        scale = (np.float32(127.0) / amax).astype(np.float32)
        rows *= scale[:, None]
        self.variables[name] = np.rint(rows).astype(np.int8).reshape(values.shape)
        self.variables[name + "_scale"] = scale

    def linear(self, scope, n_out, n_in, zero_bias_rows=None):
        self.quantized(scope + "/weight", self.normal(scope + "/weight", (n_out, n_in),
                                                      1.0 / math.sqrt(n_in)))
        bias = self.normal(scope + "/bias", (n_out,), 0.02)
        if zero_bias_rows is not None:  # Whisper's key projections have no bias
            bias[zero_bias_rows] = 0.0
        self.variables[scope + "/bias"] = bias

    def conv(self, scope, n_out, n_in, kernel):
        self.quantized(scope + "/weight", self.normal(scope + "/weight", (n_out, n_in, kernel),
                                                      1.0 / math.sqrt(n_in * kernel)))
        self.variables[scope + "/bias"] = self.normal(scope + "/bias", (n_out,), 0.02)

    def layer_norm(self, scope, d):
        self.variables[scope + "/gamma"] = np.ones(d, dtype=np.float32)
        self.variables[scope + "/beta"] = np.zeros(d, dtype=np.float32)

    def attention(self, scope, d, cross):
        self.layer_norm(scope + "/layer_norm", d)
        if cross:
            self.linear(scope + "/linear_0", d, d)  # queries
            self.linear(scope + "/linear_1", 2 * d, d, zero_bias_rows=slice(0, d))  # keys, values
            self.linear(scope + "/linear_2", d, d)  # output
        else:
            self.linear(scope + "/linear_0", 3 * d, d, zero_bias_rows=slice(d, 2 * d))
            self.linear(scope + "/linear_1", d, d)

    def ffn(self, scope, d):
        self.layer_norm(scope + "/layer_norm", d)
        self.linear(scope + "/linear_0", 4 * d, d)
        self.linear(scope + "/linear_1", d, 4 * d)
        # GELU of a unit normal has the mean 1/(2 sqrt(pi)): the bias takes that common part
        # out, which would otherwise steer every step towards the same few tokens.
        q = self.variables[scope + "/linear_1/weight"].astype(np.float32)
        scale = self.variables[scope + "/linear_1/weight_scale"]
        mean = np.float32(0.5 / math.sqrt(math.pi))
        self.variables[scope + "/linear_1/bias"] -= q.sum(axis=1) / scale * mean


def sinusoids(length, channels):
    """Whisper's fixed position encodings of the audio encoder."""
    increment = math.log(10000) / (channels // 2 - 1)
    inv_timescales = np.exp(-increment * np.arange(channels // 2))
    scaled = np.arange(length)[:, None] * inv_timescales[None, :]
    return np.concatenate([np.sin(scaled), np.cos(scaled)], axis=1).astype(np.float32)


def build_weights(seed, n_mels, vocab_size, d_model, heads, encoder_layers, decoder_layers,
                  stop_position=None):
    w = Weights(seed)
    d = d_model

    w.scalar("encoder/num_heads", heads, np.int16)
    w.conv("encoder/conv1", d, n_mels, 3)
    w.conv("encoder/conv2", d, d, 3)
    w.variables["encoder/position_encodings/encodings"] = sinusoids(N_AUDIO_CTX, d)
    for i in range(encoder_layers):
        w.attention(f"encoder/layer_{i}/self_attention", d, cross=False)
        w.ffn(f"encoder/layer_{i}/ffn", d)
    w.layer_norm("encoder/layer_norm", d)

    w.scalar("decoder/num_heads", heads, np.int16)
    w.scalar("decoder/pre_norm", 1, np.int8)
    w.scalar("decoder/activation", GELU, np.int8)
    w.scalar("decoder/alignment_layer", -1, np.int16)
    w.scalar("decoder/alignment_heads", 1, np.int16)
    w.scalar("decoder/scale_embeddings", 0, np.int8)
    w.scalar("decoder/alibi", 0, np.int8)
    w.scalar("decoder/alibi_use_positive_positions", 0, np.int8)
    w.scalar("decoder/scale_alibi", 0, np.int8)
    w.scalar("decoder/start_from_zero_embedding", 0, np.int8)
    # The output projection is the transposed embedding matrix, as in Whisper. Its spread sets
    # the spread of the logits (about 1.5): enough for the input to choose the token, not so
    # much that each token's own embedding, left in the residual, makes it repeat itself.
    w.quantized("decoder/embeddings/weight",
                w.normal("decoder/embeddings/weight", (vocab_size, d), 1.5 / math.sqrt(d)))
    w.aliases["decoder/projection/weight"] = "decoder/embeddings/weight"
    # Positions as strong as tokens, so that a step's output is not a function of its input
    # token alone (which loops at once).
    w.variables["decoder/position_encodings/encodings"] = w.normal(
        "decoder/position_encodings/encodings", (N_TEXT_CTX, d), 3.0 / math.sqrt(d))
    if stop_position is not None:
        # From this position on, the residual stream carries a strong component along the
        # embedding of <|endoftext|>, which the tied output projection turns into the highest
        # logit: every window then ends after a few tokens, as a trained model's would.
        eot = (w.variables["decoder/embeddings/weight"][END_OF_TEXT_ID].astype(np.float32) /
               w.variables["decoder/embeddings/weight_scale"][END_OF_TEXT_ID])
        w.variables["decoder/position_encodings/encodings"][stop_position:] += (
            20.0 * eot / np.linalg.norm(eot))
    for i in range(decoder_layers):
        w.attention(f"decoder/layer_{i}/self_attention", d, cross=False)
        w.attention(f"decoder/layer_{i}/attention", d, cross=True)
        w.ffn(f"decoder/layer_{i}/ffn", d)
    w.layer_norm("decoder/layer_norm", d)
    return w


def write_model_bin(path, weights):
    def string(s):
        data = s.encode("utf-8")
        return struct.pack("<H", len(data) + 1) + data + b"\0"

    with open(path, "wb") as f:
        f.write(struct.pack("<I", BINARY_VERSION))
        f.write(string(SPEC_NAME))
        f.write(struct.pack("<I", SPEC_REVISION))
        f.write(struct.pack("<I", len(weights.variables)))
        for name in sorted(weights.variables):
            value = weights.variables[name]  # scalars stay of rank 0
            f.write(string(name))
            f.write(struct.pack("<B", value.ndim))
            for dim in value.shape:
                f.write(struct.pack("<I", dim))
            f.write(struct.pack("<B", DTYPE_IDS[value.dtype]))
            f.write(struct.pack("<I", value.nbytes))
            f.write(value.astype(value.dtype.newbyteorder("<"), copy=False).tobytes(order="C"))
        f.write(struct.pack("<I", len(weights.aliases)))
        for alias in sorted(weights.aliases):
            f.write(string(alias))
            f.write(string(weights.aliases[alias]))


# ---------------------------------------------------------------------------------------------


def default_vocabulary():
    """The shared third-party folder beside the repository (or beside its worktree folder)."""
    here = Path(__file__).resolve()
    for folder in here.parents:
        candidate = folder / "shared" / "third_party" / "whisper-multilingual.tiktoken"
        if candidate.is_file():
            return candidate
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", choices=sorted(SIZES), default="tiny")
    parser.add_argument("--output", required=True, type=Path, help="the model folder to write")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--stop-position", type=int, default=None,
                        help="text position from which <|endoftext|> wins, so that each window "
                             "ends after a few tokens (default: 40 for tiny, never for small; "
                             "0: never)")
    parser.add_argument("--n-mels", type=int, default=80)
    parser.add_argument("--vocab-size", type=int, default=51865, choices=(51865, 51866))
    parser.add_argument("--no-suppress-ids", action="store_true",
                        help="leave suppress_ids out of config.json")
    parser.add_argument("--vocabulary", type=Path, default=None,
                        help="Whisper's multilingual.tiktoken (default: found in "
                             "shared/third_party beside the repository)")
    args = parser.parse_args(argv)

    vocabulary = args.vocabulary or default_vocabulary()
    if vocabulary is None or not vocabulary.is_file():
        sys.exit("cannot find whisper-multilingual.tiktoken: give it with --vocabulary")
    if args.n_mels < 1:
        sys.exit("--n-mels must be positive")
    shape = SIZES[args.size]

    ranks = read_tiktoken(vocabulary)
    specials, n_languages = special_tokens(args.vocab_size)
    ids = {token: N_TEXT_TOKENS + i for i, token in enumerate(specials)}

    out = args.output
    out.mkdir(parents=True, exist_ok=True)
    text_tokens = write_tokenizer(out, ranks, specials)

    # One token a line; the empty token at 50256 is an empty line, which is how the engine
    # tells a multilingual vocabulary.
    with open(out / "vocabulary.txt", "w", encoding="utf-8", newline="\n") as f:
        for token in text_tokens + specials:
            f.write(token + "\n")

    layers, heads = shape["decoder_layers"], shape["heads"]
    if args.size == "small":
        alignment_heads = SMALL_ALIGNMENT_HEADS
    else:  # the converter's default: every head of the last half of the layers
        alignment_heads = [[l, h] for l in range(layers // 2, layers) for h in range(heads)]
    config = {
        "alignment_heads": alignment_heads,
        "lang_ids": [ids["<|startoftranscript|>"] + 1 + i for i in range(n_languages)],
        "suppress_ids": sorted(non_speech_tokens(ranks) | {
            ids[t] for t in ("<|startoftranscript|>", "<|translate|>", "<|transcribe|>",
                             "<|startoflm|>", "<|startofprev|>", "<|nospeech|>")}),
        "suppress_ids_begin": [ranks[b" "], ids["<|endoftext|>"]],
    }
    if args.no_suppress_ids:
        del config["suppress_ids"]
    with open(out / "config.json", "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2, sort_keys=True)
        f.write("\n")

    stop = args.stop_position
    if stop is None:
        stop = 40 if args.size == "tiny" else 0
    weights = build_weights(args.seed, args.n_mels, args.vocab_size, **shape,
                            stop_position=stop or None)
    write_model_bin(out / "model.bin", weights)


if __name__ == "__main__":
    main()
