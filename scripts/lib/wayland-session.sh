# Source this file to get a private Wayland desktop session for tests: headless sway, a private D-Bus
# session bus, PipeWire with WirePlumber, PipeWire's PulseAudio server and the desktop portal service
# with the project's test backend (screen casts of known pixels, global shortcuts a test can press).
# It builds on desktop-session.sh (sourced here if it was not): every process is registered for the
# same kelvra_session_stop on EXIT, and the X11 functions stay usable beside these.
#
# sway refuses to run as root, so when the tests run as root the session runs as an unprivileged user
# (KELVRA_WL_UID, default 65534) in a private runtime folder (0700, owned by that user). Clients may
# run as root all the same: the exports below reach every part of the session without the session's
# XDG_RUNTIME_DIR, and its bus lets root in. But the portal service answers only callers of its own
# user ("Unable to open /proc/PID/root" otherwise): a program that uses the portal runs as
# KELVRA_WL_UID, e.g. through kelvra_wl_run, which runs a command as the session's user.
#
#   source scripts/lib/wayland-session.sh
#   kelvra_wl_start [portal options]  # all of the below, in this order
#   kelvra_wl_start_sway              # WAYLAND_DISPLAY (an absolute path), SWAYSOCK, XDG_SESSION_TYPE=wayland,
#                                     # XDG_CURRENT_DESKTOP=sway, KELVRA_WL_OUTPUT (its one output); unsets DISPLAY
#   kelvra_wl_start_dbus              # DBUS_SESSION_BUS_ADDRESS
#   kelvra_wl_start_pipewire          # PIPEWIRE_RUNTIME_DIR (PipeWire and WirePlumber)
#   kelvra_wl_start_pulse             # PULSE_SERVER (PipeWire's PulseAudio server), a null sink "kelvra_null"
#   kelvra_wl_start_portal [--no-screencast] [--no-shortcuts] [--source-types N]
#                                     # the portal service and its test backend on the session bus;
#                                     # KELVRA_WL_PORTAL_CONTROL (the backend's test interface, see
#                                     # wayland/test-portal.py; kelvra_wl_portal METHOD ARGS... calls it)
#   kelvra_wl_start_keyring           # a Secret Service of the session's user on its bus (not part of
#                                     # kelvra_wl_start; needs kelvra_wl_start_dbus)
#   kelvra_wl_run CMD...              # CMD as the session's user, with the session's environment
#
# KELVRA_WL_DIR holds the session's files (logs/ has each process's output).

if ! declare -F kelvra_session_stop >/dev/null; then
  # shellcheck source=desktop-session.sh
  source "$(dirname "${BASH_SOURCE[0]}")/desktop-session.sh"
fi
_KELVRA_WL_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# A run ended by a signal (a time limit) stops the session too: the bus daemon leaves the process
# group, so killing the group alone would leave it behind.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
_KELVRA_WL_PY=/usr/bin/python3 # Debian's, which has python3-dbus and python3-gi

if [[ $(id -u) -eq 0 ]]; then KELVRA_WL_UID="${KELVRA_WL_UID:-65534}"; else KELVRA_WL_UID="$(id -u)"; fi
export KELVRA_WL_UID
export KELVRA_WL_DIR="$KELVRA_SESSION_DIR/wayland"
_KELVRA_WL_RUNTIME="$KELVRA_WL_DIR/run"
# The variables every process of the session gets (more are added as its parts come up).
_KELVRA_WL_ENV=(
  "PATH=/usr/local/bin:/usr/bin:/bin" "LANG=C.UTF-8" "SHELL=/bin/sh"
  "HOME=$KELVRA_WL_DIR/home" "XDG_RUNTIME_DIR=$_KELVRA_WL_RUNTIME"
  "XDG_CONFIG_HOME=$KELVRA_WL_DIR/config" "XDG_DATA_HOME=$KELVRA_WL_DIR/data"
  "XDG_STATE_HOME=$KELVRA_WL_DIR/state" "XDG_CACHE_HOME=$KELVRA_WL_DIR/cache"
)

_kelvra_wl_prepare() {
  [[ -d "$KELVRA_WL_DIR" ]] && return 0
  # The session's user must reach its folder inside the (root's) session folder.
  chmod 0711 "$KELVRA_SESSION_DIR"
  mkdir -p "$KELVRA_WL_DIR"/{run,home,config,data,state,cache,logs}
  chmod 0700 "$KELVRA_WL_DIR" "$_KELVRA_WL_RUNTIME"
  chown -R "$KELVRA_WL_UID:$KELVRA_WL_UID" "$KELVRA_WL_DIR"
}

# Runs CMD as the session's user with only the session's environment (and any NAME=VALUE given before
# CMD, e.g. kelvra_wl_run FOO=1 cmd).
kelvra_wl_run() {
  _kelvra_wl_prepare
  _kelvra_wl_command "$@"
  "${_KELVRA_WL_CMD[@]}"
}

