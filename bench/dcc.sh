#!/usr/bin/env bash
# DCC receive benchmark: the agent against socat and nc, from an in-memory
# sender and from iroffer on a local ngircd. Builds dcc_bench (in build/bench,
# or $BUILD_DIR) and hands it every argument (--runs N, --mib SIZE, --dir DIR,
# --src-dir DIR, --no-iroffer, --no-limiter, --limiter-only, --limit-seconds S;
# -h lists them); dcc_bench refuses what it does not know and checks that the
# tools it compares against are installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROVANE_BENCH=ON -DFERROVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target dcc_bench dcc_serve dcc_fetch -j4
exec "$build/bench/dcc_bench" "$@"
