#!/bin/sh
# Leaves a background child holding the output pipes for $2 seconds; its
# process id goes to the file $1. Writes ${4:-0} bytes of "x" and then
# "started", and exits with status ${3:-0}.
sleep "$2" &
echo $! > "$1"
head -c "${4:-0}" /dev/zero | tr '\0' x
echo started
exit "${3:-0}"
