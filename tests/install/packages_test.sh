#!/usr/bin/env bash
# Builds the Debian packages with cpack into OUT_DIR (left there for the
# lintian test) and reads them back with dpkg-deb: names, versions, exact
# file lists with owners and modes, run-time dependencies, conffiles,
# stripped programs, reproducibly compressed manual pages and changelogs.
#
# packages_test.sh CPACK BUILD_DIR OUT_DIR PROJECT_VERSION HAVE_SERVER(0|1)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cpack=$1 build=$2 out=$3 project_version=$4 have_server=$5
need_tool dpkg-deb dpkg
need_tool dpkg-shlibdeps dpkg-dev
need_tool readelf binutils
make_scratch

rm -rf "$out"
mkdir -p "$out"
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack"
  finish
fi
rm -rf "$out/_CPack_Packages"
arch=$(dpkg --print-architecture)

# The file list of each package: "mode owner path", as dpkg-deb -c shows
# it, sorted by path.
benchmark_files='-rwxr-xr-x root/root ./usr/bin/sarvolin
-rw-r--r-- root/root ./usr/share/doc/sarvolin/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/sarvolin/copyright
-rw-r--r-- root/root ./usr/share/man/man1/sarvolin.1.gz'
server_files='-rw-r--r-- root/root ./etc/sarvolin-server/options
-rw-r--r-- root/root ./usr/lib/systemd/system/sarvolin-server.service
-rwxr-xr-x root/root ./usr/sbin/sarvolin-server
-rw-r--r-- root/root ./usr/share/doc/sarvolin-server/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/sarvolin-server/copyright
-rw-r--r-- root/root ./usr/share/man/man8/sarvolin-server.8.gz'

# A gzip member made with -9 and -n: no file name (flag bit 3), no time
# stamp (bytes 4-7), and the "maximum compression" mark (byte 8 = 2).
check_gzip_header() {
  local what=$1 file=$2 header
  header=$(od -An -tu1 -N9 "$file" | tr -s ' ' | sed 's/^ //')
  read -r id1 id2 method flags t0 t1 t2 t3 xfl <<<"$header"
  [ "$id1 $id2 $method" = "31 139 8" ] || { fail "$what is not gzip"; return; }
  [ $((flags & 8)) -eq 0 ] || fail "$what stores a file name (gzip without -n)"
  [ "$t0$t1$t2$t3" = 0000 ] || fail "$what stores a time stamp (gzip without -n)"
  [ "$xfl" = 2 ] || fail "$what is not compressed with -9"
}

# check_package NAME FILES REQUIRED-DEPENDENCIES FORBIDDEN-DEPENDENCIES CONFFILES
check_package() {
  local name=$1 files=$2 required=$3 forbidden=$4 conffiles=$5
  echo "== $name"
  local deb=$out/${name}_${version}_${arch}.deb
  [ -f "$deb" ] || { fail "no $deb (cpack made: $(ls "$out"))"; return; }

  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb: Package is not $name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: Version is not $version"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$deb: no Maintainer"
  [ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 3 ] || fail "$deb: no long description"

  local listed
  listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3)
  expect_same "$deb file list" "$files" "$listed"
  local dirs
  dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print }')
  [ -z "$dirs" ] || fail "$deb: folders not root-owned 0755: $dirs"

  # Dependencies: the names in Depends, without versions.
  local depends names
  depends=$(dpkg-deb -f "$deb" Depends)
  names=" $(echo "$depends" | tr ',' '\n' | sed 's/^ *//;s/[ (].*//' | sed '/^$/d' | tr '\n' ' ')"
  for dependency in $required; do
    expect_contains "$deb Depends" "$names" " $dependency "
  done
  for dependency in $forbidden; do
    case "$names" in *" $dependency "*) fail "$deb depends on $dependency: $depends" ;; esac
  done

  local tree=$scratch/$name control=$scratch/$name.control
  dpkg-deb -x "$deb" "$tree"
  dpkg-deb -e "$deb" "$control"
  local actual_conffiles=""
  [ -f "$control/conffiles" ] && actual_conffiles=$(cat "$control/conffiles")
  expect_same "$deb conffiles" "$conffiles" "$actual_conffiles"

  for program in "$tree"/usr/bin/* "$tree"/usr/sbin/*; do
    [ -e "$program" ] || continue
    if readelf -S "$program" | grep -qE '\.symtab|\.debug_'; then
      fail "$deb: ${program#"$tree"} is not stripped"
    fi
  done
  for file in "$tree"/usr/share/man/man*/*.gz "$tree/usr/share/doc/$name/changelog.Debian.gz"; do
    check_gzip_header "$deb: ${file#"$tree"}" "$file"
  done

  # The newest changelog entry names this very version, and the copyright
  # file is in Debian's machine-readable format.
  local entry
  entry=$(gzip -dc "$tree/usr/share/doc/$name/changelog.Debian.gz" | head -n 1)
  expect_contains "$deb changelog's newest entry" "$entry" "sarvolin ($version) "
  head -n 1 "$tree/usr/share/doc/$name/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$deb: copyright is not in the machine-readable format"
}

version=$(dpkg-deb -f "$(ls "$out"/sarvolin_*.deb | head -n 1)" Version)
[[ $version =~ ^${project_version//./\\.}-[1-9][0-9]*$ ]] ||
  fail "package version '$version' is not $project_version with a Debian revision"

check_package sarvolin "$benchmark_files" "libc6 libssl3" "libpq5 libsqlite3-0" ""
if [ "$have_server" = 1 ]; then
  check_package sarvolin-server "$server_files" "libc6 libsqlite3-0 libpq5" "" "/etc/sarvolin-server/options"
  expected_debs=2
else
  echo "note: this build has no sarvolin-server target; only the sarvolin package is built"
  expected_debs=1
fi
debs=$(ls "$out"/*.deb | wc -l)
[ "$debs" -eq "$expected_debs" ] || fail "cpack made $debs packages, expected $expected_debs: $(ls "$out")"

finish
