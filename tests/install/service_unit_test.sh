#!/usr/bin/env bash
# The installed systemd unit: `systemd-analyze verify` accepts it, and its
# exposure as `systemd-analyze security --offline` rates it stays low.
#
# verify checks that ExecStart names an executable and that the manual
# page of Documentation= exists, so it reads a copy of the unit whose
# ExecStart names the DESTDIR copy of the program, with MANPATH at the
# DESTDIR manual pages. Without a server program in this build, the unit
# comes from its template, with /bin/true as the program.
#
# Then the installed server runs with the very arguments the unit gives it,
# as systemd would expand them (state and credentials in a scratch folder,
# a loopback port), both for HTTPS and for the reverse-proxy settings of
# the options file, and stops cleanly on SIGTERM within TimeoutStopSec.
#
# service_unit_test.sh CMAKE BUILD_DIR SOURCE_DIR HAVE_SERVER(0|1)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cmake=$1 build=$2 source_dir=$3 have_server=$4
need_tool systemd-analyze systemd
make_scratch

# The overall exposure, times ten, that the unit must not exceed; the unit
# rates 1.4 (systemd 252). Binding port 443 and reaching the network are
# what remains.
max_exposure=15

root=$scratch/root
DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$scratch/install.log"
unit=$scratch/sarvolin-server.service
if [ "$have_server" = 1 ]; then
  program=$root/usr/sbin/sarvolin-server
  sed "s|^ExecStart=/usr/sbin/sarvolin-server |ExecStart=$program |" \
    "$root/usr/lib/systemd/system/sarvolin-server.service" >"$unit"
  grep -q "^ExecStart=$program " "$unit" || fail "the unit's ExecStart does not name /usr/sbin/sarvolin-server"
else
  echo "note: this build has no sarvolin-server target; checking the unit template with /bin/true"
  sed -e 's|@SV_CONFDIR@|/etc/sarvolin-server|g' -e 's|@SV_SERVER_PROGRAM@|/bin/true|' \
    "$source_dir/packaging/sarvolin-server.service.in" >"$unit"
  # The manual page is installed with the server only.
  mkdir -p "$root/usr/share/man/man8"
  gzip -9nc "$source_dir/man/sarvolin-server.8" >"$root/usr/share/man/man8/sarvolin-server.8.gz"
fi

if ! output=$(MANPATH=$root/usr/share/man systemd-analyze verify "$unit" 2>&1) || [ -n "$output" ]; then
  fail "systemd-analyze verify: $output"
fi

status=0
report=$(systemd-analyze security --offline=true --threshold=$max_exposure "$unit" 2>&1) || status=$?
echo "$report" | tail -n 1
if [ "$status" -ne 0 ]; then
  echo "$report" | grep '✗' >&2 || true
  fail "exposure above $((max_exposure / 10)).$((max_exposure % 10)) (status $status)"
fi

# The settings the service is built around, one by one: a check that
# the rating alone would let slip (each is worth little in the sum).
while read -r setting; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done <<'SETTINGS'
DynamicUser=yes
StateDirectory=sarvolin-server
AmbientCapabilities=CAP_NET_BIND_SERVICE
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
NoNewPrivileges=yes
ProtectSystem=strict
UMask=0077
Restart=on-failure
KillSignal=SIGTERM
SETTINGS

# unit_value KEY [FILE]: the value of the first KEY= line, commented or
# not, without the quotes around it.
unit_value() {
  sed -n "s/^#\{0,1\}$1=//p" "${2:-$unit}" | head -n 1 | sed 's/^"\(.*\)"$/\1/'
}

# run_as_service NAME TLS-ARGUMENTS OPTIONS: starts the server with the
# unit's ExecStart, expanded, waits until it listens, stops it with SIGTERM.
run_as_service() {
  local name=$1 tls=$2 options=$3
  echo "== the server as the unit starts it: $name"
  local state=$scratch/$name/state out=$scratch/$name/out
  mkdir -p "$state"
  local command_line
  command_line=$(unit_value ExecStart)
  command_line=${command_line//'${SARVOLIN_SERVER_DATABASE}'/$state/results.db}
  command_line=${command_line//\/var\/lib\/sarvolin-server\//$state/}
  command_line=${command_line//'$SARVOLIN_SERVER_TLS'/$tls}
  command_line=${command_line//'$SARVOLIN_SERVER_OPTIONS'/$options}
  local -a argv
  read -r -a argv <<<"$command_line"
  (cd "$state" && exec "${argv[@]}") >"$out" 2>&1 &
  local pid=$! tenths=0
  until grep -q 'listening on' "$out"; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$tenths" -ge 100 ]; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      fail "$name: the server did not start: ${argv[*]}: $(cat "$out")"
      return
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done

  kill -TERM "$pid"
  local stop_limit
  stop_limit=$(unit_value TimeoutStopSec | tr -dc 0-9)
  tenths=0
  while kill -0 "$pid" 2>/dev/null && [ "$tenths" -lt $((stop_limit * 10)) ]; do
    sleep 0.1
    tenths=$((tenths + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "$name: still running ${stop_limit}s after SIGTERM"
  fi
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$name: exit status $status after SIGTERM: $(cat "$out")"
  [ -f "$state/results.db" ] || fail "$name: no database in the state folder"
  [ "$(stat -c %a "$state/secret" 2>/dev/null)" = 600 ] || fail "$name: the secret is not a 0600 file"
}

if [ "$have_server" = 1 ]; then
  need_tool openssl openssl
  credentials=$scratch/credentials
  mkdir -p "$credentials"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -keyout "$credentials/key.pem" -out "$credentials/cert.pem" 2>/dev/null
  loopback="--listen 127.0.0.1:0"
  options_file=$root/etc/sarvolin-server/options
  default_tls=$(sed -n 's/^Environment="SARVOLIN_SERVER_TLS=\(.*\)"$/\1/p' "$unit")
  [ -n "$default_tls" ] || fail "the unit sets no default SARVOLIN_SERVER_TLS"
  run_as_service https "${default_tls//%d/$credentials}" "$loopback"
  run_as_service behind-proxy "$(unit_value SARVOLIN_SERVER_TLS "$options_file")" \
    "$(unit_value SARVOLIN_SERVER_OPTIONS "$options_file") $loopback"
else
  echo "SKIP (running the server): this build has no sarvolin-server target"
fi

finish
