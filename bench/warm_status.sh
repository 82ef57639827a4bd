#!/usr/bin/env bash
# Whole-process wall time of `kestrix-cli status` answered by a warm session against the same command
# connecting by itself, against a simulator on loopback; then `status` through the session against
# `--version` (the cost of starting the process), PAIRS runs of each in turn; then 20 concurrent clients
# through the session.
#
#   bench/warm_status.sh [ibkr|dxtrade] [RUNS] [PAIRS]   (default ibkr, 11 runs, 200 pairs; prints each run
#                                                          and the medians in ms, then the last line
#                                                          `warm: p50 N.NNx --version, p99 N.NNx --version`)
#
# The DXtrade run goes through tests/with-keyring (a private keyring holding the simulator's demo login).
# Both outputs are compared byte for byte; any difference or failed client fails the script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
broker=${1:-ibkr}
runs=${2:-11}
pairs=${3:-200}
bin=${KESTRIX_BIN:-$root/build/cli/kestrix-cli}
if [ "$broker" = dxtrade ] && [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec "$root/tests/with-keyring" "$0" "$@"
fi

work=$(mktemp -d)
mkdir -m 700 "$work/run"
export HOME="$work" XDG_RUNTIME_DIR="$work/run"
unset KESTRIX_DEBUG
case $broker in
  ibkr) coproc SIM { exec /usr/bin/python3 "$root/sim/tws/server.py" --scenario "$root/sim/tws/demo.json" --exit-on-stdin-eof; } ;;
  dxtrade) coproc SIM { exec /usr/bin/python3 "$root/sim/dxtrade/server.py" --scenario "$root/sim/dxtrade/scenarios/demo.json" --port 0; } ;;
  *) echo "usage: $0 [ibkr|dxtrade] [RUNS]" >&2; exit 2 ;;
esac
sim_pid=$SIM_PID
session_pid=""
cleanup() {
  if [ -n "$session_pid" ]; then "$bin" session stop >/dev/null 2>&1 || kill "$session_pid" 2>/dev/null || true; fi
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r -t 20 word port <&"${SIM[0]}"
[ "$word" = PORT ] || { echo "simulator did not start" >&2; exit 1; }
mkdir -p "$work/.config/kestrix"
if [ "$broker" = ibkr ]; then
  printf '[broker]\nbroker_type = "ibkr"\nbase_url = "http://unused.invalid"\ngateway_address = "127.0.0.1:%s"\n' \
    "$port" >"$work/.config/kestrix/config.toml"
else
  printf '[broker]\nbroker_type = "dxtrade"\nbase_url = "http://127.0.0.1:%s"\nusername = "demo"\npassword = "demo-password"\n' \
    "$port" >"$work/.config/kestrix/config.toml"
fi

# time_runs <label> <args...>: prints the runs and the median; keeps the last output in $work/out.<label>
time_runs() {
  local label=$1 times=() start end i
  shift
  for i in $(seq "$runs"); do
    start=$(date +%s%N)
    "$bin" "$@" status >"$work/out.$label" 2>"$work/err.$label" || { cat "$work/err.$label" >&2; exit 1; }
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000000 )))
  done
  echo "$label runs (ms): ${times[*]}"
  echo "$label median: $(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p") ms"
}

cold_runs=$runs
[ "$broker" = dxtrade ] && runs=3   # each one-shot DXtrade connect takes seconds of waits
time_runs one-shot --no-session
runs=$cold_runs
line=$("$bin" session start 2>/dev/null)
session_pid=$(sed -n 's/.*(pid \([0-9]*\))$/\1/p' <<<"$line")
"$bin" status >/dev/null 2>&1   # warm-up
time_runs session
[ -s "$work/out.session" ] && cmp -s "$work/out.one-shot" "$work/out.session" || { echo "outputs differ" >&2; exit 1; }
echo "outputs: identical"

# The session's `status` and `--version` in turn (A B A B ...), each run's wall time in microseconds from
# the shell's own clock (no process of its own); the 50th and 99th percentiles of each, and their ratios.
# Both write to a file of their own the same way: the shell's opening and truncating of the file (0.3-0.4 ms
# on the shared machine) is then in both runs, not in the status runs alone.
warm=() version=()
for i in $(seq "$pairs"); do
  start=${EPOCHREALTIME/./}
  "$bin" status >"$work/out.warm" 2>&1 || { cat "$work/out.warm" >&2; exit 1; }
  end=${EPOCHREALTIME/./}
  warm+=($((end - start)))
  start=${EPOCHREALTIME/./}
  "$bin" --version >"$work/out.version" 2>&1
  end=${EPOCHREALTIME/./}
  version+=($((end - start)))
done
cmp -s "$work/out.warm" "$work/out.session" || { echo "outputs differ" >&2; exit 1; }
percentile() {  # percentile <p> <values...>: the value at rank ceil(p/100 * count)
  local p=$1
  shift
  printf '%s\n' "$@" | sort -n | sed -n "$(( ($# * p + 99) / 100 ))p"
}
w50=$(percentile 50 "${warm[@]}") w99=$(percentile 99 "${warm[@]}")
v50=$(percentile 50 "${version[@]}") v99=$(percentile 99 "${version[@]}")
echo "status through the session ($pairs runs, us): p50 $w50, p99 $w99"
echo "--version ($pairs runs, us): p50 $v50, p99 $v99"
warm_line=$(awk -v w50="$w50" -v w99="$w99" -v v50="$v50" -v v99="$v99" \
  'BEGIN { printf "warm: p50 %.2fx --version, p99 %.2fx --version", w50 / v50, w99 / v99 }')

pids=()
for i in $(seq 20); do "$bin" status >"$work/c.$i" 2>&1 & pids+=($!); done
failed=0
for i in "${!pids[@]}"; do wait "${pids[$i]}" || failed=$((failed + 1)); done
for i in $(seq 20); do cmp -s "$work/c.$i" "$work/out.session" || failed=$((failed + 1)); done
echo "20 concurrent clients: $failed failed"
[ "$failed" -eq 0 ]
echo "$warm_line"
