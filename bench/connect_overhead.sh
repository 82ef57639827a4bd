#!/usr/bin/env bash
# Connect overhead of a DXtrade command: whole-process wall time of `kestrix-cli status` against the local
# simulated platform, minus the protocol waits that run goes through. Uses the release build.
#
#   bench/connect_overhead.sh [RUNS]        (default 7 runs; prints each run and the median)
#
# The demo scenario's connect waits 3 s (settle window after the account list) + 2 s (pause after the
# account switch) + 2 s (drain) = 7 s; its stock route is already set, so no settings pause. The figure
# includes the simulator's own answer times.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != "--inside" ]; then
  exec "$root/tests/with-keyring" "$0" --inside "${1:-7}"
fi
runs=$2
bin="$root/build/cli/kestrix-cli"
waits_ms=7000

printf %s demo | secret-tool store --label=u service kestrix username username
printf %s demo-password | secret-tool store --label=p service kestrix username password
# The windows end at the first check after their deadline, i.e. at the next frame; a 5 ms keepalive keeps
# that overshoot out of the figure.
scenario="$HOME/scenario.json"
/usr/bin/python3 - "$root/sim/dxtrade/scenarios/demo.json" "$scenario" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s.setdefault("websocket", {})["keepalive_ms"] = 5
json.dump(s, open(sys.argv[2], "w"))
PY
out=$(mktemp)
/usr/bin/python3 "$root/sim/dxtrade/server.py" --scenario "$scenario" --port 0 >"$out" 2>/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q '^PORT ' "$out" && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$out")
mkdir -p "$HOME/.config/kestrix"
printf '[broker]\nbase_url = "http://127.0.0.1:%s"\n' "$port" >"$HOME/.config/kestrix/config.toml"

"$bin" status >/dev/null 2>&1   # warm-up
overheads=()
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  "$bin" status >/dev/null 2>&1
  end=$(date +%s%N)
  o=$(( (end - start) / 1000000 - waits_ms ))
  overheads+=("$o")
  echo "run $i: $(( (end - start) / 1000000 )) ms wall, overhead $o ms"
done
median=$(printf '%s\n' "${overheads[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
echo "median overhead: $median ms (wall time minus ${waits_ms} ms of protocol waits)"
