#!/usr/bin/env bash
# scripts/setup, scripts/run, scripts/test's and scripts/fuzz's set-up on
# made-up machines: stand-ins for dpkg-query, apt-get, sudo, systemctl,
# update-rc.d, npm, node, cmake, ctest and id record what they are asked, in a
# copy of the scripts whose policy-rc.d and lock file live under a temporary
# root. Nothing is installed or built. Runs can be interrupted, or run two at
# once, while their apt-get install waits at a gate (a fifo).
#   setup_scripts_test.sh SOURCE_ROOT
set -euo pipefail

source_root="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

agent_packages="g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libcpp-httplib-dev libfmt-dev ca-certificates"
test_only_packages="googletest libgtest-dev libgmock-dev nginx-light curl ngircd iroffer openssl
  chromium fonts-liberation clang-16 libclang-rt-16-dev llvm-16 nodejs npm"
test_packages="$agent_packages $test_only_packages"

# The real tools the scripts use, alone on PATH beside the stand-ins, so that
# the machine's own node, npm, systemctl and update-rc.d stay out of sight.
sysbin="$work/sysbin"
mkdir -p "$sysbin"
# shellcheck disable=SC2046
ln -s $(type -P bash sh env dirname basename cat cp mv rm mkdir chmod cmp grep sed awk sort comm tee \
  mktemp nproc tr touch head tail cut stat ls wc find flock) "$sysbin/"

# --- The made-up machine ------------------------------------------------------
# $m/bin: the stand-ins; each finds its machine from its own path.
# $m/db/<package>: an installed package, holding the list of files it ships.
# $m/config-files/<package>: a removed package whose configuration files stayed.
# $m/enabled/<unit> or init.d:<name>: an enabled service.
# $m/log: one line per call of a stand-in, "[sudo]" when sudo ran it.
# $m/ships/<package>, $m/deps/<package>: what apt-get would install.
# $m/uid, $m/apt (ok or fail): what id says, how apt-get ends.
# $m/gate, $m/reached (fifos, when there): the first apt-get install takes the
# gate, writes its caller's process id to reached and waits for a line on it.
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
stand_in dpkg-query 'row() { # format package [config-files]
  local f="$1" arch="$2" want="install" status="${3:-installed}"
  [[ "$2" == lib* ]] && arch="$2:amd64"
  [ "$status" = installed ] || want=deinstall
  f="${f//"\${Status}"/$want ok $status}"
  f="${f//"\${db:Status-Status}"/$status}"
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
      for p in "$m"/config-files/*; do [ -e "$p" ] && row "$fmt" "${p##*/}" config-files; done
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
# Installs each package and its dependencies, enables their units and init
# scripts as the maintainer scripts do, and starts them as invoke-rc.d does
# unless the policy-rc.d answers 101; says what the policy-rc.d answers before
# and after the gate.
stand_in apt-get 'log "apt-get$(via) DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*"
[ "$1" = install ] || exit 0
policy="$m/root/usr/sbin/policy-rc.d"
policy_answer() {
  local answer=0
  [ -x "$policy" ] || { echo none; return; }
  "$policy" nginx start || answer=$?
  [ "$answer" -eq 101 ] && echo forbids || echo allows
}
log "policy-rc.d during apt-get install: $(policy_answer)"
if mv "$m/gate" "$m/gate.taken" 2>/dev/null; then
  echo "$PPID" >"$m/reached"
  read -r _ <"$m/gate.taken"
  log "policy-rc.d during apt-get install: $(policy_answer)"
fi
install_one() {
  local p="$1" f name answer d
  [ -e "$m/db/$p" ] && return
  if [ -e "$m/deps/$p" ]; then
    while read -r d; do install_one "$d"; done <"$m/deps/$p"
  fi
  if [ -e "$m/ships/$p" ]; then echo "$(<"$m/ships/$p")" >"$m/db/$p"; else : >"$m/db/$p"; fi
  rm -f "$m/config-files/$p"
  case "$p" in nodejs) cp "$m/commands/node" "$m/bin/" ;; npm) cp "$m/commands/npm" "$m/bin/" ;; esac
  while read -r f; do
    case "$f" in
      */system/*/*) continue ;;
      /lib/systemd/system/* | /usr/lib/systemd/system/*) name="${f##*/}"; : >"$m/enabled/$name" ;;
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
# service in a dependency, whose units are in one of these forms: lib (as in
# Debian 12), usr-lib (as in later releases) or timers (units of every kind
# that starts a service, and a drop-in folder).
declare -A ships_nginx_common=(
  [lib]="/usr/sbin/nginx
/lib/systemd/system/nginx.service
/etc/init.d/nginx"
  [usr-lib]="/usr/sbin/nginx
/usr/lib/systemd/system/nginx.service
/etc/init.d/nginx"
  [timers]="/usr/sbin/nginx
/lib/systemd/system/nginx.service
/lib/systemd/system/nginx.service.d/limits.conf
/lib/systemd/system/nginx-logrotate.timer
/lib/systemd/system/nginx-reload.path
/etc/init.d/nginx"
)
ships_ngircd="/usr/sbin/ngircd
/lib/systemd/system/ngircd.service
/etc/init.d/ngircd
/usr/share/doc/ngircd/examples/init.d/ngircd-extra"

