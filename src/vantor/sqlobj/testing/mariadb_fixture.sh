#!/usr/bin/env bash
# A MariaDB server for the integration tests.
#   mariadb_fixture.sh start STATE   new data directory, server on 127.0.0.1 with a free port;
#                                    STATE/env then holds port, user, password, database
#   mariadb_fixture.sh stop STATE    stops the server by its pid, removes its files
set -euo pipefail
cmd=$1
state=$2

# stop_pid, free_port
source "$(dirname "${BASH_SOURCE[0]}")/../../../testing/fixture_lib.sh"

stop() {
  stop_pid "$state/pid"
  if [ -f "$state/dir" ]; then rm -rf "$(cat "$state/dir")"; fi
  rm -rf "$state"
}

start() {
  stop  # a server left by an aborted run
  mkdir -p "$state"
  # The socket path must stay short, so the data lives below /tmp.
  dir=$(mktemp -d /tmp/qd-mariadb.XXXXXX)
  echo "$dir" >"$state/dir"
  user=$(id -un)
  mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" \
    --auth-root-authentication-method=normal --skip-test-db >"$state/install.log" 2>&1
  for attempt in $(seq 1 20); do
    port=$(free_port)
    setsid mariadbd --no-defaults --datadir="$dir/data" --user="$user" \
      --bind-address=127.0.0.1 --port="$port" --socket="$dir/sock" --pid-file="$dir/pid" \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      --innodb-buffer-pool-size=32M --skip-log-bin --log-error="$state/server.log" \
      </dev/null >/dev/null 2>&1 &
    echo $! >"$state/pid"
    # A loaded machine only makes the start slower: up to two minutes.
    deadline=$((SECONDS + 120))
    while [ "$SECONDS" -lt "$deadline" ]; do
      if mariadb --no-defaults --socket="$dir/sock" -uroot -e 'select 1' >/dev/null 2>&1; then
        password=$(head -c 18 /dev/urandom | base64 | tr '+/' 'xy')
        mariadb --no-defaults --socket="$dir/sock" -uroot <<SQL
CREATE DATABASE qdtest CHARACTER SET utf8mb4;
CREATE USER 'qd'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL ON qdtest.* TO 'qd'@'127.0.0.1';
SQL
        printf 'port=%s\nuser=qd\npassword=%s\ndatabase=qdtest\n' "$port" "$password" >"$state/env"
        echo "mariadb on 127.0.0.1:$port (attempt $attempt)"
        return 0
      fi
      kill -0 "$(cat "$state/pid")" 2>/dev/null || break  # port taken meanwhile: next one
      sleep 0.1
    done
    kill "$(cat "$state/pid")" 2>/dev/null || true
    rm -f "$state/pid"
  done
  echo "mariadb did not start:" >&2
  cat "$state/install.log" "$state/server.log" >&2 || true
  exit 1
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE" >&2; exit 2 ;;
esac
