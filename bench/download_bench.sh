#!/usr/bin/env bash
# The download benchmark: vellor_update fetching a 4 MiB image from
# vellor_update_server on the manual route, against the shell peer doing the
# same work with nc (bench/shell_peer.sh) and against plain nc; the three
# alternate, and the medians' ratios are printed.
#   bench/download_bench.sh BUILD_DIR RUNS     prints "ours_us=… shell_us=… nc_us=…"
#   bench/download_bench.sh BUILD_DIR RUNS OTHER_BUILD_DIR...
#     ours against other builds' vellor_update instead (all from BUILD_DIR's
#     server), taking turns in an order that rotates from run to run; prints
#     a line per run, "run=N ours_us=… b1_us=… b2_us=…"
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
runs="${2:-11}"
others=("${@:3}")
scratch="$(mktemp -d /tmp/vellor_download_bench.XXXXXX)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/images" "$scratch/bin" "$scratch/ours" "$scratch/shell" "$scratch/nc"
"$build/bench/vellor_bench" image $((4 * 1024 * 1024)) >"$scratch/images/06123456.hex"
"$build/bench/vellor_bench" request 06123456 >"$scratch/request.bin"
# The owner's answers, from a file: no process of their own, as the shell
# peer needs none for its input either.
printf 'y\n6123456\ny\n' >"$scratch/answers"
# A flasher that answers and writes nothing: the download is what is measured.
cat >"$scratch/bin/fw_update" <<'FLASHER'
#!/bin/sh
[ "$1" = -ver ] && echo "DONE."
exit 0
FLASHER
chmod +x "$scratch/bin/fw_update"

"$build/update_server/vellor_update_server" --bind 127.0.0.1 --port 0 --images "$scratch/images" \
  2>"$scratch/server.log" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$scratch/server.log" 2>/dev/null || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the update server did not start" >&2; exit 1; }

# The server checks a new image before it serves it: one download first.
nc -N 127.0.0.1 "$port" <"$scratch/request.bin" >/dev/null

export PATH="$scratch/bin:$PATH"
now_ns() { date +%s%N; }
download_with() {  # build folder
  (cd "$scratch/ours" && "$1/src/vellor_update" -p "$port" <"$scratch/answers" >/dev/null)
}
if [ ${#others[@]} -gt 0 ]; then
  builds=("$build" "${others[@]}")
  keys=(ours)
  for i in "${!others[@]}"; do keys+=("b$((i + 1))"); done
  for run in $(seq "$runs"); do
    line="run=$run"
    for i in "${!builds[@]}"; do
      turn=$(((i + run - 1) % ${#builds[@]}))
      t0=$(now_ns)
      download_with "${builds[$turn]}"
      t1=$(now_ns)
      took[$turn]=$(((t1 - t0) / 1000))
    done
    for i in "${!keys[@]}"; do line+=" ${keys[$i]}_us=${took[$i]}"; done
    echo "$line"
  done
  exit 0
fi
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for _ in $(seq "$runs"); do
  t0=$(now_ns)
  download_with "$build"
  t1=$(now_ns)
  (cd "$scratch/shell" && sh "$here/shell_peer.sh" "$port" "$scratch/request.bin")
  t2=$(now_ns)
  nc -N 127.0.0.1 "$port" <"$scratch/request.bin" >"$scratch/nc/vellor_n.hex"
  t3=$(now_ns)
  echo $(((t1 - t0) / 1000)) >>"$scratch/ours.times"
  echo $(((t2 - t1) / 1000)) >>"$scratch/shell.times"
  echo $(((t3 - t2) / 1000)) >>"$scratch/nc.times"
done
cmp -s "$scratch/nc/vellor_n.hex" "$scratch/images/06123456.hex" || { echo "nc got another image" >&2; exit 1; }
echo "ours_us=$(median <"$scratch/ours.times") shell_us=$(median <"$scratch/shell.times")" \
  "nc_us=$(median <"$scratch/nc.times")"
