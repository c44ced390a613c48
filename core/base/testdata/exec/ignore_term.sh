#!/bin/sh
# Ignores SIGTERM and sleeps (the ignored disposition survives the exec).
trap "" TERM
exec sleep 30