# A fresh machine: installed = none, agent, tests, tests-but-nginx or
# tests-nginx-removed (nginx-common left with its configuration files, its
# services still enabled, as a removal leaves them); policy = none, own (the
# machine's own policy-rc.d) or left (a killed run's).
make_machine() { # dir installed node policy uid tools apt units
  local m="$1" installed="$2" node="$3" policy="$4" p f
  rm -rf "$m"
  mkdir -p "$m"/{db,config-files,enabled,ships,deps,expected,root/usr/sbin,root/run/lock} \
    "$m"/tree/{tests/browser,build/release/src,build/fuzz}
  cp -R "$stand_ins" "$m/bin"
  cp -R "$stand_ins" "$m/commands"
  local absent=()
  [ "$node" = yes ] || absent+=(node npm)
  [ "$6" = yes ] || absent+=(systemctl update-rc.d)
  ((${#absent[@]} == 0)) || rm "${absent[@]/#/$m/bin/}"
  echo "$5" >"$m/uid"
  echo "$7" >"$m/apt"
  : >"$m/log"

  echo "${ships_nginx_common[$8]}" >"$m/ships/nginx-common"
  echo "$ships_ngircd" >"$m/ships/ngircd"
  echo nginx-common >"$m/deps/nginx-light"
  case "$installed" in
    none) ;;
    agent) for p in $agent_packages; do : >"$m/db/$p"; done ;;
    tests | tests-but-nginx | tests-nginx-removed)
      for p in $test_packages nginx-common; do
        if [ -e "$m/ships/$p" ]; then echo "$(<"$m/ships/$p")" >"$m/db/$p"; else : >"$m/db/$p"; fi
      done
      : >"$m/enabled/ngircd.service"
      : >"$m/enabled/init.d:ngircd" ;;
  esac
  case "$installed" in tests-but-nginx | tests-nginx-removed) rm "$m/db/nginx-light" "$m/db/nginx-common" ;; esac
  if [ "$installed" = tests-nginx-removed ]; then
    cp "$m/ships/nginx-common" "$m/config-files/"
    while read -r f; do
      case "$f" in */system/*/*) ;; */systemd/system/*) : >"$m/enabled/${f##*/}" ;; /etc/init.d/*) : >"$m/enabled/init.d:${f##*/}" ;; esac
    done <"$m/ships/nginx-common"
  fi

  cp -R "$source_root/scripts" "$m/tree/"
  cp "$source_root"/tests/browser/package{,-lock}.json "$m/tree/tests/browser/"
  if [ "$installed" = tests ]; then
    mkdir "$m/tree/tests/browser/node_modules"
    cp "$m/tree/tests/browser/package-lock.json" "$m/tree/tests/browser/node_modules/.ferrovane-package-lock.json"
  fi
  printf '#!/bin/bash\nprintf "%%q " "$@" >"%s/agent-args"\n' "$m" >"$m/tree/build/release/src/ferrovane"
  # A fuzz target as scripts/fuzz would have built it.
  printf '#!/bin/bash\necho "stat::number_of_executed_units: 1"\n' >"$m/tree/build/fuzz/json_wire"
  chmod +x "$m/tree/build/release/src/ferrovane" "$m/tree/build/fuzz/json_wire"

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

asked_for() { # one line per apt-get install call: its packages, sorted
  local line
  { grep '^apt-get.* install ' "$m/log" || true; } | while read -r line; do
    awk '{ s = 0; for (i = 2; i <= NF; i++) if (s && $i !~ /^-/) print $i; else if ($i == "install") s = 1 }' <<<"$line" |
      sort | tr '\n' ' '
    echo
  done
}

# The policy-rc.d's moves, as sudo runs them.
sudo_moved() { # from to
  grep -Eq "^sudo mv( -f)? $1 $2\$" "$m/log"
}

check() { # machine-dir check
  local m="$1" c="$2" want got part
  local policy="$m/root/usr/sbin/policy-rc.d"
  case "$c" in
    asked=none)
      ! grep -q '^apt-get' "$m/log" || problem "apt-get was called: $(grep '^apt-get' "$m/log" | head -2)" ;;
    asked=*)
      # The packages of each install call in turn, the calls separated by "/".
      want=""
      while read -rd / part; do
        case "$part" in agent) part="$agent_packages" ;; tests) part="$test_packages" ;; test-only) part="$test_only_packages" ;; esac
        want+="$(tr -s ' \n,' '\n' <<<"$part" | grep . | sort | tr '\n' ' ')"$'\n'
      done <<<"${c#asked=}/"
      got="$(asked_for)"$'\n'
      [ "$got" = "$want" ] || problem "apt-get install asked for: ${got//$'\n'/ / }wanted: ${want//$'\n'/ / }" ;;
    noninteractive)
      grep -q '^apt-get[^ ]* DEBIAN_FRONTEND=noninteractive install ' "$m/log" ||
        problem "apt-get install ran without DEBIAN_FRONTEND=noninteractive" ;;
    via-sudo)
      ! grep -Eq '^(apt-get|systemctl|update-rc\.d) ' "$m/log" || problem "a package tool ran without sudo" ;;
    no-sudo)
      ! grep -Eq '^sudo|\[sudo\]' "$m/log" || problem "sudo was used: $(grep -E '^sudo|\[sudo\]' "$m/log" | head -2)" ;;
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
    policy-held)
      # Whenever apt-get looked, before and after its gate, no service could start.
      grep -q '^policy-rc.d during apt-get install: ' "$m/log" || problem "apt-get install never ran"
      ! grep '^policy-rc.d during apt-get install: ' "$m/log" | grep -qv ': forbids$' ||
        problem "while apt-get installed, the policy-rc.d: $(grep '^policy-rc.d during' "$m/log" | sed 's/.*: //' | tr '\n' ' ')" ;;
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
        cmp -s "$m/expected/policy-rc.d" "$policy" || problem "policy-rc.d changed"
        [ "$(stat -c '%a %Y' "$m/expected/policy-rc.d")" = "$(stat -c '%a %Y' "$policy" 2>/dev/null)" ] ||
          problem "policy-rc.d's mode or time changed"
      fi ;;
    policy-via-sudo)
      # A run that is not root changes the root-owned folder through sudo only.
      if [ -e "$m/expected/policy-rc.d" ]; then
        sudo_moved "$policy" "$policy.ferrovane-saved" || problem "the machine's policy-rc.d was not moved aside through sudo"
        sudo_moved "$policy.ferrovane-saved" "$policy" || problem "the machine's policy-rc.d was not moved back through sudo"
      else
        grep -Eq "^sudo rm( -f)? $policy\$" "$m/log" || problem "our policy-rc.d was not removed through sudo"
      fi ;;
    waited)
      [ "$waited" = yes ] || problem "the second run did not wait for the first: it $waited" ;;
    no-warning)
      ! grep -Eq 'could not|not found' <<<"$out" || problem "warned: $(grep -E 'could not|not found' <<<"$out" | head -2)" ;;
    status=fail) [ "${status[1]}" -ne 0 ] || problem "exit status 0 after a failed install" ;;
    status=*) [ "${status[1]}" = "${c#status=}" ] || problem "exit status ${status[1]}, wanted ${c#status=}" ;;
    *) echo "unknown check $c" >&2; exit 2 ;;
  esac
}

