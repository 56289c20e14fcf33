#!/usr/bin/env bash
# What the Windows package ships, checked without running it:
#   - no file in the zip holds a path of the machine that built it (the checkout, the build
#     folder, the dependency cache, the home folder), so that the bytes depend on the sources
#     alone;
#   - no program registers a thread-exit destructor (__cxa_thread_atexit, linked only when some
#     thread-local object has a destructor): with mingw-w64's emulated TLS such a destructor runs
#     after the thread's TLS storage has been freed, and crashes at random when a thread ends.
#
#   tests/windows/check_shipped_files.sh ZIP UNSTRIPPED_BIN_DIR [CACHE_DIR]
set -uo pipefail
[ $# -ge 2 ] && [ $# -le 3 ] || {
    echo "usage: $0 ZIP UNSTRIPPED_BIN_DIR [CACHE_DIR]" >&2
    exit 2
}
zip=$(realpath "$1")
bin=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${3:-${VOXMERE_CACHE_DIR:-${XDG_CACHE_HOME:+$XDG_CACHE_HOME/voxmere}}}
cache=${cache:-$HOME/.cache/voxmere}

work=$(mktemp -d /tmp/voxmere-check-shipped.XXXXXX)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work/zip" || { echo "FAIL: cannot unpack $zip"; exit 1; }

status=0
# The folders of this build, as they are and as their real paths; the home folder covers a
# cache and a checkout beneath it, however named.
paths=("$root" "$(realpath "$root")" "$cache" "$HOME")
[ -d "$cache" ] && paths+=("$(realpath "$cache")")
mapfile -t paths < <(printf '%s\n' "${paths[@]}" | sort -u)
found=0
while IFS= read -r -d '' f; do
    for p in "${paths[@]}"; do
        [ -n "$p" ] && [ "$p" != / ] || continue
        # The folder as a path of its own, not the tail of another name (ICU's "icudt72l/root.res"
        # is no home folder).
        pattern="(?<![\\w.-])\\Q$p\\E(?=/)"
        if grep -qaP -- "$pattern" "$f"; then
            echo "FAIL: ${f#"$work/zip/"} holds the build path $p:"
            strings -a "$f" | grep -P -- "$pattern" | sort -u | head -n 5 | sed 's/^/    /'
            found=1
        fi
    done
done < <(find "$work/zip" -type f -print0)
if ((found)); then
    status=1
else
    echo "ok: no file in $(basename "$zip") holds a build path (${paths[*]})"
fi

for exe in "$bin"/*.exe; do
    symbols=$(x86_64-w64-mingw32-nm "$exe" 2>/dev/null)
    if grep -q ' __cxa_thread_atexit$' <<<"$symbols"; then
        echo "FAIL: $(basename "$exe") has a thread-local object with a destructor" \
            "(__cxa_thread_atexit is linked)"
        status=1
    fi
done
((status)) || echo "ok: no program in $bin registers a thread-exit destructor"
exit $status
