#!/usr/bin/env bash
# The Windows engine under Wine against the Linux engine, in one run on this machine: both
# voxmere-transcribe builds transcribe the same WAV with the same random-weight model and the
# same threads, alternately, and the best wall time of each gives the ratio (Windows / Linux).
#
#   bench/windows_engine_vs_linux.sh [--size small|tiny] [--threads "1 4"] [--runs N]
#
# Builds what is missing (presets linux-release and win64-mingw-full). The model is generated
# once into the cache ($VOXMERE_CACHE_DIR, default ~/.cache/voxmere).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# shellcheck source=../scripts/lib/common.sh
source scripts/lib/common.sh

size=small
threads="1 4"
runs=3
while (($#)); do
    case $1 in
    --size) size=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--size small|tiny] [--threads \"1 4\"] [--runs N]" >&2; exit 2 ;;
    esac
done

voxmere_use_shared_ctranslate2 "$root"
linux_exe=build/linux-release/bin/voxmere-transcribe
win_exe=build/win64-mingw-full/bin/voxmere-transcribe.exe
if [ ! -x "$linux_exe" ]; then
    cmake --preset linux-release -DVOXMERE_BUILD_TESTS=OFF >/dev/null
    cmake --build --preset linux-release --target voxmere-transcribe
fi
if [ ! -f "$win_exe" ]; then
    cmake --preset win64-mingw-full >/dev/null
    cmake --build --preset win64-mingw-full --target voxmere-transcribe
fi

vocabulary=""
for d in "$root/../shared/third_party" "$root/../../shared/third_party"; do
    [ -f "$d/whisper-multilingual.tiktoken" ] && vocabulary=$d/whisper-multilingual.tiktoken
done
[ -n "$vocabulary" ] || { echo "no whisper-multilingual.tiktoken in ../shared/third_party" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || python=python3
cache=${VOXMERE_CACHE_DIR:-$HOME/.cache/voxmere}
base=$cache/bench-base-$size
if [ ! -f "$base/models/small/model.bin" ]; then
    echo "generating the $size model into $base/models/small"
    rm -rf "$base"
    "$python" tests/support/make_whisper_model.py --size "$size" --seed 0 \
        --vocabulary "$vocabulary" --output "$base/models/small.partial"
    mv "$base/models/small.partial" "$base/models/small"
fi

work=$(mktemp -d /tmp/voxmere-bench-wine.XXXXXX)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT
espeak-ng -v hu -w "$work/speech.wav" "Jó napot kívánok, ez egy rövid próba mondat a méréshez."
sox "$work/speech.wav" -r 16000 -c 1 "$work/dictation.wav"
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true  # it reports the rundll32 it lacks
/usr/lib/wine/wineserver -p 600 || true  # one server for all runs, as in a desktop session

seconds() {  # command...: runs it, prints its wall time in seconds
    local t0 t1
    t0=$EPOCHREALTIME
    "$@" >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; return 1; }
    t1=$EPOCHREALTIME
    echo "$t0 $t1" | awk '{ printf "%.2f", $2 - $1 }'
}

echo "model: $size, WAV: $(soxi -D "$work/dictation.wav") s, runs: $runs (best of each)"
printf '%-8s %10s %10s %8s\n' threads linux-s wine-s ratio
for t in $threads; do
    best_linux="" best_wine=""
    for ((i = 0; i < runs; i++)); do
        l=$(seconds "$linux_exe" "$work/dictation.wav" --base-dir "$base" --threads "$t")
        w=$(seconds /usr/lib/wine/wine64 "$win_exe" "Z:$work/dictation.wav" --base-dir "Z:$base" \
            --threads "$t")
        best_linux=$(echo "$l ${best_linux:-$l}" | awk '{ print ($1 < $2) ? $1 : $2 }')
        best_wine=$(echo "$w ${best_wine:-$w}" | awk '{ print ($1 < $2) ? $1 : $2 }')
    done
    printf '%-8s %10s %10s %8s\n' "$t" "$best_linux" "$best_wine" \
        "$(echo "$best_wine $best_linux" | awk '{ printf "%.2f", $1 / $2 }')"
done
