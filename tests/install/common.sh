# Shared by the installation tests: reporting, skipping, and the tools.
# Sourced by bash scripts that run with `set -euo pipefail`.

failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# ctest counts exit status 77 as skipped (SKIP_RETURN_CODE).
skip() {
  echo "SKIP: $*"
  exit 77
}

# need_tool COMMAND DEBIAN-PACKAGE: skip when a tool is missing locally.
need_tool() {
  command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (apt-get install $2)"
}

# A scratch folder removed when the script ends, however it ends.
make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/sv-install-test.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
}

# expect_same WHAT EXPECTED ACTUAL: compares two texts line by line.
expect_same() {
  if [ "$2" != "$3" ]; then
    fail "$1 differs (- expected, + actual):"
    diff -u <(printf '%s\n' "$2") <(printf '%s\n' "$3") | tail -n +3 >&2 || true
  fi
}

# expect_contains WHAT TEXT NEEDLE
expect_contains() {
  case "$2" in
    *"$3"*) ;;
    *) fail "$1 lacks '$3': $2" ;;
  esac
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