# --- Runs ---------------------------------------------------------------------
# A run of a command in the made-up tree, in the background, with only the
# stand-ins and the real tools on PATH, and SIGINT and SIGTERM at their
# defaults (a background job of a script starts with SIGINT ignored). Its
# output goes to $m/out.N, its exit status, once it ends, to $m/status.N.
start() { # n command...
  local n="$1" s=0
  shift
  [ "$1" = scripts/run ] && set -- "$@" --server https://jobs.example --dir '/tmp/dl dir' --headless
  {
    env -C "$m/tree" -i --default-signal=INT,TERM HOME="$m" PATH="$m/bin:$sysbin" FERROVANE_SETUP_ROOT="$m/root" \
      "$@" >"$m/out.$n" 2>&1 || s=$?
    echo "$s" >"$m/status.$n"
  } &
}
ended() { [ -s "$m/status.$1" ]; }

# Polls up to a minute until the run ends, or (given) until its output has a
# line that starts with the text.
await() { # n [text]
  local i
  for ((i = 0; i < 3000; i++)); do
    ended "$1" && return 0
    [ -n "${2:-}" ] && grep -q "^$2" "$m/out.$1" 2>/dev/null && return 0
    sleep 0.02
  done
  return 1
}

# The process id of the script whose apt-get install reached the gate.
reached_gate() {
  read -t 60 -r script_pid <&"$reached" || { problem "apt-get install never reached its gate"; return 1; }
}

