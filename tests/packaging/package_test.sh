#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR: cpack, dpkg -i, run, dpkg --purge, and the
# machine is left as it was found.
set -euo pipefail
build="$1"
src="$2"
if [ "$(id -u)" != 0 ] || ! command -v dpkg >/dev/null; then
  echo "needs root and dpkg: skipped"
  exit 77
fi
if dpkg -s torvin-host >/dev/null 2>&1; then
  echo "torvin-host is installed on this machine already: skipped"
  exit 77
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
hive_existed=0
[ -e /etc/mirlot/registry.db ] && hive_existed=1
cleanup() {
  dpkg --purge torvin-host >/dev/null 2>&1 || true
  if [ $hive_existed = 0 ]; then rm -rf /etc/mirlot; fi
}
trap cleanup EXIT

out="$(mktemp -d)"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null) || fail "cpack"
deb="$(ls "$out"/torvin-host_*.deb)"
dpkg -i "$deb" || fail "dpkg -i"

# Installed where the menu, the shell and the loader expect it.
for f in /usr/bin/torvin-host /usr/bin/mirlot-reg /usr/lib/torvin-host/mirlot.torvin.qz.so \
         /usr/lib/torvin-host/asio-virtual.so /usr/lib/torvin-host/asio-jack.so \
         /usr/share/applications/torvin-host.desktop \
         /usr/share/icons/hicolor/scalable/apps/torvin-host.svg; do
  [ -e "$f" ] || fail "$f missing"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/torvin-host.desktop || fail "desktop entry"
fi

# The drivers are registered in the machine hive every user reads.
env -u MIRLOT_MACHINE_REGISTRY mirlot-reg query 'HKLM\software\asio\MIRLOT Virtual 8x8' /v clsid \
  | grep -q '{6D1F3A52-7C4B-4E0A-9B1E-2A7F5C3D8E01}' || fail "driver not registered"
env -u MIRLOT_MACHINE_REGISTRY mirlot-reg query 'HKCR\clsid\{6D1F3A52-7C4B-4E0A-9B1E-2A7F5C3D8E01}\InprocServer32' \
  | grep -q '/usr/lib/torvin-host/asio-virtual.so' || fail "driver path"

# The installed program, started by the menu's command, finds its library
# beside itself, runs the registered virtual card on a private display and
# ends in order on SIGTERM.
home="$(mktemp -d)"
log="$home/run.log"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.state" TMPDIR="$home" \
  sh "$src/tests/webview/with-display" sh -c '
    torvin-host -t -v -e "MIRLOT Virtual 8x8" 2>"$1" & pid=$!
    for i in $(seq 240); do grep -q "started with" "$1" && break; sleep 0.5; done
    kill -TERM $pid
    wait $pid' sh "$log" || fail "installed program did not end cleanly: $(tail -5 "$log")"
grep -q 'Device "MIRLOT Virtual 8x8" started with' "$log" || fail "device not started: $(tail -5 "$log")"
grep -q 'loaded from /usr/lib/torvin-host/mirlot.torvin.qz.so' "$log" || fail "library not the installed one"

dpkg --purge torvin-host || fail "dpkg --purge"
[ ! -e /usr/bin/torvin-host ] || fail "program left behind"
if env -u MIRLOT_MACHINE_REGISTRY mirlot-reg query 'HKLM\software\asio\MIRLOT Virtual 8x8' >/dev/null 2>&1; then
  fail "driver still registered after removal"
fi
rm -rf "$out" "$home"
echo "package installed, ran and was removed"