_kelvra_wl_command() { # cmd... : _KELVRA_WL_CMD = cmd as the session's user, in its environment
  _KELVRA_WL_CMD=()
  [[ $(id -u) -eq "$KELVRA_WL_UID" ]] || _KELVRA_WL_CMD=(setpriv --reuid="$KELVRA_WL_UID" --regid="$KELVRA_WL_UID" --clear-groups)
  _KELVRA_WL_CMD+=(env -i "${_KELVRA_WL_ENV[@]}" "$@")
}

_kelvra_wl_spawn() { # name cmd... : in the background as the session's user, output to logs/name.log
  local name="$1"
  shift
  _kelvra_wl_command "$@"
  # A simple command in the background: its pid is the process's own (setpriv and env exec it).
  "${_KELVRA_WL_CMD[@]}" >"$KELVRA_WL_DIR/logs/$name.log" 2>&1 </dev/null &
  KELVRA_SESSION_PIDS+=($!)
}

_kelvra_wl_fail() { # what : says what failed and shows the end of its log
  echo "wayland-session: $1 did not start" >&2
  tail -n 20 "$KELVRA_WL_DIR/logs/$1.log" >&2 2>/dev/null
  return 1
}

kelvra_wl_start_sway() {
  _kelvra_wl_prepare
  _kelvra_wl_spawn sway WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_HEADLESS_OUTPUTS=1 XDG_SESSION_TYPE=wayland sway -c "$_KELVRA_WL_LIB/wayland/sway.conf"
  _kelvra_wait_for sh -c "ls '$_KELVRA_WL_RUNTIME' | grep -qE '^sway-ipc\\..*\\.sock$'" || { _kelvra_wl_fail sway; return 1; }
  local sock display
  sock="$(ls "$_KELVRA_WL_RUNTIME" | grep -E '^sway-ipc\..*\.sock$' | head -n 1)"
  display="$(ls "$_KELVRA_WL_RUNTIME" | grep -E '^wayland-[0-9]+$' | head -n 1)"
  [[ -n "$display" ]] || { _kelvra_wl_fail sway; return 1; }
  export SWAYSOCK="$_KELVRA_WL_RUNTIME/$sock"
  # An absolute path: clients find the compositor without the session's XDG_RUNTIME_DIR.
  export WAYLAND_DISPLAY="$_KELVRA_WL_RUNTIME/$display"
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
  unset DISPLAY
  _kelvra_wait_for swaymsg -t get_outputs || { _kelvra_wl_fail sway; return 1; }
  export KELVRA_WL_OUTPUT="$(swaymsg -t get_outputs -r | "$_KELVRA_WL_PY" -c 'import json,sys; print(json.load(sys.stdin)[0]["name"])')"
  _KELVRA_WL_ENV+=("WAYLAND_DISPLAY=$WAYLAND_DISPLAY" "SWAYSOCK=$SWAYSOCK" XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway)
}

kelvra_wl_start_dbus() {
  _kelvra_wl_prepare
  local conf="$KELVRA_WL_DIR/dbus.conf" address="unix:path=$_KELVRA_WL_RUNTIME/bus" user pid
  user="$(getent passwd "$KELVRA_WL_UID" | cut -d: -f1)"
  sed -e "s/@USER@/${user:-$KELVRA_WL_UID}/" -e "s|@ADDRESS@|$address|" "$_KELVRA_WL_LIB/wayland/dbus-session.conf" >"$conf"
  chmod 0644 "$conf"
  pid="$(kelvra_wl_run dbus-daemon --config-file="$conf" --fork --print-pid=1 \
    2>"$KELVRA_WL_DIR/logs/dbus.log")" || { _kelvra_wl_fail dbus; return 1; }
  KELVRA_SESSION_PIDS+=("$pid")
  export DBUS_SESSION_BUS_ADDRESS="$address"
  _KELVRA_WL_ENV+=("DBUS_SESSION_BUS_ADDRESS=$address")
  _kelvra_wait_for dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.Peer.Ping \
    || { _kelvra_wl_fail dbus; return 1; }
}

kelvra_wl_start_pipewire() {
  _kelvra_wl_prepare
  export PIPEWIRE_RUNTIME_DIR="$_KELVRA_WL_RUNTIME"
  _KELVRA_WL_ENV+=("PIPEWIRE_RUNTIME_DIR=$PIPEWIRE_RUNTIME_DIR")
  _kelvra_wl_spawn pipewire pipewire
  _kelvra_wait_for test -S "$_KELVRA_WL_RUNTIME/pipewire-0" || { _kelvra_wl_fail pipewire; return 1; }
  _kelvra_wl_spawn wireplumber wireplumber
  _kelvra_wait_for sh -c 'pw-cli ls Client | grep -qi wireplumber' || { _kelvra_wl_fail wireplumber; return 1; }
}

