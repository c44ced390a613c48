#!/usr/bin/env bash
# Whole qob processes next to their peers on the same data, in one run, with
# the ratio of each pair (qob's median time over the peer's) and the range
# of the runs of each:
#
#   push     qob push --no-sign of the bench package (1000 files, 200 MiB,
#            in 20 directories, 4 KiB to about 400 KiB each; unsigned, as
#            skopeo does not sign) to an empty repository
#            vs skopeo copy of the same artifact from an OCI layout to an
#            empty repository. Both read the same 1000 blobs from local files
#            and upload them to the same docker-registry on loopback; the
#            layout holds exactly the artifact qob pushed (same blobs, same
#            manifest), so the peers move the same bytes in the same requests.
#            qob also re-hashes every payload file against its manifest
#            before the upload: that check is part of what it does. The
#            registry's storage is emptied before each run (untimed), so that
#            neither finds a blob already there.
#   pull     qob pull of the artifact into a new bundle directory
#            vs skopeo copy of it into a new dir: directory. Both fetch the
#            same blobs over loopback and verify their digests; qob names the
#            files after the manifest and checks them against it, skopeo
#            names them after their digests. The output goes before each run.
#   install  qob install of the package from a warm blob cache (it still
#            asks the registry for the manifest and its signatures, then
#            fills the store from the cache, writes the receipt and links)
#            vs cp -r of the payload into a new directory. The installed
#            version and the copy go before each run.
#   cold     qob install of the package with an empty store and blob cache
#            (emptied by qob remove and qob cache prune, untimed) vs qob pull
#            of it: what the install adds to the download (trust check,
#            store, two syncs, receipt, links).
#   copy     qob cp of the artifact from the registry to an empty repository
#            of a second docker-registry on loopback vs skopeo copy of it
#            between the same two. Both read the 1000 blobs from the one and
#            upload them to the other, verifying digests; qob also brings the
#            artifact's signature (a referrer) along, which skopeo does not
#            look for. The second registry's storage is emptied before each
#            run (untimed).
#   start    qob version, and qob list of an empty store, each vs /bin/true:
#            the cost of starting the program. The two programs of a pair
#            are started alternately (posix_spawn, no shell, output to
#            /dev/null), START_RUNS times each (default 300), after one
#            warm-up run; both the wall time and the processor time (user
#            and system, from wait4) are reported, the latter being the
#            steadier figure on a busy machine. This pair needs no registry:
#            PAIRS=start skips the set-up of the others.
#
# Then, without timing: the disk that one install takes (data home and cache
# home, each inode counted once, as du counts them) against the payload's
# own size, and the peak resident memory of qob push, pull and install
# (cold and warm) as /usr/bin/time -f %M reports it.
#
# The registry runs on a free loopback port with its own storage, qob's homes
# and skopeo's home live in a fresh temporary directory (the user's store is
# never touched), and everything goes on every way out. Not run by the
# tests: run it by hand against a Release build, on a machine that is
# otherwise idle.
#
# Usage: bench/programs.sh [runs]       (default 5 runs of each command)
#   QOB=<path>   the qob to measure (default: build-release/cmd/qob/qob)
#   PAIRS="..."  only these pairs, by name (default: all of them); the disk
#                and memory figures come with the cold pair
#   START_RUNS=n runs of each program of the start pair (default 300)
# Timing uses hyperfine when it is installed (one warm-up run), else
# repeated runs timed here.
set -euo pipefail
shopt -s inherit_errexit

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
start_runs=${START_RUNS:-300}
qob=${QOB:-$repo/build-release/cmd/qob/qob}

# Whether the pair of this name is to run.
wanted() { [[ -z ${PAIRS:-} || " $PAIRS " == *" $1 "* ]]; }
# Whether any pair that needs the registries and the bench package is.
registry_wanted() {
  local p
  for p in push pull install cold copy; do wanted "$p" && return 0; done
  return 1
}

