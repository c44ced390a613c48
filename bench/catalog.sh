#!/usr/bin/env bash
# qob browse --json and qob search against docker-registry on loopback
# holding N repositories (10,000 by default), next to what they cannot do
# with fewer requests: the whole catalog read in pages of 1,000 names (for
# browse), and that read plus one tag listing per repository, 8 at once (for
# search), both by one Python process over kept-alive connections. Prints
# the median of 3 runs of each and the ratios.
#
# Usage: bench/catalog.sh [path/to/qob] [N]
set -euo pipefail
qob=${1:-build-release/cmd/qob/qob}
n=${2:-10000}
. "$(dirname "$0")/registry_lib.sh"
start_registry 127.0.0.1
port=${registry#*:}

# The helper: "fill N" pushes an empty-config manifest tagged 1.0 to
# bench/rNNNNN (the config blob uploaded once, then mounted); "catalog"
# reads the catalog in pages of 1,000; "search" also lists every
# repository's tags, 8 at once.
cat >"$work/peer.py" <<'PY'
import hashlib, http.client, json, sys, threading, urllib.parse
host, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def conn(): return http.client.HTTPConnection(host, port)
def req(c, method, path, body=None, headers={}):
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse(); data = r.read()
    return r, data
def catalog(c):
    names, path = [], "/v2/_catalog?n=1000"
    while path:
        r, data = req(c, "GET", path)
        names += json.loads(data)["repositories"]
        link = r.getheader("Link")
        path = link[1:link.index(">")] if link else None
    return names
if mode == "fill":
    n = int(sys.argv[4]); c = conn()
    config = b"{}"; digest = "sha256:" + hashlib.sha256(config).hexdigest()
    manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.empty.v1+json", "digest": digest, "size": 2},
        "layers": []}).encode()
    for i in range(n):
        repo = "bench/r%05d" % i
        if i == 0:
            r, _ = req(c, "POST", "/v2/%s/blobs/uploads/" % repo)
            loc = urllib.parse.urlsplit(r.getheader("Location"))
            q = loc.query + ("&" if loc.query else "") + "digest=" + digest
            req(c, "PUT", loc.path + "?" + q, config, {"Content-Type": "application/octet-stream"})
        else:
            req(c, "POST", "/v2/%s/blobs/uploads/?mount=%s&from=bench/r00000" % (repo, digest))
        r, _ = req(c, "PUT", "/v2/%s/manifests/1.0" % repo, manifest,
                   {"Content-Type": "application/vnd.oci.image.manifest.v1+json"})
        assert r.status == 201, (repo, r.status)
elif mode == "catalog":
    print(len(catalog(conn())))
elif mode == "search":
    names = catalog(conn()); lock = threading.Lock(); todo = list(names)
    def work():
        c = conn()
        while True:
            with lock:
                if not todo: return
                name = todo.pop()
            req(c, "GET", "/v2/%s/tags/list?n=1000" % name)
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(len(names))
PY
python3 "$work/peer.py" 127.0.0.1 "$port" fill "$n"

export QOB_DATA_HOME=$work/data QOB_CACHE_HOME=$work/cache QOB_CONFIG_HOME=$work/config
export QOB_BIN_HOME=$work/bin
reg=$registry
measure_wall() { measure "$@" | cut -d" " -f1; }
[ "$("$qob" browse --json "$reg/bench" 2>/dev/null | grep -c '"Name"')" -eq "$n" ] || { echo "browse listed too few" >&2; exit 1; }
browse=$(measure_wall "$qob" browse --json "$reg/bench")
catalog=$(measure_wall python3 "$work/peer.py" 127.0.0.1 "$port" catalog)
search=$(measure_wall "$qob" search --query bench/r "$reg")
peer=$(measure_wall python3 "$work/peer.py" 127.0.0.1 "$port" search)
echo "$n repositories: qob browse --json ${browse} s, catalog in pages of 1,000 ${catalog} s"
echo "$n repositories: qob search ${search} s, catalog and the tag listings, 8 at once, ${peer} s"
awk -v a="$browse" -v b="$catalog" -v c="$search" -v d="$peer" \
  'BEGIN { printf "ratios: browse %.1fx, search %.1fx\n", a / b, c / d }'
