#!/bin/sh
# Starts a background process that keeps this program's standard output and
# error open, writes its id to daemon.pid, prints a line to each stream and
# exits successfully.
sleep 600 &
echo $! > daemon.pid
echo "from the step"
echo "to stderr" >&2
