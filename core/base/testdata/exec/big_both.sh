#!/bin/sh
# Writes $1 bytes to standard error first, then $1 bytes to standard output.
head -c "$1" /dev/zero >&2
head -c "$1" /dev/zero
