#!/usr/bin/env bash
# The per-user installer under Wine, in a fresh prefix on a private X server: a silent install
# with start at login puts the zip's files into %LOCALAPPDATA%\Programs\Voxmere, the Start-menu
# shortcut and the Uninstall and Run entries under HKCU; the installed program starts and keeps
# its files in %LOCALAPPDATA%\Voxmere; an uninstall refuses while it runs; a silent uninstall
# then removes the program, the shortcut and both entries and keeps the user's files; a second
# install without start at login writes no Run entry, and an uninstall told to remove the user's
# files removes them too.
#
#   tests/windows/installer_under_wine.sh SETUP_EXE ZIP
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SETUP_EXE ZIP" >&2; exit 2; }
setup=$(realpath "$1")
zip=$(realpath "$2")

if [ -z "${VOXMERE_INSTALLER_TEST_IN_X:-}" ]; then
    # Once more, inside an X server of its own (the program shows a tray icon).
    VOXMERE_INSTALLER_TEST_IN_X=1 exec python3 "$(dirname "$0")/../support/xvfb.py" -- \
        "$0" "$setup" "$zip"
fi

work=$(mktemp -d /tmp/voxmere-wine-installer.XXXXXX)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
# No menu entries in this machine's desktop, no Mono or Gecko prompts.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
cleanup() {
    /usr/lib/wine/wineserver -k >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

wine() { timeout --kill-after=10 120 /usr/lib/wine/wine64 "$@"; }
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# A Windows folder variable of the prefix's user.
win_var() { wine cmd /c echo "%$1%" | tr -d '\r'; }
# The data of a registry value, or nothing when it is absent.
reg_value() {
    wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
wait_until() {  # seconds, command...: true once the command succeeds
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < until)) || return 1
        sleep 0.5
    done
}

uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Voxmere'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
win_local=$(win_var LOCALAPPDATA)
win_inst="$win_local\Programs\Voxmere"
local_app=$(wine winepath -u "$win_local" | tr -d '\r')
app_data=$(wine winepath -u "$(win_var APPDATA)" | tr -d '\r')
inst=$local_app/Programs/Voxmere
data=$local_app/Voxmere
shortcut="$app_data/Microsoft/Windows/Start Menu/Programs/Voxmere.lnk"
[ -d "$local_app" ] && [ -d "$app_data" ] || { echo "FAIL: no user folders in the prefix"; exit 1; }

echo "== silent install with start at login"
wine "$setup" /S /AUTOSTART || fail "the installer exited with $?"
mkdir -p "$work/zip"
(cd "$work/zip" && unzip -q "$zip")
expected=$(cd "$work/zip"/*/ && find . -type f | LC_ALL=C sort)
installed=$(cd "$inst" 2>/dev/null && find . -type f ! -name uninstall.exe | LC_ALL=C sort)
if [ "$installed" != "$expected" ]; then
    fail "the program folder differs from the zip:"
    diff <(echo "$expected") <(echo "$installed")
fi
if ! cmp -s "$work/zip"/*/voxmere.exe "$inst/voxmere.exe"; then fail "voxmere.exe differs"; fi
[ -f "$inst/uninstall.exe" ] || fail "no uninstall.exe"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
strings -el "$shortcut" 2>/dev/null | grep -qi 'Programs\\Voxmere\\voxmere.exe' ||
    fail "the shortcut does not point to the installed voxmere.exe"
uninstall_string=$(reg_value "$uninstall_key" UninstallString)
[[ ${uninstall_string,,} == "\"${win_inst,,}\\uninstall.exe\"" ]] ||
    fail "UninstallString is '$uninstall_string', expected \"$win_inst\\uninstall.exe\""
[ "$(reg_value "$uninstall_key" DisplayName)" = Voxmere ] || fail "no DisplayName"
[ -n "$(reg_value "$uninstall_key" DisplayVersion)" ] || fail "no DisplayVersion"
[ -n "$(reg_value "$uninstall_key" QuietUninstallString)" ] || fail "no QuietUninstallString"
run_entry=$(reg_value "$run_key" Voxmere)
[[ ${run_entry,,} == "\"${win_inst,,}\\voxmere.exe\"" ]] ||
    fail "the Run entry is '$run_entry', expected \"$win_inst\\voxmere.exe\""
[ ! -e "$data" ] || fail "the installer wrote into the user's folder"

echo "== the installed program starts"
# A model folder that does not exist: the back end fails at once, without a download.
mkdir -p "$data"
printf '{"model": "C:/nincs-ilyen-modell"}' >"$data/settings.json"
/usr/lib/wine/wine64 "$inst/voxmere.exe" >"$work/voxmere.out" 2>&1 &
log=$data/tray_debug.log
wait_until 90 grep -q 'HIBA backend init' "$log" 2>/dev/null ||
    fail "no back-end start in $log: $(cat "$log" 2>/dev/null)"
grep -q 'voxmere_tray start' "$log" 2>/dev/null || fail "the log has no start line"
[ -f "$data/command_words_hu.json" ] && [ -d "$data/models" ] ||
    fail "the user's folder was not seeded"
[ ! -e "$inst/tray_debug.log" ] && [ ! -e "$inst/models" ] ||
    fail "the program wrote into its program folder"

echo "== an uninstall while it runs refuses"
# _?= runs the uninstaller in place and waits for it.
wine "$inst/uninstall.exe" /S "_?=$win_inst"
rc=$?
[ $rc -eq 2 ] || fail "the uninstaller exited with $rc while the program ran (expected 2)"
[ -f "$inst/voxmere.exe" ] || fail "the uninstaller removed files while the program ran"
wine taskkill /f /im voxmere.exe >/dev/null 2>&1
wait_until 30 bash -c "! kill -0 $! 2>/dev/null" || fail "voxmere.exe did not end"

echo "== silent uninstall keeps the user's files"
wine "$inst/uninstall.exe" /S || fail "the uninstaller exited with $?"
# The uninstaller runs on from a copy of itself, which deletes the program folder last.
wait_until 60 test ! -e "$inst" || fail "the program folder is still there: $(ls -A "$inst")"
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
[ -z "$(reg_value "$uninstall_key" DisplayName)" ] || fail "the Uninstall entry is still there"
[ -z "$(reg_value "$run_key" Voxmere)" ] || fail "the Run entry is still there"
for f in settings.json tray_debug.log command_words_hu.json replacements.json models; do
    [ -e "$data/$f" ] || fail "the uninstaller removed the user's $f"
done

# The copy it ran on from may outlive the folder for a moment; the next uninstaller copies
# itself to the same place, which fails while that one still runs (seen on a loaded machine).
wait_until 60 bash -c "! pgrep -f 'Au_[.]exe' >/dev/null" || fail "the uninstaller's copy did not end"

echo "== install without start at login, uninstall with the user's files"
wine "$setup" /S || fail "the second install exited with $?"
[ -f "$inst/voxmere.exe" ] || fail "the second install put no voxmere.exe"
[ -z "$(reg_value "$run_key" Voxmere)" ] || fail "a Run entry without start at login"
wine "$inst/uninstall.exe" /S /REMOVEDATA || fail "the uninstaller exited with $?"
wait_until 60 test ! -e "$inst" || fail "the program folder is still there"
wait_until 10 test ! -e "$data" || fail "the user's folder is still there: $(ls -A "$data")"

if ((failures)); then
    echo "FAIL: $failures of the installer's checks failed"
    exit 1
fi
echo "PASS: the installer installs, starts, refuses while running, uninstalls, keeps or removes the user's files"