# Polls (up to 5 s) until the script sleeps, which it does only in waiting for
# its apt-get: the signal must find it there, as during a real install.
await_child_wait() { # pid
  local stat i
  for ((i = 0; i < 500; i++)); do
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
    stat="${stat##*) }"
    [ "${stat%% *}" = S ] && return 0
    sleep 0.01
  done
}

# Runs the command form of a case: "COMMAND"; "SIGNAL COMMAND", which sends
# the signal to the script while its apt-get install waits at the gate; or
# "FIRST & SECOND", which starts the second while the first's apt-get install
# waits at the gate, under the second uid when the case names two ("1000,0"),
# and sets waited to yes if the second says it waits for the lock before it
# ends. Sets status[N] and out (every run's output).
run() { # command uids
  local form="$1" first second n runs=1 gated=no
  status=() waited="never said it waits"
  if [[ "$form" == *" & "* || "$form" =~ ^(INT|TERM)\  ]]; then
    gated=yes
    mkfifo "$m/gate" "$m/reached"
    exec {gate}<>"$m/gate" {reached}<>"$m/reached"
  fi
  case "$form" in
    INT\ * | TERM\ *)
      read -ra first <<<"${form#* }"
      start 1 "${first[@]}"
      if reached_gate; then
        await_child_wait "$script_pid"
        kill -s "${form%% *}" "$script_pid"
      fi ;;
    *" & "*)
      read -ra first <<<"${form%% & *}"
      read -ra second <<<"${form#* & }"
      start 1 "${first[@]}"
      if reached_gate; then
        echo "${2#*,}" >"$m/uid"
        start 2 "${second[@]}"
        runs=2
        await 2 "setup: waiting for another set-up run" || true
        if ended 2; then waited="ended first"; elif grep -q "^setup: waiting for another" "$m/out.2"; then waited=yes; fi
      fi ;;
    *)
      read -ra first <<<"$form"
      start 1 "${first[@]}" ;;
  esac
  [ "$gated" = no ] || echo open >&"$gate"
  for ((n = 1; n <= runs; n++)); do
    if await "$n"; then status[n]="$(<"$m/status.$n")"; else problem "run $n did not end within a minute"; fi
  done
  [ "$gated" = no ] || exec {gate}<&- {reached}<&-
  out="$(cat "$m"/out.*)"
}

