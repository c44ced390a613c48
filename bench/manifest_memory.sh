#!/usr/bin/env bash
# The peak resident memory of qob on packages of many small files, where the
# manifest (one record per file) is most of what a command holds:
#
#   build     qob build of a recipe that takes a tree of FILES files
#             (default 100000, 100 to a directory, a few bytes each)
#   inspect   qob inspect of that bundle (read, validate, re-hash every
#             file, print the manifest)
#   push      qob push of a bundle of PUSH_FILES files (default 18000) to a
#             docker-registry on loopback; a package's OCI manifest lists one
#             layer per file and may be at most 4 MiB, which about 19,000
#             such files fill, so the registry-side commands use this one
#   pull      qob pull of it into a new directory (empty blob cache)
#   install   qob install of it from an empty store and blob cache, then
#             again from the warm blob cache
#
# Each figure is /usr/bin/time's %M of one run, printed with the figure of
# `qob version` (the program's own start) and the bytes per file above it.
# The homes are fresh temporary directories; everything goes on exit. Not
# run by the tests: run it by hand against a Release build.
#
# Usage: bench/manifest_memory.sh
#   QOB=<path>        the qob to measure (default: build-release/cmd/qob/qob)
#   FILES=n           files of the built and inspected package
#   PUSH_FILES=n      files of the pushed, pulled and installed package
set -euo pipefail
shopt -s inherit_errexit

repo=$(cd "$(dirname "$0")/.." && pwd)
qob=${QOB:-$repo/build-release/cmd/qob/qob}
files=${FILES:-100000}
push_files=${PUSH_FILES:-18000}
for tool in "$qob" python3 docker-registry /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "manifest_memory.sh: $tool not found" >&2; exit 1; }
done

source "$repo/bench/registry_lib.sh"
export HOME=$work/home TMPDIR=$work/tmp
export QOB_DATA_HOME=$work/data QOB_CONFIG_HOME=$work/config QOB_CACHE_HOME=$work/cache
export QOB_STATE_HOME=$work/state QOB_BIN_HOME=$work/bin ZORVIK_CONFIG_HOME=$work/zorvik-config
mkdir -p "$HOME" "$TMPDIR" "$QOB_DATA_HOME"
# No registry contexts: nothing may name the public registry.
echo '[]' >"$QOB_DATA_HOME/sources.json"

# Writes a recipe directory $1 of a package named bench/$2 with $3 files.
make_recipe() {
  local dir=$1 name=$2 count=$3
  python3 - "$dir/tree" "$count" <<'PYTHON'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "d%d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d)
    with open(os.path.join(d, "f%d" % i), "w") as f:
        f.write("file %d\n" % i)
PYTHON
  cat >"$dir/Duzerazuvi" <<RECIPE
name: bench/$name
version: 1.0.0
type: generic
description: a package of $count small files
license: MIT
files:
  - source: tree/
    target: share/$name/
RECIPE
}

# Peak resident memory of one run of the command, in KiB.
peak_kib() {
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null ||
    { echo "manifest_memory.sh: $* failed" >&2; exit 1; }
  tail -1 "$work/rss"
}

memory=()  # "command files KiB" per command
start=$(peak_kib "$qob" version)
memory+=("version 0 $start")

echo "writing $files files ..." >&2
mkdir -p "$work/big" "$work/small"
make_recipe "$work/big" many "$files"
memory+=("build $files $(cd "$work/big" && peak_kib "$qob" build --output "$work/big-bundle")")
memory+=("inspect $files $(peak_kib "$qob" inspect "$work/big-bundle")")
rm -rf "$work/big" "$work/big-bundle"

echo "writing $push_files files and starting a registry ..." >&2
make_recipe "$work/small" some "$push_files"
(cd "$work/small" && "$qob" build --output "$work/bundle" >/dev/null)
start_registry 127.0.0.1
ref=$registry/bench/some:1.0.0
memory+=("push $push_files $(peak_kib "$qob" push "$ref" "$work/bundle")")
memory+=("pull $push_files $(peak_kib "$qob" pull --output "$work/pulled" "$ref")")
rm -rf "$work/pulled" "$QOB_CACHE_HOME"
memory+=("install-cold $push_files $(peak_kib "$qob" install "$ref")")
"$qob" remove bench/some >/dev/null
memory+=("install-warm $push_files $(peak_kib "$qob" install "$ref")")

echo
printf '%-14s %7s %10s %14s\n' COMMAND FILES PEAK-RSS 'ABOVE START'
for m in "${memory[@]}"; do
  read -r name count kib <<<"$m"
  python3 -c '
import sys
name, count, kib, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
per = "%9.0f B/file" % ((kib - start) * 1024 / count) if count else ""
print("%-14s %7s %7.1fMiB %s" % (name, count or "", kib / 1024, per))' "$name" "$count" "$kib" "$start"
done
echo "(one run each; the bound is 64 MiB)"
