#!/usr/bin/env bash
# lintian on the packages that the packages test built: no errors. The
# warnings and notes it still gives are printed for the reader.
#
# lintian_test.sh PACKAGE_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"
out=$1
need_tool lintian lintian

shopt -s nullglob
debs=("$out"/*.deb)
[ "${#debs[@]}" -gt 0 ] || { fail "no packages in $out (the packages test makes them)"; finish; }

status=0
report=$(lintian --display-level '>=info' --fail-on error --tag-display-limit 0 "${debs[@]}" 2>&1) || status=$?
echo "$report" | grep -v 'running with root privileges' || true
if [ "$status" -ne 0 ] || grep -q '^E: ' <<<"$report"; then
  fail "lintian reports errors (status $status)"
fi
finish
