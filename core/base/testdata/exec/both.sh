#!/bin/sh
# Alternates between standard output and standard error.
echo out1
echo err1 >&2
echo out2
echo err2 >&2
