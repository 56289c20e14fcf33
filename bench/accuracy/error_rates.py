"""Word and character error rates, as the accuracy benchmark counts them.

Both texts are normalised first: Unicode NFC, lower case, punctuation removed (every character
of a Unicode punctuation category, and symbols such as % and +; a removed character joins its
neighbours, as jiwer's RemovePunctuation does, so "14-én" becomes "14én"), runs of white space
made one space. Diacritics are kept: "ő" against "ö" or "õ" is an error, since it is one in
Hungarian.

WER = word edits (substitutions, deletions, insertions) / reference words, summed over all
pairs before dividing; CER the same over characters, the spaces between words included, as
jiwer counts them.
"""
import unicodedata


def normalise(text):
    text = unicodedata.normalize("NFC", text).lower()
    kept = "".join(c for c in text if unicodedata.category(c)[0] not in "PS")
    return " ".join(kept.split())


def edit_distance(ref, hyp):
    """Levenshtein distance between two sequences (substitution, deletion, insertion cost 1)."""
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


class Counts:
    def __init__(self):
        self.word_edits = self.words = self.char_edits = self.chars = 0

    def add(self, reference, hypothesis):
        ref, hyp = normalise(reference), normalise(hypothesis)
        self.word_edits += edit_distance(ref.split(), hyp.split())
        self.words += len(ref.split())
        self.char_edits += edit_distance(ref, hyp)
        self.chars += len(ref)
        return self

    @property
    def wer(self):
        return self.word_edits / self.words if self.words else 0.0

    @property
    def cer(self):
        return self.char_edits / self.chars if self.chars else 0.0


def error_rates(pairs):
    """(WER, CER) over (reference, hypothesis) pairs."""
    counts = Counts()
    for ref, hyp in pairs:
        counts.add(ref, hyp)
    return counts.wer, counts.cer
