#!/usr/bin/env bash
# Each program's manual page documents exactly the options that its --help
# lists (the usage line may leave out -h and --help themselves), and every
# option that the service unit and the options file pass to the server is
# one that the server takes.
#
# options_test.sh SOURCE_DIR SARVOLIN [SARVOLIN_SERVER]
set -euo pipefail
source "$(dirname "$0")/common.sh"
source_dir=$1 client=$2 server=${3:-}

# The options of a manual page: the items of its option lists
# (".It Fl v , Fl \-verbose") and its synopsis, one a line, sorted.
documented_options() {
  grep -E '^\.(It|Op|Fl)( |$)' "$1" | grep -oE 'Fl (\\-)?[a-zA-Z][a-zA-Z0-9-]*' |
    sed -E 's/^Fl //; s/^\\-/--/; s/^([a-zA-Z])/-\1/' | sort -u
}

# The options in a help text: words that begin with - or -- after a blank,
# a bracket, a bar, a comma or a parenthesis.
listed_options() {
  grep -oE '(^|[][[:space:],|(])--?[a-zA-Z][a-zA-Z0-9-]*' <<<"$1" |
    sed -E 's/^[][[:space:],|(]//' | sort -u
}

# compare NAME PAGE HELP-TEXT
compare() {
  local name=$1 page=$2 help=$3
  echo "== $name"
  local documented listed
  documented=$(documented_options "$page")
  listed=$( { listed_options "$help"; printf '%s\n' -h --help; } | sort -u)
  [ -n "$documented" ] || fail "no options found in $page"
  expect_same "$name: options in $(basename "$page") (-) against --help (+)" "$documented" "$listed"
}

compare sarvolin "$source_dir/man/sarvolin.1" "$("$client" --help)"

if [ -z "$server" ]; then
  echo "SKIP (server part): this build has no sarvolin-server target"
  finish
fi
server_help=$("$server" --help 2>&1)
compare sarvolin-server "$source_dir/man/sarvolin-server.8" "$server_help"

echo "== options the service passes"
server_options=$(listed_options "$server_help")
service_options=$(cat "$source_dir/packaging/sarvolin-server.service.in" "$source_dir/packaging/options" |
  grep -E '^#?(ExecStart|Environment|SARVOLIN_SERVER_[A-Z]+)=' | grep -oE -- '--[a-z][a-z-]*' | sort -u)
for option in $service_options; do
  grep -qx -- "$option" <<<"$server_options" || fail "the service passes $option, which sarvolin-server --help does not list"
done
finish
