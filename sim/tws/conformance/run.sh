#!/usr/bin/env bash
# Conformance check of the simulated TWS against the third-party client @stoqey/ib.
#   run.sh <work dir>
# Installs the pinned client from package-lock.json (integrity-checked, install scripts disabled) into the
# work dir, starts the simulator with the demo scenario (and a second one whose market moves), runs check.js
# against them and stops the simulators.
# Exits 77 (skipped) when Node.js / npm are missing or the npm registry cannot be reached.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$1"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIP: node or npm not installed"
  exit 77
fi
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/check.js" "$work/"
if [ ! -f "$work/node_modules/@stoqey/ib/package.json" ] || ! cmp -s "$here/package-lock.json" "$work/node_modules/.package-lock.json.src"; then
  if ! (cd "$work" && timeout 300 npm ci --ignore-scripts --no-audit --no-fund >"$work/npm.log" 2>&1); then
    echo "SKIP: npm ci failed (registry unreachable?):"
    tail -5 "$work/npm.log"
    exit 77
  fi
  cp "$here/package-lock.json" "$work/node_modules/.package-lock.json.src"
fi

scenario="$here/../demo.json"
record="$work/record.jsonl"
rm -f "$record"
# The simulator exits when this script's end of its standard input closes, so it never outlives the test.
coproc SIM { exec /usr/bin/python3 "$here/../server.py" --scenario "$scenario" --record "$record" --exit-on-stdin-eof; }
sim_pid=$SIM_PID
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
read -r -t 20 word port <&"${SIM[0]}"
if [ "$word" != "PORT" ]; then
  echo "simulator did not report its port"
  exit 1
fi
# The moving market: its standard input is this script's descriptor 5, closed when the script ends.
market_record="$work/market-record.jsonl"
rm -f "$market_record" "$work/market.port"
exec 5> >(exec /usr/bin/python3 "$here/../server.py" --scenario "$scenario" --record "$market_record" \
              --market 3:400 --exit-on-stdin-eof >"$work/market.port")
market_pid=$!
trap 'kill "$sim_pid" "$market_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  read -r word market_port <"$work/market.port" 2>/dev/null || true
  [ "${word:-}" = "PORT" ] && break
  sleep 0.1
done
if [ "${word:-}" != "PORT" ]; then
  echo "moving-market simulator did not report its port"
  exit 1
fi
(cd "$work" && timeout 90 node check.js "$port" "$scenario" "$market_port")
# Every message the third-party client sent decoded with the simulator's layouts.
if grep -q '"error"' "$record" "$market_record"; then
  echo "simulator could not decode:"
  grep '"error"' "$record" "$market_record"
  exit 1
fi
for name in reqMktDepth cancelMktDepth reqTickByTickData cancelTickByTickData; do
  if ! grep -q "\"name\": \"$name\"" "$market_record"; then
    echo "$name not recorded"
    exit 1
  fi
done
echo "conformance OK"
