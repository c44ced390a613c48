#!/bin/sh
# Sends the signal named by the first argument to itself.
kill -s "$1" $$
exit 0