tools=("$qob" python3)
if registry_wanted; then tools+=(docker-registry skopeo); fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "programs.sh: $tool not found" >&2; exit 1; }
done
if registry_wanted && [[ ! -x /usr/bin/time ]]; then
  echo "programs.sh: /usr/bin/time not found (Debian's time)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qob-programs.XXXXXX")
registry_pids=()
cleanup() {
  for pid in "${registry_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export HOME=$work/home TMPDIR=$work/tmp
export QOB_DATA_HOME=$work/data QOB_CONFIG_HOME=$work/config QOB_CACHE_HOME=$work/cache
export QOB_STATE_HOME=$work/state QOB_BIN_HOME=$work/bin ZORVIK_CONFIG_HOME=$work/zorvik-config
mkdir -p "$HOME" "$TMPDIR" "$QOB_DATA_HOME" "$work/src"
# No registry contexts: nothing may name the public registry.
echo '[]' >"$QOB_DATA_HOME/sources.json"

results=()  # "name qob-median qob-min qob-max peer-median peer-min peer-max" per pair
processor=()  # "name qob-median peer-median" (processor seconds) per start pair

# Prints the table of the pairs that ran.
print_results() {
  echo
  printf '%-14s %24s %24s %8s\n' PAIR 'QOB (MIN-MAX)' 'PEER (MIN-MAX)' RATIO
  local r name a a_min a_max b b_min b_max
  for r in "${results[@]}"; do
    read -r name a a_min a_max b b_min b_max <<<"$r"
    python3 -c 'import sys; n = sys.argv[1]; a, a0, a1, b, b0, b1 = (float(x) * 1e3 for x in sys.argv[2:]); print("%-14s %8.2fms (%6.2f-%6.2f) %8.2fms (%6.2f-%6.2f) %7.2fx" % (n, a, a0, a1, b, b0, b1, a / b))' \
      "$name" "$a" "$a_min" "$a_max" "$b" "$b_min" "$b_max"
  done
  for r in "${processor[@]}"; do
    read -r name a b <<<"$r"
    python3 -c 'import sys; n = sys.argv[1]; a, b = (float(x) * 1e3 for x in sys.argv[2:]); print("%-14s %8.2fms processor    %8.2fms processor    %7.2fx" % (n, a, b, a / b))' \
      "$name" "$a" "$b"
  done
  echo "(medians and the range of the runs: $runs of each command, $start_runs of each start; the ratio is qob's median over the peer's; push, pull and copy against skopeo copy, install against cp -r, cold install against qob pull, start against /bin/true)"
}

# Times qob with the arguments against /bin/true, started alternately, and
# adds a row of wall time and one of processor time under the name.
start_pair() {
  local name=$1 figures
  shift
  echo "== $name" >&2
  figures=$(python3 - "$start_runs" "$qob" "$@" <<'PYTHON'
import os, statistics, sys, time
runs, programs = int(sys.argv[1]), (sys.argv[2:], ["/bin/true"])
quiet = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
         (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
         (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
def once(argv):
    begin = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=quiet)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - begin) / 1e9
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("programs.sh: %s failed" % " ".join(argv))
    return wall, usage.ru_utime + usage.ru_stime
for argv in programs:
    once(argv)
wall, cpu = ([], []), ([], [])
for _ in range(runs):
    for i, argv in enumerate(programs):
        w, c = once(argv)
        wall[i].append(w)
        cpu[i].append(c)
m = statistics.median
print(m(wall[0]), min(wall[0]), max(wall[0]), m(wall[1]), min(wall[1]), max(wall[1]),
      m(cpu[0]), m(cpu[1]))
PYTHON
)
  local a a0 a1 b b0 b1 ca cb
  read -r a a0 a1 b b0 b1 ca cb <<<"$figures"
  results+=("$name $a $a0 $a1 $b $b0 $b1")
  processor+=("$name $ca $cb")
}

if wanted start; then
  start_pair start-version version
  start_pair start-list list
fi
if ! registry_wanted; then
  print_results
  exit 0
fi

# Starts a docker-registry on a free loopback port with its storage under
# $work/<name>/storage and prints its host:port once it answers.
start_registry() {
  local name=$1 port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/$name"
  cat >"$work/$name/config.yml" <<CONFIG
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $work/$name/storage
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
  secret: qob-bench
CONFIG
  docker-registry serve "$work/$name/config.yml" >"$work/$name/log" 2>&1 &
  registry_pids+=($!)
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "127.0.0.1:$port"
      return
    fi
    kill -0 "${registry_pids[-1]}" 2>/dev/null || { cat "$work/$name/log" >&2; exit 1; }
    sleep 0.05
  done
  echo "programs.sh: the $name registry did not answer" >&2
  exit 1
}
# Not in $(...): the pids must reach this shell's list for the clean-up.
start_registry registry >"$work/registry.host"
start_registry registry2 >"$work/registry2.host"
registry=$(<"$work/registry.host")
registry2=$(<"$work/registry2.host")
storage=$work/registry/storage
storage2=$work/registry2/storage


# The bench package: pseudo-random content (the same on every run), built
# by qob build from a recipe that takes the whole tree.
echo "writing the bench package ..." >&2
python3 - "$work/src/tree" <<'PYTHON'
import os, random, sys
root, files, total = sys.argv[1], 1000, 200 << 20
rng = random.Random(20261216)
left = total
for i in range(files):
    mean = left // (files - i)
    size = left if i == files - 1 else 4096 + rng.randrange(2 * (mean - 4096))
    left -= size
    path = os.path.join(root, "d%d" % (i // 50), "f%d" % i)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
PYTHON
cat >"$work/src/Duzerazuvi" <<'RECIPE'
name: bench/tree
version: 1.0.0
type: generic
description: the 1000-file bench package
license: MIT
files:
  - source: tree/
    target: share/bench/
RECIPE
(cd "$work/src" && "$qob" build --output "$work/bundle" >/dev/null)
# Pushed signed: pulls and installs check the signature.
ref=$registry/bench/tree:1.0.0
"$qob" push "$ref" "$work/bundle" >/dev/null
raw() { skopeo inspect --raw --tls-verify=false "docker://$registry/$1" | sha256sum; }
manifest=$(raw bench/tree:1.0.0)
# The same artifact as an OCI layout, for skopeo's push.
skopeo copy -q --src-tls-verify=false "docker://$ref" "oci:$work/layout:1.0.0"


# Median, least and greatest seconds of one command over the runs, its
# prepare step (if any) run untimed before each: hyperfine's, or repeated
# runs timed here. Without a prepare step hyperfine starts the command
# without a shell, which matters for the few milliseconds of a start.
time_of() {
  local prepare=$1 command=$2 json=$work/hyperfine.json
  if command -v hyperfine >/dev/null; then
    local how=(--shell=none)
    if [[ -n $prepare ]]; then how=(--prepare "$prepare"); fi
    hyperfine --style basic --warmup 1 --runs "$runs" "${how[@]}" \
      --export-json "$json" "$command" >&2
    python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))["results"][0]; print(r["median"], r["min"], r["max"])' "$json"
    return
  fi
  local times=() start end
  for _ in $(seq "$runs"); do
    eval "$prepare"
    start=$(date +%s%N)
    eval "$command" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($((end - start)))
  done
  python3 -c 'import statistics, sys; t = [int(x) / 1e9 for x in sys.argv[1:]]; print(statistics.median(t), min(t), max(t))' "${times[@]}"
}

# Times a pair: name, then prepare and command of qob, then of its peer.
pair() {
  local name=$1
  wanted "$name" || return 0
  echo "== $name" >&2
  local a b
  a=$(time_of "$2" "$3")
  b=$(time_of "$4" "$5")
  results+=("$name $a $b")
}

empty_registry="rm -rf '$storage/docker'"
pair push \
  "$empty_registry" "'$qob' push --no-sign '$registry/bench/pushed:1.0.0' '$work/bundle'" \
  "$empty_registry; rm -rf '$HOME/.local/share/containers'" \
  "skopeo copy -q --dest-tls-verify=false 'oci:$work/layout:1.0.0' 'docker://$registry/bench/copied:1.0.0'"

# Both pushes sent the same manifest.
if wanted push && [[ $(raw bench/copied:1.0.0) != "$manifest" ]]; then
  echo "programs.sh: skopeo pushed another manifest than qob" >&2
  exit 1
fi

# The pushes emptied the registry: the artifact goes back for the pulls.
"$qob" push "$ref" "$work/bundle" >/dev/null
pair pull \
  "rm -rf '$work/pulled'" "'$qob' pull --output '$work/pulled' '$ref'" \
  "rm -rf '$work/copied'" "skopeo copy -q --src-tls-verify=false 'docker://$ref' 'dir:$work/copied'"

# One install fills the blob cache.
"$qob" install "$ref" >/dev/null
pair install \
  "'$qob' remove bench/tree >/dev/null" "'$qob' install '$ref'" \
  "rm -rf '$work/cp'" "cp -r '$work/bundle/payload' '$work/cp'"

# Empties the store and the blob cache: what a cold install starts from.
empty_store="'$qob' remove bench/tree >/dev/null 2>&1 || true; '$qob' cache prune >/dev/null"
# A pull takes layers from the blob cache: the installs left them there.
cold_pull="rm -rf '$work/pulled' '$QOB_CACHE_HOME/blobs'"
pair cold \
  "$empty_store" "'$qob' install '$ref'" \
  "$cold_pull" "'$qob' pull --output '$work/pulled' '$ref'"

pair copy \
  "rm -rf '$storage2/docker'" "'$qob' cp '$ref' '$registry2/bench/copied:1.0.0'" \
  "rm -rf '$storage2/docker'" \
  "skopeo copy -q --src-tls-verify=false --dest-tls-verify=false 'docker://$ref' 'docker://$registry2/bench/skopeo:1.0.0'"

print_results
wanted cold || exit 0

# Disk after one install from an empty store and cache (the cold pair's
# last run left exactly that); du counts a hard-linked inode once.
bytes() { du -s -B1 "$@" | awk '{ n += $1 } END { print n }'; }
payload_bytes=$(bytes "$work/bundle/payload")
store_bytes=$(du -sc -B1 "$QOB_DATA_HOME" "$QOB_CACHE_HOME" | tail -1 | cut -f1)
data_bytes=$(bytes "$QOB_DATA_HOME")
cache_bytes=$(bytes "$QOB_CACHE_HOME")
echo
python3 -c 'import sys; d, c, s, p = (int(x) for x in sys.argv[1:]); print("disk after one install: data home and cache home %.1f MB (each inode once; %.1f MB and %.1f MB apart) vs payload %.1f MB: %.2fx" % (s / 1e6, d / 1e6, c / 1e6, p / 1e6, s / p))' \
  "$data_bytes" "$cache_bytes" "$store_bytes" "$payload_bytes"

# Peak resident memory of one run, in KiB; the prepare step runs first.
peak_kib() {
  local prepare=$1
  shift
  eval "$prepare"
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null ||
    { echo "programs.sh: $* failed" >&2; exit 1; }
  tail -1 "$work/rss"
}
memory=()  # "command KiB" per command
memory+=("push $(peak_kib "$empty_registry" "$qob" push --no-sign "$registry/bench/rss:1.0.0" "$work/bundle")")
"$qob" push "$ref" "$work/bundle" >/dev/null
memory+=("pull $(peak_kib "$cold_pull" "$qob" pull --output "$work/pulled" "$ref")")
memory+=("install-cold $(peak_kib "$empty_store" "$qob" install "$ref")")
memory+=("install-warm $(peak_kib "'$qob' remove bench/tree >/dev/null" "$qob" install "$ref")")
echo
printf '%-14s %10s\n' COMMAND PEAK-RSS
for m in "${memory[@]}"; do
  read -r name kib <<<"$m"
  printf '%-14s %7.1fMiB\n' "$name" "$(python3 -c 'import sys; print(int(sys.argv[1]) / 1024)' "$kib")"
done
