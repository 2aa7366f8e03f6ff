#!/usr/bin/env bash
# Start-up time and idle footprint of the agent: builds the release binary and
# agent_idle (in build/bench, or $BUILD_DIR), then starts the agent with a
# paired identity against a local job server that never has a job, in web-UI
# and in terminal mode, and prints medians of the time to the status page and
# to the first lease, the resident memory after idling and the CPU spent idle.
# Every argument goes to agent_idle (--runs N, --idle SECONDS, --poll SECONDS;
# -h lists them), which refuses what it does not know.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROVANE_BENCH=ON -DFERROVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target ferrovane agent_idle -j4
exec "$build/bench/agent_idle" "$@"
