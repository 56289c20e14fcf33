#!/usr/bin/env python3
"""The reference for the real-vocabulary tokenizer test: Whisper's own BPE, merging the bytes of
each piece by the ranks of multilingual.tiktoken (not by a merge list), as the generator of the
test models reads them.

usage: whisper_bpe_reference.py MULTILINGUAL.tiktoken PIECES.json OUT_IDS.json
Each piece must be one word of the pre-tokeniser; the output holds the ids of each piece.
"""

import json
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import make_whisper_model  # noqa: E402

ranks = make_whisper_model.read_tiktoken(sys.argv[1])
with open(sys.argv[2], encoding="utf-8") as f:
    pieces = json.load(f)
ids = [[ranks[p] for p in make_whisper_model.bpe_parts(ranks, piece.encode("utf-8"))]
       for piece in pieces]
with open(sys.argv[3], "w", encoding="utf-8") as f:
    json.dump(ids, f)
