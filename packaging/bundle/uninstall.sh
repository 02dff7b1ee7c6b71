#!/usr/bin/env bash
# Removes the per-user Kelvra Zav that install.sh put in place: every installed version, the
# `current` link, the launcher, the menu entry, the icons and the autostart entry that points at it.
# The user's own data stays: the local settings (web storage under $XDG_DATA_HOME/app.kelvra.vid)
# and the sign-in kept in the desktop's Secret Service.
set -euo pipefail
{ # read whole before running: this script's own folder is removed below
  [[ -n "${HOME:-}" && "$HOME" == /* ]] || { echo "uninstall: HOME is not set to an absolute path" >&2; exit 1; }
  data="${XDG_DATA_HOME:-}"
  [[ "$data" == /* ]] || data="$HOME/.local/share"
  config="${XDG_CONFIG_HOME:-}"
  [[ "$config" == /* ]] || config="$HOME/.config"
  root="$data/kelvra-zav"

  # Only files that are ours: the launcher carries install.sh's mark, the autostart entry runs a
  # program from the installed folder.
  launcher="$HOME/.local/bin/kelvra-zav"
  if [[ -f "$launcher" ]] && grep -q '^# Kelvra Zav per-user launcher' "$launcher"; then rm -f "$launcher"; fi
  autostart="$config/autostart/app.kelvra.vid.desktop"
  if [[ -f "$autostart" ]] && grep -qF "$root/" "$autostart"; then rm -f "$autostart"; fi
  rm -f "$data/applications/kelvra-zav.desktop"
  for icon in "$data"/icons/hicolor/*/apps/kelvra-zav.png "$data"/icons/hicolor/*/apps/kelvra-zav.svg; do
    [[ -e "$icon" ]] || continue
    rm -f "$icon"
    rmdir --ignore-fail-on-non-empty "$(dirname "$icon")" "$(dirname "$(dirname "$icon")")"
  done
  [[ -d "$data/icons/hicolor" ]] && touch "$data/icons/hicolor"
  rm -rf "$root"
  echo "Kelvra Zav removed (your settings and sign-in were kept)"
  exit 0
}
