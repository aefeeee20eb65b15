#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev
  libsqlite3-dev sqlite3 libtag1-dev libtinyxml-dev zlib1g-dev libssl-dev openssl
  libwxgtk3.2-dev libgtk-3-dev libxtst-dev
  xvfb xauth xdotool x11-utils imagemagick
  sox lame flac vorbis-tools time
  libexpat1-dev
  fuse3 libfuse3-dev
  libcanberra-dev
  dbus-daemon python3 python3-dbus python3-gi notification-daemon
  clang libclang-rt-14-dev
  dpkg-dev lintian desktop-file-utils man-db systemd appstream libxml2-utils
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: these Debian packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q || { echo "error: apt-get update failed" >&2; exit 1; }
  apt-get install -y -q "${missing[@]}" </dev/null || { echo "error: installing packages failed" >&2; exit 1; }
fi
