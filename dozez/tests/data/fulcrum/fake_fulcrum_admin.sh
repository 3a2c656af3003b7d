#!/bin/sh
# Stands in for FulcrumAdmin: records its arguments and, for "-p PORT stop", ends the fake
# server. Exits 1 when there is no server to stop, 2 for any other command.
here=$(dirname "$0")
echo "$*" >> "$here/admin.args"
echo "admin output nobody reads"
[ "$1" = "-p" ] && [ "$3" = "stop" ] && [ $# -eq 3 ] || exit 2
[ -f "$here/fulcrum.pid" ] || exit 1
kill -TERM "$(cat "$here/fulcrum.pid")"
