#!/usr/bin/env bash
# DCC receive benchmark: the agent against socat and nc, from an in-memory
# sender and from iroffer on a local ngircd. Arguments go to dcc_bench
# (--runs N, --mib SIZE, --dir DIR, --src-dir DIR, --no-iroffer).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for tool in socat nc ngircd iroffer; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "dcc.sh: $tool is missing (apt-get install socat netcat-openbsd ngircd iroffer)" >&2
    exit 1
  }
done
build="${BUILD_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROVANE_BENCH=ON -DFERROVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target dcc_bench dcc_serve dcc_fetch -j4
exec "$build/bench/dcc_bench" "$@"
