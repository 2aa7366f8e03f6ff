#!/usr/bin/env bash
# scripts/check-layering on small trees of its own: a tree in order passes, and
# each planted fault fails the check with the file and the include named.
#   check_layering_test.sh PATH/TO/check-layering
set -euo pipefail

check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A tree in order: each component includes a header of each direct dependency.
make_tree() { # dir
  local dir="$1" c d
  while read -r c deps; do
    mkdir -p "$dir/src/$c"
    {
      echo "#pragma once"
      for d in $deps; do echo "#include \"$d/$d.h\""; done
    } >"$dir/src/$c/$c.h"
    printf '#include "%s/%s.h"\n\n#include <string>\n' "$c" "$c" >"$dir/src/$c/$c.cpp"
    echo "ferrovane_component($c DEPS$(for d in $deps; do printf ' ferrovane_%s' "$d"; done))" \
      >"$dir/src/$c/CMakeLists.txt"
  done <<'EOF'
base
api base
runtime api
observe base
download
worker download runtime observe
config base
webui observe
app worker config webui
EOF
  # download reaches base through api, as the real one does.
  echo "ferrovane_component(download DEPS ferrovane_api)" >"$dir/src/download/CMakeLists.txt"
  printf '#pragma once\n#include "api/records.h"\n#include "base/base.h"\n' >"$dir/src/download/instruction.h"
  echo '#pragma once' >"$dir/src/api/records.h"
}

failures=0
run() { # name expected-status expected-text (empty: any) ; runs the check on $work/tree
  local name="$1" want="$2" text="$3" out status=0
  out="$("$check" "$work/tree" 2>&1)" || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: exit $status, wanted $want"; echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: output lacks: $text"; echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# name | what to change in a fresh tree (shell, run in it) | expected line
cases=(
  "a tree in order passes|:|"
  "a component including one above it fails|printf '#include \"base/base.h\"\n#include \"worker/worker.h\"\n' >src/download/fetch.cpp|src/download/fetch.cpp:2: includes \"worker/worker.h\": worker is above download"
  "an include in angle brackets counts too|echo '#include <app/app.h>' >>src/webui/webui.h|src/webui/webui.h:3: includes \"app/app.h\": app is above webui"
  "download reaching api beyond the instruction record fails|echo '#include \"api/client.h\"' >>src/download/instruction.h|src/download/instruction.h:4: includes \"api/client.h\": download uses api only"
  "another download file reaching the instruction record fails|echo '#include \"api/records.h\"' >src/download/xdcc.cpp|src/download/xdcc.cpp:1: includes \"api/records.h\": download uses api only"
  "a link that no file uses fails|echo 'ferrovane_component(download DEPS ferrovane_api ferrovane_observe)' >src/download/CMakeLists.txt|src/download/CMakeLists.txt links ferrovane_observe, but no file in src/download includes observe/"
  "an include of a component that is not linked fails|echo '#include \"runtime/runtime.h\"' >>src/webui/webui.cpp|src/webui/webui.cpp:4: includes \"runtime/runtime.h\", but src/webui/CMakeLists.txt does not link ferrovane_runtime"
  "a folder outside the order fails|mkdir src/extra|src/extra is no component of the order"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name change expected <<<"$c"
  rm -rf "$work/tree"
  make_tree "$work/tree"
  (cd "$work/tree" && eval "$change")
  if [ "$change" = ":" ]; then run "$name" 0 "all in order"; else run "$name" 1 "$expected"; fi
done

echo "$((${#cases[@]} - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
