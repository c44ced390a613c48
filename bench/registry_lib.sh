# Sourced by the whole-command benchmarks: a throwaway docker-registry and
# a timing helper. Sets work (a temporary directory, removed on exit with
# the registry stopped).
work=$(mktemp -d)
registry_pid=
trap '[ -n "$registry_pid" ] && kill "$registry_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# Starts docker-registry on a free port of address ($1), over HTTPS with a
# fresh self-signed certificate ($work/cert.pem) when $2 is "tls"; sets
# registry (address:port) and base (its URL).
start_registry() {
  local address=$1 tls=
  local port
  port=$(python3 -c "import socket; s = socket.socket(); s.bind(('$address', 0)); print(s.getsockname()[1])")
  if [ "${2:-}" = tls ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
      -days 1 -subj "/CN=$address" -addext "subjectAltName=IP:$address" 2>/dev/null
    tls=", tls: {certificate: $work/cert.pem, key: $work/key.pem}"
  fi
  cat >"$work/registry.yml" <<CONFIG
version: 0.1
log: {level: error}
storage: {filesystem: {rootdirectory: $work/storage}}
http: {addr: "$address:$port"$tls}
CONFIG
  docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
  registry_pid=$!
  registry=$address:$port
  base=$([ -n "$tls" ] && echo https || echo http)://$registry
  local curl_ca=()
  [ -n "$tls" ] && curl_ca=(--cacert "$work/cert.pem")
  for _ in $(seq 100); do curl -sf "${curl_ca[@]}" "$base/v2/" >/dev/null && return; sleep 0.1; done
  echo "docker-registry did not start:" >&2
  cat "$work/registry.log" >&2
  return 1
}

# The median of 3 runs of "$@": wall seconds, then processor seconds.
measure() {
  local runs=()
  for _ in 1 2 3; do
    runs+=("$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1)")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p | awk '{printf "%.2f %.2f\n", $1, $2 + $3}'
}
