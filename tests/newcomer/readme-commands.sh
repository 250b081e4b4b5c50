#!/usr/bin/env bash
# Every cardprobe command that README.md, docs/*.md and the manual pages
# show in their examples, run as a newcomer who has done what the README
# says: the programs on PATH, a virtual reader started with
# `cardsim --link`. Its device stands in for the one an example names
# (/tmp/reader, /tmp/rd1, /dev/ttyUSB0): the test opens no device of this
# machine.
# Each must do what its page shows: succeed against the reader, or fail as
# the page says it does (listed below), never as an unknown command, option
# or program. A run the page gives its time (--for 1h, 30s, 10000) is cut
# to 2 s and --repeat to 3 rounds; the files a page's command reads
# (rack.txt) are made.
#   readme-commands.sh SOURCE_DIR CARDPROBE_DIR CARDSIM_DIR
set -uo pipefail
src=$1
export PATH="$2:$3:$PATH"
work=$(mktemp -d)
sims=
cleanup() {
  # shellcheck disable=SC2086 # the pids, one word each
  [ -z "$sims" ] || { kill $sims 2>/dev/null; wait $sims 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

# Three readers, for the examples that name several devices.
for reader in reader reader1 reader2; do
  cardsim --link "$work/$reader" >"$work/$reader.out" 2>&1 &
  sims+=" $!"
  for _ in $(seq 100); do
    [ -e "$work/$reader" ] && break
    kill -0 "$!" 2>/dev/null || { echo "FAIL: cardsim did not start: $(cat "$work/$reader.out")"; exit 1; }
    sleep 0.1
  done
  [ -e "$work/$reader" ] || { echo "FAIL: cardsim made no $work/$reader"; exit 1; }
done
export PELCOMM_COM1=$work/reader
printf '# the readers of the rack\n%s\n' "$work/reader" >"$work/rack.txt"

# The command lines of the examples: in README.md and docs/*.md the fenced
# blocks, "$ " and a trailing "# comment" taken off; in a manual page its
# .nf blocks, troff's \- and \\ as - and \. A line ending in \ goes on in
# the next. Synopsis lines ([options], HEX..., a | b) show the form, not a
# command.
commands() {
  local joined='
    held != "" { sub(/^ +/, ""); $0 = held $0; held = "" }
    $0 !~ /^cardprobe / { next }
    sub(/ *\\$/, " ") { held = $0; next }
    { print FILENAME ": " $0 }'
  awk '/^```/ { block = !block; next } !block { next } { sub(/^\$ /, "") }'"$joined" "$src/README.md" "$src"/docs/*.md
  awk '/^\.nf/ { block = 1; next } /^\.fi/ { block = 0 } !block { next }
       { gsub(/\\-/, "-"); gsub(/\\\\/, "\\") }'"$joined" "$src"/man/*.h2m
}

# What a page shows failing on purpose, and how, by a part of the command:
# an exit status and a part of what it says on standard error.
expected_failure() {
  case $1 in
    *"?timeout=9"*) echo '2 unknown option "timeout=9"' ;;  # the page shows the refusal
    *usb:0403:6001*) echo "3 no serial device matches usb:0403:6001" ;;  # no such adapter here
    *reader-pi.lab*) echo "3 Error opening com port" ;;  # a server of the reader's own network
    *) echo "0" ;;
  esac
}

failures=0 tried=0
while IFS= read -r line; do
  where=${line%%: *}
  command=${line#*: }
  command=${command#\$ }
  command=${command%%  #*}
  command=$(printf '%s' "$command" | sed -e 's/[[:space:]]*$//')
  case $command in *"["*|*"..."*|*" | "*) continue ;; esac
  ran=$(printf '%s' "$command" | sed -E -e "s#/tmp/reader#$work/reader#g" -e "s#/dev/ttyUSB1#$work/reader1#g" \
    -e "s#/tmp/rd1#$work/reader#g" -e "s#/tmp/rd2#$work/reader1#g" -e "s#/tmp/rd3#$work/reader2#g" \
    -e "s#/dev/tty[A-Z]*[0-9]*#$work/reader#g" -e 's#--for [^ ]+#--for 2s#' -e 's#--repeat [0-9]+#--repeat 3#')
  # Under the thread checker a PNG is drawn as SVG: Qt's large raster
  # fills run on threads of its own that the checker cannot follow.
  [ -z "${UNDER_THREAD_CHECKER:-}" ] || ran=$(printf '%s' "$ran" | sed -E -e 's#(--plot [^ ]+)\.png#\1.svg#g')
  tried=$((tried + 1))
  read -r want said <<<"$(expected_failure "$command")"
  timeout 60 bash -c "$ran" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  if [ "$status" != "$want" ] || { [ -n "${said:-}" ] && ! grep -qF -- "$said" "$work/err"; }; then
    echo "FAIL: ${where#"$src"/}: $command"
    echo "  ran: $ran"
    echo "  exit $status, expected $want${said:+ saying \"$said\"}"
    sed -e 's/^/  stderr: /' "$work/err" | head -n 5
    failures=$((failures + 1))
  else
    echo "ok: ${where#"$src"/}: $command"
  fi
done < <(commands)

[ "$tried" -gt 0 ] || { echo "FAIL: no commands found in the pages"; exit 1; }
echo "$tried commands, $failures failed"
[ "$failures" = 0 ]
