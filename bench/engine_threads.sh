#!/usr/bin/env bash
# The engine's threading under competing load, in one run: every engine build (GNU OpenMP or the
# engine's own thread pool, each with Ruy's upstream 2 ms spin-wait or our 0) and OpenMP waiting
# policy, with 1, 2 and 4 threads, on pinned cores with 0, 2 and 4 busy loops pinned to the same
# cores. Prints a table per core set (bench/recognition/threads_bench.cpp).
#
#   bench/engine_threads.sh [--cores "11-12;11-14"] [--busy 0,2,4] [--runs N] [--timeout S]
#                           [--gomp-env LIST] [--random]
#
#   --gomp-env the OpenMP settings also tried (default OMP_WAIT_POLICY=PASSIVE,GOMP_SPINCOUNT=10000)
#   --random   the small-shaped random model instead of openai/whisper-small
#
# The real model is openai/whisper-small converted to int8 with ct2-transformers-converter from
# PyPI, in a virtual environment under $VOXMERE_CACHE_DIR (default ~/.cache/voxmere), both made
# once. The dictation is a 5 s Hungarian sentence from espeak-ng. The four engine builds are
# Release folders build/threads-*; each engine is built once into the cache.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# shellcheck source=../scripts/lib/common.sh
source scripts/lib/common.sh

cores="11-12;11-14"
busy=0,2,4
runs=1
timeout=60
random=0
gomp_env=OMP_WAIT_POLICY=PASSIVE,GOMP_SPINCOUNT=10000
while (($#)); do
    case $1 in
    --cores) cores=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --gomp-env) gomp_env=$2; shift 2 ;;
    --random) random=1; shift ;;
    *) sed -n '7,8p' "$0" >&2; exit 2 ;;
    esac
done

voxmere_use_shared_ctranslate2 "$root"
cache=${VOXMERE_CACHE_DIR:-$HOME/.cache/voxmere}
# Builds are kept off the cores being measured.
build_cpus=${VOXMERE_BUILD_CPUS:-0-9}

exes=()
for v in "gomp COMP OFF" "gomp-spin COMP ON" "pool NONE OFF" "pool-spin NONE ON"; do
    read -r name openmp spin <<<"$v"
    dir=build/threads-$name
    # Configured every time: a changed engine patch or option selects (or builds) its engine.
    echo "building $dir (engine: OpenMP runtime $openmp, Ruy spin-wait $spin)" >&2
    taskset -c "$build_cpus" cmake --preset linux-release -B "$dir" -DVOXMERE_BUILD_TESTS=OFF \
        -DVOXMERE_CTRANSLATE2_OPENMP="$openmp" -DVOXMERE_CTRANSLATE2_RUY_SPIN="$spin" >/dev/null
    taskset -c "$build_cpus" cmake --build "$dir" --target recognition_threads_bench -j8 >/dev/null
    exes+=("$dir/bench/recognition_threads_bench")
done

model_args=()
if ((random == 0)); then
    requirements="ctranslate2==4.8.1 transformers==5.27.1 torch==2.16.0 safetensors==0.8.0"
    key=$(echo "$requirements" | sha256sum | cut -c1-12)
    venv=$cache/venv-ct2-converter-$key
    if [ ! -x "$venv/bin/ct2-transformers-converter" ]; then
        rm -rf "$venv"
        python3 -m venv "$venv"
        # shellcheck disable=SC2086
        taskset -c "$build_cpus" "$venv/bin/pip" install -q $requirements
    fi
    model=$cache/bench/whisper-small-ct2-int8
    if [ ! -f "$model/model.bin" ]; then
        rm -rf "$model.partial"
        taskset -c "$build_cpus" "$venv/bin/ct2-transformers-converter" --model openai/whisper-small \
            --output_dir "$model.partial" --quantization int8 --copy_files tokenizer.json
        # Our model folders carry the vocabulary as text, one token a line.
        "$venv/bin/python" -c 'import json, sys
v = json.load(open(sys.argv[1] + "/vocabulary.json"))
assert all("\n" not in t for t in v)
open(sys.argv[1] + "/vocabulary.txt", "w").write("\n".join(v) + "\n")' "$model.partial"
        mv "$model.partial" "$model"
    fi
    model_args=(--model "$model")
fi

work=$(mktemp -d /tmp/voxmere-threads.XXXXXX)
trap 'rm -rf "$work"' EXIT
espeak-ng -v hu -w "$work/speech.wav" \
    "Jó napot kívánok, ez egy rövid próba mondat a méréshez, kérem írja le pontosan."
sox "$work/speech.wav" -r 16000 -c 1 "$work/dictation.wav"

others=()
for e in "${exes[@]:1}"; do others+=(--other "$e"); done
echo "taskset core sets: $cores; busy loops: $busy; WAV $(soxi -D "$work/dictation.wav") s"
"${exes[0]}" "${model_args[@]}" --wav "$work/dictation.wav" --cores "$cores" --busy "$busy" \
    --runs "$runs" --timeout "$timeout" --gomp-env "$gomp_env" "${others[@]}"
