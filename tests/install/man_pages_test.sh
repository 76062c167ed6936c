#!/usr/bin/env bash
# Both manual pages render without a single warning, in groff (what man
# uses) and in mandoc's strict check.
#
# man_pages_test.sh SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"
source_dir=$1
need_tool groff groff-base
need_tool mandoc mandoc

for page in "$source_dir/man/sarvolin.1" "$source_dir/man/sarvolin-server.8"; do
  echo "== $page"
  # groff's status stays 0 on warnings: what it writes is the verdict.
  status=0
  output=$(groff -ww -z -mandoc "$page" 2>&1) || status=$?
  [ "$status" -eq 0 ] && [ -z "$output" ] || fail "groff -ww -z -mandoc $page (status $status): $output"

  # mandoc looks each cross-reference up in the manuals installed here; the
  # project's own pages and those of tools not installed are not, so those
  # lookups alone are let through.
  output=$(mandoc -T lint -W style "$page" 2>&1 |
    grep -v -e 'STYLE: referenced manual not found' -e 'outdated mandoc.db' || true)
  [ -z "$output" ] || fail "mandoc -T lint $page: $output"
done
finish
