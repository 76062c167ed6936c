#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR, for the prefix a package uses
# and for a local one: exactly the expected files with the expected modes,
# configuration where that prefix keeps it, a unit that names the installed
# program, and installed programs that run.
#
# installed_tree_test.sh CMAKE BUILD_DIR HAVE_SERVER(0|1)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cmake=$1 build=$2 have_server=$3
make_scratch

# expected_files PREFIX CONFDIR: "mode path" of every file, paths relative
# to DESTDIR, sorted.
expected_files() {
  local p=${1#/} etc=${2#/}
  {
    echo "755 $p/bin/sarvolin"
    echo "644 $p/share/man/man1/sarvolin.1.gz"
    echo "644 $p/share/doc/sarvolin/copyright"
    echo "644 $p/share/doc/sarvolin/changelog.Debian.gz"
    if [ "$have_server" = 1 ]; then
      echo "755 $p/sbin/sarvolin-server"
      echo "644 $p/share/man/man8/sarvolin-server.8.gz"
      echo "644 $p/share/doc/sarvolin-server/copyright"
      echo "644 $p/share/doc/sarvolin-server/changelog.Debian.gz"
      echo "644 $p/lib/systemd/system/sarvolin-server.service"
      echo "644 $etc/options"
    fi
  } | sort
}

check_unit() {
  local unit=$1 prefix=$2 confdir=$3
  local text
  text=$(cat "$unit")
  expect_contains "$unit" "$text" "
ExecStart=$prefix/sbin/sarvolin-server --database "
  expect_contains "$unit" "$text" "
EnvironmentFile=-$confdir/options
"
  expect_contains "$unit" "$text" "
LoadCredential=cert.pem:$confdir/cert.pem
LoadCredential=key.pem:$confdir/key.pem
"
  if grep -n '@SV_' "$unit" >&2; then
    fail "$unit keeps a template placeholder"
  fi
}

check_programs() {
  local root=$1 prefix=$2 output status
  local client=$root$prefix/bin/sarvolin
  status=0
  output=$("$client" -h) || status=$?
  expect_same "installed sarvolin -h (status $status)" "usage: $client [-v|--verbose]" "$output"

  if [ "$have_server" != 1 ]; then
    echo "note: this build has no sarvolin-server target; the server's files are not checked"
    return
  fi
  local server=$root$prefix/sbin/sarvolin-server
  status=0
  output=$("$server" --help 2>&1) || status=$?
  [ "$status" -eq 0 ] || fail "installed sarvolin-server --help exits with $status: $output"
  expect_contains "installed sarvolin-server --help" "$output" "--database"
}

# prefix, configuration folder for that prefix
while read -r prefix confdir; do
  root=$scratch/root$(echo "$prefix" | tr / _)
  echo "== prefix $prefix"
  DESTDIR=$root "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; fail "cmake --install --prefix $prefix"; continue; }

  actual=$(cd "$root" && find . -type f -printf '%m %P\n' -o -type l -printf 'link %P\n' | sort)
  expect_same "files installed under $prefix" "$(expected_files "$prefix" "$confdir")" "$actual"
  odd_dirs=$(cd "$root" && find . -type d ! -perm 755 -printf '%m %P\n')
  [ -z "$odd_dirs" ] || fail "folders not 0755 under $prefix: $odd_dirs"

  check_programs "$root" "$prefix"
  if [ "$have_server" = 1 ]; then
    check_unit "$root$prefix/lib/systemd/system/sarvolin-server.service" "$prefix" "$confdir"
  fi
done <<'CASES'
/usr /etc/sarvolin-server
/usr/local /usr/local/etc/sarvolin-server
/opt/sarvolin /opt/sarvolin/etc/sarvolin-server
CASES

finish
