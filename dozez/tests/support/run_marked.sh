#!/bin/sh
# Runs one test program of a CTest run with the run's mark in its environment: DOZEZ_TEST_RUN,
# which everything the test starts inherits and by which the suite's last test (aftermath) finds
# what this run left running. The value is the identity of the ctest process that launched us
# (our parent's id and start time): every test of one run shares it, and another run, of the
# same build folder at the same time too, has another (an id the system hands out again comes
# with another start time).
set -eu
stat=$(cat "/proc/$PPID/stat")
# The fields after the command name (which may hold spaces and parentheses); the start time is
# the 22nd field of the line, the 20th of these.
start_time() { shift 19; printf '%s' "$1"; }
DOZEZ_TEST_RUN="ctest-$PPID-$(start_time ${stat##*')'})"
export DOZEZ_TEST_RUN
exec "$@"
