#!/usr/bin/env bash
# Whole-process wall time of `kestrix-cli -b ibkr status` against the simulated TWS on loopback (no
# protocol waits on this path: connect, account summary, positions, open orders, report, exit).
#
#   bench/ibkr_status.sh [RUNS]        (default 11 runs; prints each run and the median, in ms)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-11}
bin="$root/build/cli/kestrix-cli"
work=$(mktemp -d)
coproc SIM { exec /usr/bin/python3 "$root/sim/tws/server.py" --scenario "$root/sim/tws/demo.json" --exit-on-stdin-eof; }
sim_pid=$SIM_PID
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r -t 20 word port <&"${SIM[0]}"
[ "$word" = PORT ] || { echo "simulator did not start" >&2; exit 1; }
mkdir -p "$work/.config/kestrix"
printf '[broker]\nbroker_type = "ibkr"\nbase_url = "http://unused.invalid"\ngateway_address = "127.0.0.1:%s"\n' \
  "$port" >"$work/.config/kestrix/config.toml"
HOME="$work" "$bin" status >/dev/null 2>&1   # warm-up
times=()
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  HOME="$work" "$bin" status >/dev/null 2>&1
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
done
echo "runs (ms): ${times[*]}"
echo "median: $(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p") ms"
