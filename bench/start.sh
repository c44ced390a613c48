#!/usr/bin/env bash
# The start-up cost of the test build: `qob version` of the sanitizer build
# (build/, as the end-to-end tests start it: no leak scan at exit) next to
# the Release one (build-release/), timed in one run, and their ratio.
#
#   bench/start.sh [runs]        # default 30 runs of each
#
# SANITIZED=<path> and RELEASE=<path> name other binaries. Both must be
# built first (scripts/test builds build/; see README for build-release/).
# With hyperfine installed it does the timing (one warm-up run each);
# otherwise a plain loop measures the mean.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-30}
sanitized=${SANITIZED:-$repo/build/cmd/qob/qob}
release=${RELEASE:-$repo/build-release/cmd/qob/qob}
for program in "$sanitized" "$release"; do
  [[ -x $program ]] || { echo "start.sh: $program is not built" >&2; exit 1; }
done

# The options the tests give the sanitizer runtime (scripts/test and the
# end-to-end runner).
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:report_globals=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Mean seconds of one `program version` over the runs.
mean_seconds() {
  local program=$1
  if command -v hyperfine >/dev/null; then
    local json
    json=$(mktemp)
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$json" "$program version" >/dev/null
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$json"
    rm -f "$json"
  else
    "$program" version >/dev/null
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$program" version >/dev/null; done
    end=$(date +%s%N)
    python3 -c 'import sys; print((int(sys.argv[2]) - int(sys.argv[1])) / 1e9 / int(sys.argv[3]))' \
      "$start" "$end" "$runs"
  fi
}

s=$(mean_seconds "$sanitized")
r=$(mean_seconds "$release")
python3 - "$s" "$r" <<'REPORT'
import sys
s, r = float(sys.argv[1]), float(sys.argv[2])
print(f"qob version, sanitizer build: {s * 1000:8.1f} ms")
print(f"qob version, Release build:   {r * 1000:8.1f} ms")
print(f"ratio:                        {s / r:8.1f}")
REPORT
