#!/usr/bin/env bash
# Whole-process start-up of the release build, paired against a C hello world in the same run:
# `kestrix-cli --version` and `kestrix-cli -b ibkr status` against the simulated TWS on loopback.
# The two programs of a pair run in turn (A B A B ...), so drift of the machine's speed moves both.
#
#   bench/startup.sh [RUNS]     (default 41; prints the median wall time of each, and the median of the
#                                per-pair ratios; bench/pair_time.c does the timing)
#   KESTRIX_BIN=path/to/kestrix-cli bench/startup.sh    (default: build/cli/kestrix-cli)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-41}
bin=${KESTRIX_BIN:-$root/build/cli/kestrix-cli}
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$work/hello.c"
cc -O2 -o "$work/hello" "$work/hello.c"

coproc SIM { exec /usr/bin/python3 "$root/sim/tws/server.py" --scenario "$root/sim/tws/demo.json" --exit-on-stdin-eof; }
sim_pid=$SIM_PID
read -r -t 20 word port <&"${SIM[0]}"
[ "$word" = PORT ] || { echo "simulator did not start" >&2; exit 1; }
mkdir -p "$work/.config/kestrix"
printf '[broker]\nbroker_type = "ibkr"\nbase_url = "http://unused.invalid"\ngateway_address = "127.0.0.1:%s"\n' \
  "$port" >"$work/.config/kestrix/config.toml"

cc -O2 -o "$work/pair_time" "$root/bench/pair_time.c"
# pair NAME COMMAND...: COMMAND and the hello world in turn, RUNS times each.
pair() {
  local name=$1; shift
  printf '%-28s ' "$name"
  HOME="$work" "$work/pair_time" "$runs" "$@" -- "$work/hello"
}

echo "shared objects loaded by --version: $(LD_DEBUG=files "$bin" --version 2>&1 >/dev/null | grep -c 'file=.*\[0\];  needed by')"
pair "kestrix-cli --version" "$bin" --version
pair "kestrix-cli -b ibkr status" "$bin" -b ibkr status
