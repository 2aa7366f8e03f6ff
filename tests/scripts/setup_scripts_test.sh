#!/usr/bin/env bash
# scripts/setup, scripts/run and scripts/test's set-up on made-up machines:
# stand-ins for dpkg-query, apt-get, sudo, systemctl, update-rc.d, npm, node,
# cmake, ctest and id record what they are asked, in a copy of the scripts
# whose policy-rc.d lives under a temporary root. Nothing is installed or built.
#   setup_scripts_test.sh SOURCE_ROOT
set -euo pipefail

source_root="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

agent_packages="g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libcpp-httplib-dev libfmt-dev ca-certificates"
test_packages="$agent_packages googletest libgtest-dev libgmock-dev nginx-light curl ngircd iroffer openssl
  chromium fonts-liberation clang-16 libclang-rt-16-dev llvm-16 nodejs npm"

# The real tools the scripts use, alone on PATH beside the stand-ins, so that
# the machine's own node, npm, systemctl and update-rc.d stay out of sight.
sysbin="$work/sysbin"
mkdir -p "$sysbin"
# shellcheck disable=SC2046
ln -s $(type -P bash sh env dirname basename cat cp mv rm mkdir chmod cmp grep sed awk sort comm tee \
  mktemp nproc tr touch head cut stat ls) "$sysbin/"

# --- The made-up machine ------------------------------------------------------
# $m/bin: the stand-ins; each finds its machine from its own path.
# $m/db/<package>: an installed package, holding the list of files it ships.
# $m/enabled/<unit> or init.d:<name>: an enabled service.
# $m/log: one line per call of a stand-in, "[sudo]" when sudo ran it.
# $m/ships/<package>, $m/deps/<package>: what apt-get would install.
# $m/uid, $m/apt (ok or fail): what id says, how apt-get ends.
stand_ins="$work/stand-ins"
mkdir -p "$stand_ins"
head='#!/bin/bash
set -euo pipefail
m="${0%/bin/*}"
via() { [ -n "${SUDO_USER:-}" ] && echo "[sudo]" || true; }
log() { echo "$*" >>"$m/log"; }'
stand_in() { # name body
  printf '%s\n%s\n' "$head" "$2" >"$stand_ins/$1"
}
stand_in id 'read -r uid <"$m/uid"
[ "${1:-}" = -u ] && echo "$uid" || echo "uid=$uid"'
# Like sudo's env_reset: the caller's environment does not pass.
stand_in sudo 'log "sudo $*"
exec env -i PATH="$PATH" SUDO_USER=tester "$@"'
stand_in dpkg-query 'row() { # format package
  local f="$1" arch="$2"
  [[ "$2" == lib* ]] && arch="$2:amd64"
  f="${f//"\${Status}"/install ok installed}"
  f="${f//"\${db:Status-Status}"/installed}"
  f="${f//"\${binary:Package}"/$arch}"
  f="${f//"\${Package}"/$2}"
  printf "%b" "$f"
}
status=0
case "$1" in
  -W)
    fmt="\${Package}\t\${Version}\n"
    shift
    [[ "${1:-}" == -f=* ]] && { fmt="${1#-f=}"; shift; }
    [[ "${1:-}" == -f ]] && { fmt="$2"; shift 2; }
    if (($# == 0)); then
      for p in "$m"/db/*; do [ -e "$p" ] && row "$fmt" "${p##*/}"; done
    fi
    for p in "$@"; do
      if [ -e "$m/db/$p" ]; then row "$fmt" "$p"
      else echo "dpkg-query: no packages found matching $p" >&2; status=1; fi
    done ;;
  -L)
    shift
    for p in "$@"; do
      p="${p%%:*}"
      if [ -e "$m/db/$p" ]; then echo "$(<"$m/db/$p")"; echo
      else echo "dpkg-query: package $p is not installed" >&2; status=1; fi
    done ;;
  *) echo "dpkg-query stand-in: $*" >&2; exit 2 ;;
