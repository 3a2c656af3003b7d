#!/bin/sh
# Stands in for Fulcrum: reports how it was started on both output streams, writes its pid
# beside itself, then serves (sleeps) until it is told to stop.
here=$(dirname "$0")
echo "fake fulcrum started: pid $$ conf $1 args $#"
echo "fake fulcrum stderr line" >&2
if read -r line; then echo "fake fulcrum: standard input was not empty"; fi
echo $$ > "$here/fulcrum.pid"
trap 'kill "$server" 2>/dev/null; echo "fake fulcrum stopped"; exit 0' TERM
sleep 300 &
server=$!
wait "$server"
