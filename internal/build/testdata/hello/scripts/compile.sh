#!/bin/sh
# Writes the "compiled" program for the platform in $GOOS/$GOARCH to $1/hello.
set -e
mkdir -p "$1"
printf '#!/bin/sh\necho "%s from %s/%s"\n' "$GREETING" "$GOOS" "$GOARCH" > "$1/hello"
chmod 755 "$1/hello"
echo "compiled for $GOOS/$GOARCH"
