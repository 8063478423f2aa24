#!/usr/bin/env bash
# An ACME test server (pebble) for the integration tests.
#   pebble_fixture.sh start STATE   a test certificate for localhost made with openssl, pebble
#                                   on 127.0.0.1 with free ports; STATE/env then holds the
#                                   directory URL, the CA file of that certificate, the port
#                                   where pebble checks HTTP-01 answers and the root of the
#                                   certificates it issues (STATE/root.pem)
#   pebble_fixture.sh stop STATE    stops pebble by its pid, removes its files
# Names in "blocked.localhost" are refused; every order proves its names anew (no reuse of
# authorisations); a fifth of the nonces are refused, so clients must retry on badNonce.
set -euo pipefail
cmd=$1
state=$2

# stop_pid, free_port
source "$(dirname "${BASH_SOURCE[0]}")/../../../testing/fixture_lib.sh"

stop() {
  stop_pid "$state/pid"
  rm -rf "$state"
}

start() {
  stop
  mkdir -p "$state"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$state/key.pem" -out "$state/cert.pem" >"$state/openssl.log" 2>&1
  for attempt in $(seq 1 20); do
    api=$(free_port); mgmt=$(free_port); http=$(free_port); tls=$(free_port)
    cat >"$state/config.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:$api", "managementListenAddress": "127.0.0.1:$mgmt",
  "certificate": "$state/cert.pem", "privateKey": "$state/key.pem",
  "httpPort": $http, "tlsPort": $tls, "ocspResponderURL": "",
  "externalAccountBindingRequired": false}}
JSON
    PEBBLE_VA_NOSLEEP=1 PEBBLE_AUTHZREUSE=0 PEBBLE_WFE_NONCEREJECT=20 \
      setsid pebble -config "$state/config.json" </dev/null >"$state/pebble.log" 2>&1 &
    echo $! >"$state/pid"
    # A loaded machine only makes the start slower: up to a minute.
    deadline=$((SECONDS + 60))
    while [ "$SECONDS" -lt "$deadline" ]; do
      if curl -sf --cacert "$state/cert.pem" "https://localhost:$mgmt/roots/0" -o "$state/root.pem"; then
        printf 'directory=https://localhost:%s/dir\nca=%s\nhttp_port=%s\nroot=%s\n' \
          "$api" "$state/cert.pem" "$http" "$state/root.pem" >"$state/env"
        echo "pebble on 127.0.0.1:$api, HTTP-01 checks on port $http (attempt $attempt)"
        return 0
      fi
      kill -0 "$(cat "$state/pid")" 2>/dev/null || break  # a port taken meanwhile: next ones
      sleep 0.1
    done
    kill "$(cat "$state/pid")" 2>/dev/null || true
    rm -f "$state/pid"
  done
  echo "pebble did not start:" >&2
  cat "$state/pebble.log" >&2 || true
  exit 1
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE" >&2; exit 2 ;;
esac
