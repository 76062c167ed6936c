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

# What the brief of the service promises, setting by setting: a check that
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

finish
