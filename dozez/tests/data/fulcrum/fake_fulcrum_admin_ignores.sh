#!/bin/sh
# Stands in for a FulcrumAdmin whose "stop" is taken and then not acted on: records its
# arguments and exits 0, leaving the server running.
here=$(dirname "$0")
echo "$*" >> "$here/admin.args"
exit 0
