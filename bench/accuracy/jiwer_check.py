"""Checks our error rates against jiwer on the same pairs: reads a JSON list of
[reference, hypothesis] pairs on standard input and prints one JSON object with both figures.
Runs in the reference virtual environment, beside error_rates.py.

jiwer gets the raw texts with its own transforms (lower case, punctuation removed, white space
collapsed), so that the normalisation is checked too, and also our normalised texts, which
checks the edit counting alone.
"""
import json
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import jiwer

import error_rates

WORDS = jiwer.Compose([jiwer.ToLowerCase(), jiwer.RemovePunctuation(), jiwer.RemoveMultipleSpaces(),
                       jiwer.Strip(), jiwer.ReduceToListOfListOfWords()])
CHARS = jiwer.Compose([jiwer.ToLowerCase(), jiwer.RemovePunctuation(), jiwer.RemoveMultipleSpaces(),
                       jiwer.Strip(), jiwer.ReduceToListOfListOfChars()])


def main():
    pairs = json.load(sys.stdin)
    # jiwer refuses an empty reference; so does a WER.
    pairs = [p for p in pairs if error_rates.normalise(p[0])]
    refs = [p[0] for p in pairs]
    hyps = [p[1] for p in pairs]
    ours = error_rates.error_rates(pairs)
    n_refs = [error_rates.normalise(r) for r in refs]
    n_hyps = [error_rates.normalise(h) for h in hyps]
    print(json.dumps({
        "pairs": len(pairs),
        "ours": {"wer": ours[0], "cer": ours[1]},
        "jiwer_raw": {"wer": jiwer.wer(refs, hyps, reference_transform=WORDS,
                                       hypothesis_transform=WORDS),
                      "cer": jiwer.cer(refs, hyps, reference_transform=CHARS,
                                       hypothesis_transform=CHARS)},
        "jiwer_normalised": {"wer": jiwer.wer(n_refs, n_hyps), "cer": jiwer.cer(n_refs, n_hyps)},
    }))


if __name__ == "__main__":
    main()
