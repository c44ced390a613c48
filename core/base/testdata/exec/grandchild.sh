#!/bin/sh
# Leaves a background child holding the output pipes for $2 seconds; its
# process id goes to the file $1. Exits with status ${3:-0}.
sleep "$2" &
echo $! > "$1"
echo started
exit "${3:-0}"
