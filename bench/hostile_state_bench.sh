#!/bin/sh
# Load time and peak memory of the command line on hostile progress files
# and journals: many top-level members, and one array of 20 million zeros
# (40 MB) as an item, as a top-level member and as a journal line. Each
# binary given is run on the same files in interleaved rounds; the figures
# are medians of seconds and of peak RSS in MB.
#   bench/hostile_state_bench.sh [rounds] BINARY...
set -eu
rounds=$1; shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/photos"
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
zeros = ",".join(["0"] * 20_000_000)
def put(name, text):
    with open(f"{work}/{name}", "w") as f:
        f.write(text)
for n in (100_000, 200_000, 400_000):
    members = ", ".join(f'"m{i}": {i}' for i in range(n))
    put(f"members-{n}.json", '{"version": "1.0.1", "items": {}, ' + members + "}")
put("array-item.json", '{"version": "1.0.1", "items": {"big": [' + zeros + "]}}")
put("array-top.json", '{"version": "1.0.1", "items": {}, "big": [' + zeros + "]}")
put("array-line.json", '{"version": "1.0.1", "items": {}}')
put("array-line.json.journal", '{"id": "big", "item": {"a": [' + zeros + "]}}\n")
PY
for case in members-100000 members-200000 members-400000 array-item array-top array-line; do
  for binary in "$@"; do : > "$work/$(basename "$binary").$case"; done
  r=0
  while [ "$r" -lt "$rounds" ]; do
    for binary in "$@"; do
      cp "$work/$case.json" "$work/state.json"
      rm -f "$work/state.json.journal"
      [ -f "$work/$case.json.journal" ] && cp "$work/$case.json.journal" "$work/state.json.journal"
      /usr/bin/time -f "%e %M" -o "$work/time" "$binary" --dry-run --dir "$work/photos" \
        --state "$work/state.json" > /dev/null 2>&1 || true
      cat "$work/time" >> "$work/$(basename "$binary").$case"
      rm -f "$work"/state.json*
    done
    r=$((r + 1))
  done
  for binary in "$@"; do
    f="$work/$(basename "$binary").$case"
    t=$(cut -d' ' -f1 "$f" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
    m=$(cut -d' ' -f2 "$f" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
    printf "%-18s %-28s %8s s %8d MB\n" "$case" "$(basename "$binary")" "$t" $((m / 1024))
  done
done
