# Source this file to get a private desktop session for tests: an X server with a window manager and
# a tray host, a private D-Bus session bus, a Secret Service and a PulseAudio server. Every function
# exports what clients need and registers its process for kelvra_session_stop (run on EXIT).
#
#   source scripts/lib/desktop-session.sh
#   kelvra_start_x [--no-wm] [--no-tray]   # DISPLAY
#   kelvra_start_dbus                      # DBUS_SESSION_BUS_ADDRESS
#   kelvra_start_keyring                   # Secret Service on that bus (needs kelvra_start_dbus)
#   kelvra_start_pulse                     # PULSE_SERVER, a null sink "kelvra_null"

KELVRA_SESSION_PIDS=()
KELVRA_SESSION_DIR="$(mktemp -d /tmp/kelvra-session.XXXXXX)"

kelvra_session_stop() {
  local pid
  for pid in "${KELVRA_SESSION_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${KELVRA_SESSION_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  KELVRA_SESSION_PIDS=()
  rm -rf "$KELVRA_SESSION_DIR"
}
trap kelvra_session_stop EXIT

_kelvra_wait_for() { # command... : retries for up to 10 s
  local i
  for i in $(seq 1 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "desktop-session: timed out waiting for: $*" >&2
  return 1
}

kelvra_start_x() {
  # A server or window manager that dies while starting (a busy machine) gets a second chance.
  local attempt
  for attempt in 1 2 3; do
    _kelvra_start_x_once "$@" && return 0
    echo "desktop-session: X session attempt $attempt failed, retrying" >&2
    local pid
    for pid in "${_KELVRA_X_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  done
  return 1
}

_kelvra_start_x_once() {
  local wm=1 tray=1 arg display
  _KELVRA_X_PIDS=()
  for arg in "$@"; do
    case "$arg" in --no-wm) wm=0 ;; --no-tray) tray=0 ;; esac
  done
  # Xvfb picks a free display number itself and writes it to the given descriptor once it listens,
  # so sessions started at the same moment never share (or wait on) one server.
  local fifo="$KELVRA_SESSION_DIR/display"
  rm -f "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp +extension RANDR +extension Composite \
    3>"$fifo" >"$KELVRA_SESSION_DIR/xvfb.log" 2>&1 &
  KELVRA_SESSION_PIDS+=($!) _KELVRA_X_PIDS+=($!)
  _kelvra_wait_for grep -q '[0-9]' "$fifo" || { cat "$KELVRA_SESSION_DIR/xvfb.log" >&2; return 1; }
  display="$(tr -dc '0-9' <"$fifo")"
  export DISPLAY=":$display"
  _kelvra_wait_for xdpyinfo || return 1
  if ((wm)); then
    openbox --sm-disable >"$KELVRA_SESSION_DIR/openbox.log" 2>&1 &
    KELVRA_SESSION_PIDS+=($!) _KELVRA_X_PIDS+=($!)
    # xprop succeeds even when the property is missing: look for the window it names.
    _kelvra_wait_for sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || return 1
  fi
  if ((tray)); then
    trayer --edge top --align right --widthtype request --height 24 >"$KELVRA_SESSION_DIR/trayer.log" 2>&1 &
    KELVRA_SESSION_PIDS+=($!) _KELVRA_X_PIDS+=($!)
    _kelvra_wait_for sh -c "xdotool search --classname panel" || true
  fi
}

kelvra_start_dbus() {
  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || return 1
  export DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$out")"
  KELVRA_SESSION_PIDS+=("$(sed -n 2p <<<"$out")")
}

kelvra_start_keyring() {
  export XDG_DATA_HOME="$KELVRA_SESSION_DIR/data" XDG_RUNTIME_DIR="$KELVRA_SESSION_DIR/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  local out
  out=$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null) || return 1
  local control
  control=$(grep -o 'GNOME_KEYRING_CONTROL=.*' <<<"$out" | cut -d= -f2-)
  [[ -n "$control" ]] && export GNOME_KEYRING_CONTROL="$control"
  local pid
  pid=$(grep -o 'GNOME_KEYRING_PID=[0-9]*' <<<"$out" | cut -d= -f2)
  [[ -n "$pid" ]] && KELVRA_SESSION_PIDS+=("$pid")
  _kelvra_wait_for dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping
}

kelvra_start_pulse() {
  export PULSE_RUNTIME_PATH="$KELVRA_SESSION_DIR/pulse"
  mkdir -p "$PULSE_RUNTIME_PATH"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --disallow-exit \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native" \
    -L "module-null-sink sink_name=kelvra_null" -L module-always-sink \
    >"$KELVRA_SESSION_DIR/pulse.log" 2>&1 &
  KELVRA_SESSION_PIDS+=($!)
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  _kelvra_wait_for pactl info
}
