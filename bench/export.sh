#!/usr/bin/env bash
# The order-history export of 100,000 orders as a whole process (bench/export_orders.cpp: generate, sort by
# time key, write), CSV and JSON, against `cat` writing the same bytes from a file in the page cache to the
# same destination (a file, truncated by each run). The two run in turn (A B A B ...) through
# bench/pair_time.c, so drift of the machine's speed moves both; the figure is the median per-pair ratio.
# The generation and sort alone (`none`) are timed against cat of the CSV's bytes as well, for the split.
#
#   bench/export.sh [RUNS]        (default 21)
#   EXPORT_BIN=path/to/export_orders bench/export.sh    (default: build/bench/export_orders)
# Ends with one line per form: `export: csv N.NNx cat` and `export: json N.NNx cat`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-21}
bin=${EXPORT_BIN:-$root/build/bench/export_orders}
[ -x "$bin" ] || { echo "no $bin: cmake --build build --target export_orders" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/pair_time" "$root/bench/pair_time.c"

declare -A ratio
for form in csv json; do
  "$bin" "$form" >"$work/$form"   # the bytes cat writes, now in the page cache
  peak=$( { /usr/bin/time -f %M "$bin" "$form" >/dev/null; } 2>&1 )
  printf '%-5s %6.1f MB, peak RSS %d MB: ' "$form" "$(($(stat -c %s "$work/$form") / 1000))e-3" $((peak / 1024))
  line=$(PAIR_TIME_STDOUT="$work/out" "$work/pair_time" "$runs" "$bin" "$form" -- cat "$work/$form")
  echo "$line"
  ratio[$form]=${line##* }
done
printf '%-5s generate and sort only: ' none
PAIR_TIME_STDOUT="$work/out" "$work/pair_time" "$runs" "$bin" none -- cat "$work/csv"
echo "export: csv ${ratio[csv]}x cat"
echo "export: json ${ratio[json]}x cat"
