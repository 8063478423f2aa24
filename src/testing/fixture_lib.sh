# Shell functions of the test fixtures that start a server of their own (sourced by
# src/*/.../testing/*_fixture.sh, never run):
#   stop_pid FILE   stops the process whose pid FILE holds: TERM, up to 10 s for it to end,
#                   then KILL; nothing when FILE is missing
#   port_free PORT  whether nothing accepts connections on 127.0.0.1:PORT
#   free_port       a port from 20000 to 59999 that is free now (another may take it before
#                   the server listens: fixtures retry with a new one)

stop_pid() {
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

free_port() {
  local p
  while :; do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if port_free "$p"; then echo "$p"; return; fi
  done
}
