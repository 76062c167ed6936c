#!/usr/bin/env bash
# A benchmark built to upload elsewhere than the default says so in its
# package's description, so it cannot pass for the default package; the
# default build's description names no server.
#
# package_url_test.sh CMAKE SOURCE_DIR DEFAULT_BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"
cmake=$1 source_dir=$2 default_build=$3
make_scratch

description() {
  # CPackConfig.cmake holds the description cpack writes into the package.
  grep '^set(CPACK_DEBIAN_BENCHMARK_DESCRIPTION' -A 12 "$1/CPackConfig.cmake"
}

other=https://results.example.org
"$cmake" -S "$source_dir" -B "$scratch/build" -G Ninja -DSARVOLIN_SUBMISSION_URL=$other \
  -DSARVOLIN_SERVER=OFF -DSARVOLIN_TESTS=OFF -DSARVOLIN_BENCH=OFF >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log" >&2; fail "configuring with $other"; finish; }
expect_contains "the description of a build for $other" "$(description "$scratch/build")" \
  "This build uploads results to $other."
case "$(description "$default_build")" in
  *"uploads results to"*) fail "the default build's description names a server" ;;
esac
finish
