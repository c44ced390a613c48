#!/bin/sh
# Appends its first argument to the file log in the working directory.
echo "$1" >> log