kelvra_wl_start_pulse() {
  _kelvra_wl_prepare
  local conf
  conf="$(bash "$_KELVRA_WL_LIB/pipewire-pulse-conf.sh")" || return 1
  install -D -m 0644 -o "$KELVRA_WL_UID" -g "$KELVRA_WL_UID" "$conf" "$KELVRA_WL_DIR/config/pipewire/pipewire-pulse.conf"
  _kelvra_wl_spawn pipewire-pulse pipewire -c pipewire-pulse.conf
  export PULSE_SERVER="unix:$_KELVRA_WL_RUNTIME/pulse/native"
  _KELVRA_WL_ENV+=("PULSE_SERVER=$PULSE_SERVER")
  _kelvra_wait_for pactl info || { _kelvra_wl_fail pipewire-pulse; return 1; }
  pactl load-module module-null-sink sink_name=kelvra_null rate=48000 channels=2 >/dev/null || return 1
  pactl set-default-sink kelvra_null
}

# The portal service, with the test backend as the only one it knows of (XDG_DESKTOP_PORTAL_DIR).
# --no-screencast / --no-shortcuts leave that interface out (a desktop without it); --source-types N
# offers only those screen cast source types (1 monitors, 2 windows, 3 both: the default).
kelvra_wl_start_portal() {
  _kelvra_wl_prepare
  local screencast=1 shortcuts=1 types=3
  while (($#)); do
    case "$1" in
      --no-screencast) screencast=0 ;;
      --no-shortcuts) shortcuts=0 ;;
      --source-types) types="$2"; shift ;;
      *) echo "wayland-session: unknown portal option $1" >&2; return 1 ;;
    esac
    shift
  done
  local dir="$KELVRA_WL_DIR/portals" interfaces=""
  ((screencast)) && interfaces+="org.freedesktop.impl.portal.ScreenCast;"
  ((shortcuts)) && interfaces+="org.freedesktop.impl.portal.GlobalShortcuts;"
  mkdir -p "$dir"
  printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.kelvra\nInterfaces=%s\nUseIn=sway\n' "$interfaces" >"$dir/kelvra.portal"
  chmod -R a+rX "$dir"
  # The portal service keeps screen cast restore data in the permission store.
  _kelvra_wl_spawn permission-store /usr/libexec/xdg-permission-store --replace
  _kelvra_wait_for _kelvra_wl_has_name org.freedesktop.impl.portal.PermissionStore || { _kelvra_wl_fail permission-store; return 1; }
  _kelvra_wl_spawn test-portal "$_KELVRA_WL_PY" "$_KELVRA_WL_LIB/wayland/test-portal.py" --source-types "$types"
  _kelvra_wait_for _kelvra_wl_has_name org.freedesktop.impl.portal.desktop.kelvra || { _kelvra_wl_fail test-portal; return 1; }
  _kelvra_wl_spawn portal XDG_DESKTOP_PORTAL_DIR="$dir" /usr/libexec/xdg-desktop-portal --replace
  _kelvra_wait_for _kelvra_wl_has_name org.freedesktop.portal.Desktop || { _kelvra_wl_fail portal; return 1; }
  # The service found the backend: it offers the interfaces asked for.
  local iface
  for iface in $( ((screencast)) && echo ScreenCast) $( ((shortcuts)) && echo GlobalShortcuts); do
    gdbus call --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop \
      -m org.freedesktop.DBus.Properties.Get "org.freedesktop.portal.$iface" version >/dev/null 2>&1 \
      || { echo "wayland-session: the portal service does not offer $iface" >&2; _kelvra_wl_fail portal; return 1; }
  done
  export KELVRA_WL_PORTAL_CONTROL="org.freedesktop.impl.portal.desktop.kelvra /org/kelvra/TestPortal org.kelvra.TestPortal"
}

kelvra_wl_start_keyring() {
  _kelvra_wl_prepare
  local out pid
  # The daemon leaves the foreground once the login keyring is unlocked (an empty password).
  out=$(printf '\n' | kelvra_wl_run gnome-keyring-daemon --unlock --components=secrets 2>"$KELVRA_WL_DIR/logs/keyring.log") \
    || { _kelvra_wl_fail keyring; return 1; }
  pid=$(grep -o 'GNOME_KEYRING_PID=[0-9]*' <<<"$out" | cut -d= -f2)
  [[ -n "$pid" ]] && KELVRA_SESSION_PIDS+=("$pid")
  _kelvra_wait_for dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping \
    || { _kelvra_wl_fail keyring; return 1; }
}

_kelvra_wl_has_name() {
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}

# Calls the test backend's control interface: kelvra_wl_portal Press "'push-to-talk'" (gdbus syntax).
kelvra_wl_portal() {
  local method="$1"
  shift
  gdbus call --session -d org.freedesktop.impl.portal.desktop.kelvra -o /org/kelvra/TestPortal \
    -m "org.kelvra.TestPortal.$method" "$@"
}

kelvra_wl_start() {
  kelvra_wl_start_sway || return 1
  kelvra_wl_start_dbus || return 1
  kelvra_wl_start_pipewire || return 1
  kelvra_wl_start_pulse || return 1
  kelvra_wl_start_portal "$@" || return 1
}
