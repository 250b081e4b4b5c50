#!/usr/bin/env bash
# ./run as a newcomer starts it, with cmake, dpkg-query and the two programs
# stood in for by stubs that say how they were called: it builds only what
# it starts (the program and the virtual reader), hands the program its
# arguments, and with no PELCOMM_COM1 points COM1 at the virtual reader,
# which it stops at the end.
#   run-targets.sh SOURCE_DIR
set -euo pipefail
src=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$root/scripts" "$root/stubs" "$root/build/app" "$root/build/tools/cardsim"
cp "$src/run" "$root/run"
cp "$src/scripts/setup.sh" "$root/scripts/setup.sh"
log=$root/calls.log
# Every package reads as installed: nothing is asked of apt here.
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$root/stubs/dpkg-query"
printf '#!/bin/sh\necho "cmake $*" >>"%s"\n' "$log" >"$root/stubs/cmake"
printf '#!/bin/sh\necho "cardprobe $* COM1=$PELCOMM_COM1" >>"%s"\n' "$log" >"$root/build/app/cardprobe"
# The virtual reader says its device, then waits to be stopped.
cat >"$root/build/tools/cardsim/cardsim" <<STUB
#!/bin/sh
echo /dev/pts/virtual-reader
trap 'echo "cardsim stopped" >>"$log"; exit 0' TERM
while :; do sleep 1; done
STUB
chmod +x "$root/stubs/"* "$root/build/app/cardprobe" "$root/build/tools/cardsim/cardsim"
export PATH="$root/stubs:$PATH"

# A device named: no virtual reader, the arguments as given.
PELCOMM_COM1=/tmp/own-reader "$root/run" check --expect 3 >/dev/null
grep -qx "cmake -S $root -B $root/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo" "$log" ||
  fail "configured otherwise: $(cat "$log")"
grep -qx "cmake --build $root/build -j $(nproc) --target cardprobe cardsim" "$log" ||
  fail "built more or less than cardprobe and cardsim: $(cat "$log")"
grep -qx "cardprobe check --expect 3 COM1=/tmp/own-reader" "$log" || fail "program not started as asked: $(cat "$log")"
grep -q "cardsim stopped" "$log" && fail "a virtual reader ran though PELCOMM_COM1 named a device"

# None named: COM1 is the virtual reader, stopped once the program ends.
: >"$log"
env -u PELCOMM_COM1 "$root/run" list >"$root/out"
grep -qx "COM1 is the virtual card reader on /dev/pts/virtual-reader" "$root/out" || fail "said: $(cat "$root/out")"
grep -qx "cardprobe list COM1=/dev/pts/virtual-reader" "$log" || fail "program not on the reader: $(cat "$log")"
grep -qx "cardsim stopped" "$log" || fail "the virtual reader was left running"
echo "ok"
