# Shared by the installation tests (sourced). Each check prints what it found when it fails.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The program a desktop file starts: the first word of Exec in [Desktop Entry], quotes
# undone (enough for paths without backslashes or double quotes).
desktop_program() {
  local exec
  exec=$(awk '/^\[/{entry = ($0 == "[Desktop Entry]")} entry && /^Exec *=/{sub(/^Exec *= */, ""); print; exit}' "$1")
  if [[ $exec == \"* ]]; then
    exec=${exec#\"}
    printf '%s\n' "${exec%%\"*}"
  else
    printf '%s\n' "${exec%% *}"
  fi
}

# Runs PROGRAM --headless in a private home under WORK with a clean environment, waits for
# the sidecar's READY, checks that the packaged sidecar under RESOURCES was the one started,
# then stops the host with SIGTERM and expects a clean exit.
#   headless_reaches_ready PROGRAM RESOURCES WORK
headless_reaches_ready() {
  local program=$1 resources=$2 work=$3
  mkdir -p "$work"/{home,data,config,state,cache}
  mkdir -m 0700 -p "$work/runtime"
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" LANG=C.UTF-8 \
    XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" \
    QUIBEX_RELAY_PORT=0 QUIBEX_RELAY_HTTPS_PORT=0 \
    "$program" --headless >"$work/out" 2>&1 &
  host_pid=$!
  local deadline=$((SECONDS + ${READY_SECONDS:-60}))
  until grep -q '\[ServerManager\] Server ready on port' "$work/out"; do
    if ! kill -0 "$host_pid" 2>/dev/null; then
      cat "$work/out" >&2
      fail "$program --headless exited before READY"
    fi
    if ((SECONDS > deadline)); then
      cat "$work/out" "$work/state/quibex/logs/app.log" >&2 2>/dev/null
      fail "$program --headless did not reach READY within ${READY_SECONDS:-60} s"
    fi
    sleep 0.2
  done
  local log=$work/state/quibex/logs/app.log
  grep -qF "[ServerManager] Spawning packaged sidecar (" "$log" ||
    fail "the packaged sidecar was not the one started: $(cat "$log")"
  grep -qF "[ServerManager] Bundle: $resources/relay/server-bundle.cjs" "$log" ||
    fail "the sidecar did not come from $resources: $(grep 'Bundle:' "$log")"
  kill -TERM "$host_pid"
  local status=0
  wait "$host_pid" || status=$?
  host_pid=
  ((status == 0)) || fail "$program exited with $status after SIGTERM: $(cat "$work/out")"
}
