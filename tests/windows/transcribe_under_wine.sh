#!/usr/bin/env bash
# The Windows voxmere-transcribe.exe, run under Wine with four threads on a tiny random-weight
# model, ends by itself (it used to hang at exit: the engine's worker threads joined Ruy's threads
# from a thread-exit destructor) and prints exactly what the Linux build prints for the same
# model, WAV and threads.
#
#   tests/windows/transcribe_under_wine.sh WINDOWS_EXE LINUX_EXE
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 WINDOWS_EXE LINUX_EXE" >&2; exit 2; }
win_exe=$1
linux_exe=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3

vocabulary=""
for d in "$root/../shared/third_party" "$root/../../shared/third_party"; do
    [ -f "$d/whisper-multilingual.tiktoken" ] && vocabulary=$d/whisper-multilingual.tiktoken
done
if [ -z "$vocabulary" ]; then
    echo "FAIL: no whisper-multilingual.tiktoken in ../shared/third_party for the model"
    exit 1
fi

work=$(mktemp -d /tmp/voxmere-wine-transcribe.XXXXXX)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
cleanup() {
    /usr/lib/wine/wineserver -k >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

"$python" "$root/tests/support/make_whisper_model.py" --size tiny --seed 7 \
    --vocabulary "$vocabulary" --output "$work/base/models/small" >/dev/null || {
    echo "FAIL: generating the model"
    exit 1
}
espeak-ng -v hu -w "$work/speech.wav" "Jó napot kívánok, ez egy rövid próba." &&
    sox "$work/speech.wav" -r 16000 -c 1 "$work/dictation.wav" || {
    echo "FAIL: making the WAV"
    exit 1
}

ASAN_OPTIONS=detect_leaks=0 "$linux_exe" "$work/dictation.wav" --base-dir "$work/base" \
    --threads 4 >"$work/linux.txt" 2>&1 || {
    echo "FAIL: the Linux build failed:"
    cat "$work/linux.txt"
    exit 1
}

/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
started=$SECONDS
timeout --kill-after=10 300 /usr/lib/wine/wine64 "$win_exe" "Z:$work/dictation.wav" \
    --base-dir "Z:$work/base" --threads 4 >"$work/windows.txt" 2>&1
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "FAIL: voxmere-transcribe.exe did not end within 300 s"
    exit 1
elif [ $rc -ne 0 ]; then
    echo "FAIL: voxmere-transcribe.exe exited with $rc:"
    cat "$work/windows.txt"
    exit 1
fi
tr -d '\r' <"$work/windows.txt" >"$work/windows-lf.txt"
if ! diff -u "$work/linux.txt" "$work/windows-lf.txt"; then
    echo "FAIL: the Windows build printed something else than the Linux build (above)"
    exit 1
fi
echo "PASS: four threads, ended after $((SECONDS - started)) s, output as on Linux:"
cat "$work/linux.txt"
