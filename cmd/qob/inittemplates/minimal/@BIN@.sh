#!/bin/sh
# The command of @NAME@: installing the package puts it on the PATH as @BIN@.
echo "hello from @NAME@"