# --- Cases --------------------------------------------------------------------
# name | installed | node | policy-rc.d | uid(s) | systemctl, update-rc.d | apt-get | nginx units | command | checks
cases=(
  "the run command on a bare machine installs the agent's packages only, through sudo, and runs the agent|none|no|none|1000|yes|ok|lib|scripts/run|asked=agent noninteractive via-sudo no-npm none-started policy-same ran-agent"
  "the test set-up on a bare machine installs everything the tests need and runs npm ci quietly|none|no|none|0|yes|ok|lib|scripts/setup|asked=tests no-sudo npm-ci-quiet none-started disabled=nginx.service,init.d:nginx,ngircd.service,init.d:ngircd policy-same"
  "the test command sets up for the tests|none|no|none|0|yes|ok|lib|scripts/test -R Setup|asked=tests npm-ci-quiet"
  "the fuzz command sets up for the tests, clang 16 and libFuzzer among them|none|no|none|0|yes|ok|lib|scripts/fuzz --seconds 1 json_wire|asked=tests none-started"
  "with the agent's packages there, the run command calls neither apt-get nor npm|agent|no|own|0|yes|ok|lib|scripts/run|asked=none no-npm policy-same ran-agent"
  "with everything there, the test set-up calls neither apt-get nor npm|tests|yes|own|0|yes|ok|lib|scripts/setup|asked=none no-npm no-sudo policy-same"
  "with everything there, a run that is not root asks sudo for nothing, not even for the lock file|tests|yes|own|1000|yes|ok|lib|scripts/setup|asked=none no-npm no-sudo policy-same"
  "a newly installed peer's service is neither started nor left enabled, one installed before is never named|tests-but-nginx|yes|none|0|yes|ok|lib|scripts/setup|asked=nginx-light none-started disabled=nginx.service,init.d:nginx untouched=ngircd policy-same"
  "a new peer's units under /usr/lib/systemd/system are left disabled too|tests-but-nginx|yes|none|0|yes|ok|usr-lib|scripts/setup|asked=nginx-light none-started disabled=nginx.service,init.d:nginx untouched=ngircd"
  "a new peer's timer and path units, which would start its service, are left disabled too|tests-but-nginx|yes|none|0|yes|ok|timers|scripts/setup|asked=nginx-light none-started disabled=nginx.service,nginx-logrotate.timer,nginx-reload.path,init.d:nginx untouched=ngircd"
  "a package left with its configuration files counts as new: its services are disabled once it is installed again|tests-nginx-removed|yes|none|0|yes|ok|lib|scripts/setup|asked=nginx-light none-started disabled=nginx.service,init.d:nginx untouched=ngircd policy-same"
  "without systemctl and update-rc.d a new peer still does not start|tests-but-nginx|yes|none|1000|no|ok|lib|scripts/setup|asked=nginx-light none-started untouched=ngircd policy-same no-warning"
  "the machine's own policy-rc.d goes aside and comes back byte for byte through sudo after the install|tests-but-nginx|yes|own|1000|yes|ok|lib|scripts/setup|none-started disabled=nginx.service,init.d:nginx policy-same policy-via-sudo"
  "the machine's own policy-rc.d is back byte for byte after a failed install, and what got in is disabled|tests-but-nginx|yes|own|0|yes|fail|lib|scripts/setup|status=fail none-started disabled=nginx.service,init.d:nginx untouched=ngircd policy-same"
  "a failed install on a machine without a policy-rc.d leaves none, removed through sudo|tests-but-nginx|yes|none|1000|yes|fail|lib|scripts/setup|status=fail none-started policy-same policy-via-sudo"
  "the run command first puts back a policy-rc.d that a killed run left|agent|no|left|0|yes|ok|lib|scripts/run|asked=none policy-same ran-agent"
  "SIGINT to the set-up alone during apt-get ends it: the policy-rc.d is back, what got in is disabled, npm ci never runs|tests-but-nginx|yes|own|1000|yes|ok|lib|INT scripts/setup|status=130 no-npm none-started policy-held disabled=nginx.service,init.d:nginx policy-same policy-via-sudo"
  "SIGTERM to the set-up alone during apt-get ends it the same way|tests-but-nginx|yes|none|0|yes|ok|lib|TERM scripts/setup|status=143 no-npm none-started policy-held disabled=nginx.service,init.d:nginx policy-same"
  "the test command started during the run command's install waits for it, then installs only what is still missing|none|no|none|1000,0|yes|ok|lib|scripts/run & scripts/test -R Setup|waited asked=agent/test-only policy-held none-started disabled=nginx.service,init.d:nginx,ngircd.service,init.d:ngircd policy-same ran-agent npm-ci-quiet"
  "the test command started during the run command's install, with the machine's own policy-rc.d, which neither hands back early|none|no|own|1000,0|yes|ok|lib|scripts/run & scripts/test -R Setup|waited asked=agent/test-only policy-held none-started disabled=nginx.service,init.d:nginx,ngircd.service,init.d:ngircd policy-same ran-agent"
  "the run command started during the test command's install waits for it, then finds nothing missing|none|no|none|0,1000|yes|ok|lib|scripts/test -R Setup & scripts/run|waited asked=tests policy-held none-started disabled=nginx.service,init.d:nginx,ngircd.service,init.d:ngircd policy-same ran-agent"
  "the run command started during the test command's install, with the machine's own policy-rc.d, which neither hands back early|none|no|own|0|yes|ok|lib|scripts/test -R Setup & scripts/run|waited asked=tests policy-held none-started disabled=nginx.service,init.d:nginx,ngircd.service,init.d:ngircd policy-same ran-agent"
)

failures=0
index=0
for c in "${cases[@]}"; do
  IFS='|' read -r name installed node policy uids tools apt units command checks <<<"$c"
  # A machine of its own for each case: nothing a run left behind meets the next.
  index=$((index + 1))
  m="$work/machine.$index"
  make_machine "$m" "$installed" "$node" "$policy" "${uids%%,*}" "$tools" "$apt" "$units"
  problems=()
  run "$command" "$uids"
  for n in "${!status[@]}"; do
    [ "${status[n]}" -eq 0 ] || [[ " $checks " == *" status="* ]] || problem "run $n: exit status ${status[n]}"
  done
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
