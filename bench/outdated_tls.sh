#!/usr/bin/env bash
# qob outdated of N installed packages (200 by default) against
# docker-registry over HTTPS on loopback, with the registry's own
# certificate as ZORVIK_CA_CERT, next to the same N tag listings fetched by
# one curl process over kept-alive connections: the cost of the update check
# beyond its requests (connections, handshakes, trusted roots). The registry
# listens on 127.0.0.2, a loopback address that qob speaks HTTPS to (only
# 127.0.0.1, ::1 and localhost get plain HTTP). Prints the
# median of 3 runs of each, their processor times, and the ratio.
#
# Usage: bench/outdated_tls.sh [path/to/qob] [N]
set -euo pipefail
qob=${1:-build-release/cmd/qob/qob}
n=${2:-200}
. "$(dirname "$0")/registry_lib.sh"
start_registry 127.0.0.2 tls

# One empty-config manifest under tag 1.1 of every repository, and a
# receipt of version 1.0 from it.
config='{}'
config_digest=sha256:$(printf %s "$config" | sha256sum | cut -d' ' -f1)
manifest=$(printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":"%s","size":2},"layers":[]}' "$config_digest")
export QOB_DATA_HOME=$work/data QOB_CACHE_HOME=$work/cache QOB_CONFIG_HOME=$work/config
export QOB_BIN_HOME=$work/bin ZORVIK_CA_CERT=$work/cert.pem
urls=()
for i in $(seq -f %03g "$n"); do
  repo=acme/p$i
  location=$(curl -sf --cacert "$work/cert.pem" -X POST -D - -o /dev/null "$base/v2/$repo/blobs/uploads/" |
    tr -d '\r' | sed -n 's/^Location: //Ip')
  case $location in http*) ;; *) location=$base$location ;; esac
  sep='?'; case $location in *\?*) sep='&' ;; esac
  curl -sf --cacert "$work/cert.pem" -X PUT -H 'Content-Type: application/octet-stream' \
    --data-binary "$config" "$location${sep}digest=$config_digest" >/dev/null
  curl -sf --cacert "$work/cert.pem" -X PUT -H 'Content-Type: application/vnd.oci.image.manifest.v1+json' \
    --data-binary "$manifest" "$base/v2/$repo/manifests/1.1" >/dev/null
  mkdir -p "$QOB_DATA_HOME/packages/$repo/1.0"
  printf '{"name":"%s","version":"1.0","type":"generic","reference":"%s/%s:1.0"}\n' \
    "$repo" "$registry" "$repo" >"$QOB_DATA_HOME/packages/$repo/1.0/receipt.json"
  mkdir -p "$QOB_DATA_HOME/profiles/default/acme"
  echo '{"version": "1.0"}' >"$QOB_DATA_HOME/profiles/default/$repo.json"
  urls+=("$base/v2/$repo/tags/list")
done

"$qob" outdated >"$work/outdated.txt" 2>&1 || true
[ "$(grep -c '^acme/p.*1\.1' "$work/outdated.txt")" -eq "$n" ] || { head -5 "$work/outdated.txt" >&2; exit 1; }
read -r qob_wall qob_cpu < <(measure "$qob" outdated)
read -r curl_wall curl_cpu < <(measure curl -sf --cacert "$work/cert.pem" "${urls[@]}")
echo "qob outdated of $n packages over HTTPS: ${qob_wall} s (processor ${qob_cpu} s)"
echo "curl of the same $n tag listings, kept-alive: ${curl_wall} s (processor ${curl_cpu} s)"
awk -v a="$qob_wall" -v b="$curl_wall" 'BEGIN { printf "ratio: %.1fx\n", a / b }'
