#!/usr/bin/env bash
# The Windows programs under Wine, again and again, with a tiny random-weight model and one of
# Whisper small's shapes: a fault at the end of a thread (one that touched the speech engine:
# the program's start-up thread, OpenMP's workers, the engine's own) shows only now and then.
#
#   voxmere-transcribe.exe transcribes one WAV --runs times at each of --threads, several runs at
#   once (--jobs); every run must end with status 0 and print exactly what the Linux build
#   prints for the same model, WAV and threads.
#   voxmere.exe is started, dictates once and quits through its tray menu --starts times in one
#   Wine prefix (tests/e2e/run_wine_e2e.py); every start must type the Linux build's result for
#   its recording and end with status 0.
#
#   tests/windows/soak_under_wine.sh [--runs N] [--starts M] [--threads "1 2 4 8"] [--jobs J]
#                                    [--models "tiny small"] WINDOWS_BIN_DIR LINUX_TRANSCRIBE
#                                    [WINDOW_EXE]
# Without WINDOW_EXE (the test window, tests/voxmere_e2e_window.exe) no start of voxmere.exe.
# Prints one line per model and thread count, and exits non-zero on any failed run.
set -uo pipefail
usage() {
    echo "usage: $0 [--runs N] [--starts M] [--threads LIST] [--jobs J] [--models LIST]" \
        "WINDOWS_BIN_DIR LINUX_TRANSCRIBE [WINDOW_EXE]" >&2
    exit 2
}
runs=100
starts=30
threads="1 2 4 8"
jobs=4
models="tiny small"
while (($#)); do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --starts) starts=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --models) models=$2; shift 2 ;;
    --*) usage ;;
    *) break ;;
    esac
done
(($# == 2 || $# == 3)) || usage
# The tool refuses more engine threads than the machine has processors (they would only fight
# for them), so a small machine soaks the counts it can run.
cores=$(nproc)
usable=""
for t in $threads; do
    if ((t <= cores)); then usable+="${usable:+ }$t"; else echo "not run: $t threads (this machine has $cores processors)"; fi
done
threads=${usable:-1}
bin=$(cd "$1" && pwd)
linux_exe=$(realpath "$2")
window=${3:+$(realpath "$3")}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3

vocabulary=""
for d in "$root/../shared/third_party" "$root/../../shared/third_party"; do
    [ -f "$d/whisper-multilingual.tiktoken" ] && vocabulary=$d/whisper-multilingual.tiktoken
done
if [ -z "$vocabulary" ]; then
    echo "FAIL: no whisper-multilingual.tiktoken in ../shared/third_party for the models"
    exit 1
fi

work=$(mktemp -d /tmp/voxmere-wine-soak.XXXXXX)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
cleanup() {
    /usr/lib/wine/wineserver -k >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

espeak-ng -v hu -w "$work/speech.wav" "Jó napot kívánok, ez egy rövid próba." &&
    sox "$work/speech.wav" -r 16000 -c 1 "$work/dictation.wav" || {
    echo "FAIL: making the WAV"
    exit 1
}
for m in $models; do
    # A model of small's shapes stops after a few tokens, as the tiny one does by default.
    stop=()
    [ "$m" = small ] && stop=(--stop-position 20)
    "$python" "$root/tests/support/make_whisper_model.py" --size "$m" --seed 7 "${stop[@]}" \
        --vocabulary "$vocabulary" --output "$work/base-$m/models/small" >/dev/null || {
        echo "FAIL: generating the $m model"
        exit 1
    }
done

/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
/usr/lib/wine/wineserver -p 60  # one wineserver for every run

# soak_run MODEL THREADS N: one run; writes "ok" or why it failed into results/.
soak_run() {
    local m=$1 t=$2 n=$3 out=$work/out/$1-$2-$3.txt rc
    timeout --kill-after=10 300 /usr/lib/wine/wine64 "$bin/voxmere-transcribe.exe" \
        "Z:$work/dictation.wav" --base-dir "Z:$work/base-$m" --threads "$t" >"$out" 2>&1
    rc=$?
    if ((rc == 124 || rc == 137)); then
        echo "did not end within 300 s" >"$work/results/$m-$t-$n"
    elif ((rc != 0)); then
        printf 'exit status %d (0x%x)\n' "$rc" "$rc" >"$work/results/$m-$t-$n"
    elif ! tr -d '\r' <"$out" | cmp -s - "$work/linux-$m-$t.txt"; then
        echo "printed something else than the Linux build" >"$work/results/$m-$t-$n"
    else
        echo ok >"$work/results/$m-$t-$n"
        rm -f "$out"
    fi
}
export -f soak_run
export work bin

mkdir -p "$work/out" "$work/results"
failed=0
((runs > 0)) || models_run=""
for m in ${models_run-$models}; do
    for t in $threads; do
        ASAN_OPTIONS=detect_leaks=0 "$linux_exe" "$work/dictation.wav" --base-dir "$work/base-$m" \
            --threads "$t" >"$work/linux-$m-$t.txt" 2>&1 || {
            echo "FAIL: the Linux build failed ($m model, $t threads):"
            cat "$work/linux-$m-$t.txt"
            exit 1
        }
        started=$SECONDS
        seq 1 "$runs" | xargs -P "$jobs" -I{} bash -c "soak_run $m $t {}"
        ok=$(cat "$work/results/$m-$t-"* | grep -c '^ok$')
        printf 'voxmere-transcribe.exe, %s model, %s threads: %d of %d runs ended and printed the Linux result (%d s)\n' \
            "$m" "$t" "$ok" "$runs" $((SECONDS - started))
        if ((ok != runs)); then
            failed=1
            for f in "$work/results/$m-$t-"*; do
                grep -q '^ok$' "$f" && continue
                n=${f##*-}
                echo "  run $n: $(cat "$f")"
                sed 's/^/    /' "$work/out/$m-$t-$n.txt" | head -n 20
            done
        fi
    done
    echo "  the Linux result ($m model):"
    sed 's/^/    /' "$work/linux-$m-${threads%% *}.txt"
done
/usr/lib/wine/wineserver -k >/dev/null 2>&1

if [ -n "$window" ] && ((starts > 0)); then
    for m in $models; do
        started=$SECONDS
        if "$python" "$root/tests/e2e/run_wine_e2e.py" --bin "$bin" --window "$window" \
            --model-generator "$root/tests/support/make_whisper_model.py" \
            --vocabulary "$vocabulary" --artifacts "$work/e2e-$m" --starts "$starts" \
            --model-size "$m" --linux-transcribe "$linux_exe" >"$work/e2e-$m.log" 2>&1; then
            ok=$starts
        else
            ok=$(grep -c '^start [0-9]* of [0-9]*: ended with status 0' "$work/e2e-$m.log")
            failed=1
        fi
        printf 'voxmere.exe, %s model: %d of %d starts dictated the Linux result and quit with status 0 (%d s)\n' \
            "$m" "$ok" "$starts" $((SECONDS - started))
        if ((ok != starts)); then
            sed 's/^/    /' "$work/e2e-$m.log" | tail -n 40
        fi
    done
fi

if ((failed)); then
    echo "FAIL: some runs failed (above)"
    exit 1
fi
echo "PASS: every run ended and printed the Linux build's result"