esac
exit $status'
# Installs each package and its dependencies, enables their services as the
# maintainer scripts do, and starts them as invoke-rc.d does unless the
# policy-rc.d answers 101.
stand_in apt-get 'log "apt-get$(via) DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*"
[ "$1" = install ] || exit 0
policy="$m/root/usr/sbin/policy-rc.d"
install_one() {
  local p="$1" f name answer d
  [ -e "$m/db/$p" ] && return
  if [ -e "$m/deps/$p" ]; then
    while read -r d; do install_one "$d"; done <"$m/deps/$p"
  fi
  if [ -e "$m/ships/$p" ]; then echo "$(<"$m/ships/$p")" >"$m/db/$p"; else : >"$m/db/$p"; fi
  case "$p" in nodejs) cp "$m/commands/node" "$m/bin/" ;; npm) cp "$m/commands/npm" "$m/bin/" ;; esac
  while read -r f; do
    case "$f" in
      /lib/systemd/system/*.service) name="${f##*/}"; : >"$m/enabled/$name" ;;
      /etc/init.d/*) name="${f##*/}"; : >"$m/enabled/init.d:$name" ;;
      *) continue ;;
    esac
    answer=0
    [ -x "$policy" ] && { "$policy" "$name" start || answer=$?; }
    [ "$answer" -eq 101 ] || log "started $name"
  done <"$m/db/$p"
}
for p in "$@"; do [[ "$p" == -* ]] || install_one "$p"; done
read -r outcome <"$m/apt"
[ "$outcome" = ok ] || { echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2; exit 100; }'
stand_in systemctl 'log "systemctl$(via) $*"
[ "$1" = disable ] || exit 0
for u in "$@"; do rm -f "$m/enabled/$u"; done'
stand_in update-rc.d 'log "update-rc.d$(via) $*"
[ "$2" = disable ] && rm -f "$m/enabled/init.d:$1"
exit 0'
stand_in node 'log "node $*"'
stand_in npm 'log "npm $* (update notifier: ${npm_config_update_notifier:-default})"
mkdir -p node_modules'
stand_in cmake 'log "cmake $*"'
stand_in ctest 'log "ctest $*"'
chmod +x "$stand_ins"/*

# What apt-get can install that ships services; nginx-light brings its
# service in a dependency.
ships_nginx_common="/usr/sbin/nginx
/lib/systemd/system/nginx.service
/etc/init.d/nginx"
ships_ngircd="/usr/sbin/ngircd
/lib/systemd/system/ngircd.service
/etc/init.d/ngircd
/usr/share/doc/ngircd/examples/init.d/ngircd-extra"

# A fresh machine: installed = none, agent, tests or tests-but-nginx;
# policy = none, own (the machine's own policy-rc.d) or left (a killed run's).
make_machine() { # dir installed node policy uid tools apt
  local m="$1" installed="$2" node="$3" policy="$4" p
  rm -rf "$m"
  mkdir -p "$m"/{db,enabled,ships,deps,expected,root/usr/sbin,tree/tests/browser,tree/build/release/src}
  cp -R "$stand_ins" "$m/bin"
  cp -R "$stand_ins" "$m/commands"
  local absent=()
  [ "$node" = yes ] || absent+=(node npm)
  [ "$6" = yes ] || absent+=(systemctl update-rc.d)
  ((${#absent[@]} == 0)) || rm "${absent[@]/#/$m/bin/}"
  echo "$5" >"$m/uid"
  echo "$7" >"$m/apt"
  : >"$m/log"

  echo "$ships_nginx_common" >"$m/ships/nginx-common"
  echo "$ships_ngircd" >"$m/ships/ngircd"
  echo nginx-common >"$m/deps/nginx-light"
  case "$installed" in
    none) ;;
    agent) for p in $agent_packages; do : >"$m/db/$p"; done ;;
    tests | tests-but-nginx)
      for p in $test_packages nginx-common; do
        if [ -e "$m/ships/$p" ]; then echo "$(<"$m/ships/$p")" >"$m/db/$p"; else : >"$m/db/$p"; fi
      done
      : >"$m/enabled/ngircd.service"
      : >"$m/enabled/init.d:ngircd" ;;
  esac
  [ "$installed" != tests-but-nginx ] || rm "$m/db/nginx-light" "$m/db/nginx-common"

  cp -R "$source_root/scripts" "$m/tree/"
  cp "$source_root"/tests/browser/package{,-lock}.json "$m/tree/tests/browser/"
  if [ "$installed" = tests ]; then
    mkdir "$m/tree/tests/browser/node_modules"
    cp "$m/tree/tests/browser/package-lock.json" "$m/tree/tests/browser/node_modules/.ferrovane-package-lock.json"
  fi
  printf '#!/bin/bash\nprintf "%%q " "$@" >"%s/agent-args"\n' "$m" >"$m/tree/build/release/src/ferrovane"
  chmod +x "$m/tree/build/release/src/ferrovane"

  # The policy-rc.d as it must be found again afterwards: in expected/.
  local own="$m/root/usr/sbin/policy-rc.d"
  [ "$policy" = none ] && return
  printf '#!/bin/sh\n# This machine'"'"'s own rule: services may start.\nexit 0\n' >"$own"
  chmod 750 "$own"
  touch -d '2020-01-02 03:04:05' "$own"
  cp -p "$own" "$m/expected/"
  if [ "$policy" = left ]; then
    mv "$own" "$own.ferrovane-saved"
    printf '#!/bin/sh\n# scripts/setup of ferrovane: no service starts while it installs\nexit 101\n' >"$own"
  fi
}

# --- Checks -------------------------------------------------------------------
problems=()
problem() { problems+=("$*"); }

asked_for() { # the packages of the apt-get install calls, sorted
  { grep '^apt-get' "$m/log" || true; } |
    awk '{ s = 0; for (i = 2; i <= NF; i++) if (s && $i !~ /^-/) print $i; else if ($i == "install") s = 1 }' | sort
}

check() { # machine-dir check
  local m="$1" c="$2" want got
  case "$c" in
    asked=none)
      ! grep -q '^apt-get' "$m/log" || problem "apt-get was called: $(grep '^apt-get' "$m/log" | head -2)" ;;
    asked=*)
      case "${c#asked=}" in agent) want="$agent_packages" ;; tests) want="$test_packages" ;; *) want="${c#asked=}" ;; esac
      want="$(tr -s ' \n,' '\n' <<<"$want" | grep . | sort)"
      got="$(asked_for)"
      [ "$got" = "$want" ] || problem "apt-get install asked for: ${got//$'\n'/ }; wanted: ${want//$'\n'/ }"
      [ "$(grep -c '^apt-get.* install ' "$m/log")" -eq 1 ] || problem "not exactly one apt-get install call" ;;
    noninteractive)
      grep -q '^apt-get[^ ]* DEBIAN_FRONTEND=noninteractive install ' "$m/log" ||
        problem "apt-get install ran without DEBIAN_FRONTEND=noninteractive" ;;
    via-sudo)
      ! grep -Eq '^(apt-get|systemctl|update-rc\.d) ' "$m/log" || problem "a package tool ran without sudo" ;;
    no-sudo)
      ! grep -Eq '^sudo|\[sudo\]' "$m/log" || problem "sudo was used as root" ;;
    npm-ci-quiet)
      grep -q '^npm ci ' "$m/log" || problem "no npm ci"
      grep '^npm ci ' "$m/log" | grep -Eq -- '--no-update-notifier|notifier: false' ||
        problem "npm ci may show its update notice"
      grep '^npm ci ' "$m/log" | grep -- '--no-fund' | grep -q -- '--no-audit' || problem "npm ci shows funding or audit notes" ;;
    no-npm)
      ! grep -q '^npm' "$m/log" || problem "npm was called: $(grep '^npm' "$m/log")" ;;
    ran-agent)
      want="$(printf '%q ' --server https://jobs.example --dir '/tmp/dl dir' --headless)"
      [ "$(cat "$m/agent-args" 2>/dev/null)" = "$want" ] ||
        problem "the agent ran with: $(cat "$m/agent-args" 2>/dev/null || echo '(not run)')" ;;
    none-started)
      ! grep -q '^started' "$m/log" || problem "services started: $(grep '^started' "$m/log" | tr '\n' ' ')" ;;
    disabled=*)
      for u in $(tr ',' ' ' <<<"${c#disabled=}"); do
        [ ! -e "$m/enabled/$u" ] || problem "$u left enabled"
      done ;;
    untouched=*)
      want="${c#untouched=}"
      ! grep -E "^(systemctl|update-rc\.d)" "$m/log" | grep -q "$want" ||
        problem "$want named: $(grep -E "^(systemctl|update-rc\.d)" "$m/log" | grep "$want" | head -2)"
      if [ ! -e "$m/enabled/$want.service" ] || [ ! -e "$m/enabled/init.d:$want" ]; then problem "$want no longer enabled"; fi ;;
    policy-same)
      got="$(cd "$m/root/usr/sbin" && ls -A)"
      want="$(cd "$m/expected" && ls -A)"
      [ "$got" = "$want" ] || problem "policy folder holds [${got//$'\n'/ }], wanted [${want//$'\n'/ }]"
      if [ -e "$m/expected/policy-rc.d" ]; then
        cmp -s "$m/expected/policy-rc.d" "$m/root/usr/sbin/policy-rc.d" || problem "policy-rc.d changed"
        [ "$(stat -c '%a %Y' "$m/expected/policy-rc.d")" = "$(stat -c '%a %Y' "$m/root/usr/sbin/policy-rc.d" 2>/dev/null)" ] ||
          problem "policy-rc.d's mode or time changed"
      fi ;;
    no-warning)
      ! grep -Eq 'could not|not found' <<<"$out" || problem "warned: $(grep -E 'could not|not found' <<<"$out" | head -2)" ;;
    status=fail) [ "$status" -ne 0 ] || problem "exit status 0 after a failed install" ;;
    *) echo "unknown check $c" >&2; exit 2 ;;
  esac
}

# --- Cases --------------------------------------------------------------------
# name | installed | node | policy-rc.d | uid | systemctl, update-rc.d | apt-get | command | checks
cases=(
  "the run command on a bare machine installs the agent's packages only, through sudo, and runs the agent|none|no|none|1000|yes|ok|scripts/run|asked=agent noninteractive via-sudo no-npm none-started policy-same ran-agent"
  "the test set-up on a bare machine installs everything the tests need and runs npm ci quietly|none|no|none|0|yes|ok|scripts/setup|asked=tests no-sudo npm-ci-quiet none-started disabled=nginx.service,init.d:nginx,ngircd.service,init.d:ngircd policy-same"
  "the test command sets up for the tests|none|no|none|0|yes|ok|scripts/test -R Setup|asked=tests npm-ci-quiet"
  "with the agent's packages there, the run command calls neither apt-get nor npm|agent|no|own|0|yes|ok|scripts/run|asked=none no-npm policy-same ran-agent"
  "with everything there, the test set-up calls neither apt-get nor npm|tests|yes|own|0|yes|ok|scripts/setup|asked=none no-npm no-sudo policy-same"
  "a newly installed peer's service is neither started nor left enabled, one installed before is never named|tests-but-nginx|yes|none|0|yes|ok|scripts/setup|asked=nginx-light none-started disabled=nginx.service,init.d:nginx untouched=ngircd policy-same"
  "without systemctl and update-rc.d a new peer still does not start|tests-but-nginx|yes|none|1000|no|ok|scripts/setup|asked=nginx-light none-started untouched=ngircd policy-same no-warning"
  "the machine's own policy-rc.d is back byte for byte after the install|tests-but-nginx|yes|own|1000|yes|ok|scripts/setup|none-started disabled=nginx.service,init.d:nginx policy-same"
  "the machine's own policy-rc.d is back byte for byte after a failed install, and what got in is disabled|tests-but-nginx|yes|own|0|yes|fail|scripts/setup|status=fail none-started disabled=nginx.service,init.d:nginx untouched=ngircd policy-same"
  "a failed install on a machine without a policy-rc.d leaves none|tests-but-nginx|yes|none|1000|yes|fail|scripts/setup|status=fail none-started policy-same"
  "the run command first puts back a policy-rc.d that a killed run left|agent|no|left|0|yes|ok|scripts/run|asked=none policy-same ran-agent"
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name installed node policy uid tools apt command checks <<<"$c"
  m="$work/machine"
  make_machine "$m" "$installed" "$node" "$policy" "$uid" "$tools" "$apt"
  read -ra cmd <<<"$command"
  [ "${cmd[0]}" = scripts/run ] && cmd+=(--server https://jobs.example --dir '/tmp/dl dir' --headless)
  status=0
  out="$(cd "$m/tree" && env -i HOME="$m" PATH="$m/bin:$sysbin" FERROVANE_SETUP_ROOT="$m/root" "${cmd[@]}" 2>&1)" || status=$?
  problems=()
  [ "$status" -eq 0 ] || [[ " $checks " == *" status=fail "* ]] || problem "exit status $status"
  for k in $checks; do check "$m" "$k"; done
  if ((${#problems[@]})); then
    echo "FAIL $name"
    printf '    %s\n' "${problems[@]}"
    echo "    output:"; sed 's/^/      /' <<<"$out"
    echo "    calls:"; sed 's/^/      /' "$m/log"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done

echo "$((${#cases[@]} - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
