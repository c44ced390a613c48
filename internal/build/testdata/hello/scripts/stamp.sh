#!/bin/sh
set -e
echo "version $1" > out/STAMP
echo "stamped $1" >&2
