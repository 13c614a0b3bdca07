#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: when everything is present it returns at once without touching apt.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  # general facilities
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev libasio-dev libicu-dev
  libgtest-dev libgmock-dev libglib2.0-dev libavutil-dev
  # reading finished recordings back (is the file playable)
  libavformat-dev
  # libFuzzer's driver for the fuzz targets, and clang, which says where it is
  libclang-rt-14-dev clang
  # libobs and its plugin modules (obs-studio only for the modules; its GUI is never run)
  libobs-dev obs-studio obs-plugins
  # X11 for monitors and windows
  libx11-dev libxcb1-dev libxrandr-dev libxinerama-dev libxres-dev
  # window capture on the CPU (XComposite, MIT-SHM, XFixes) and the EGL probe of libobs's own
  libxcomposite-dev libxext-dev libxfixes-dev libegl-dev
  # display harness: headless X, window manager, GL, audio server, a known X client
  xvfb openbox libegl-mesa0 libgl1-mesa-dri pulseaudio x11-apps x11-utils
  # checking recordings in tests; the black-box tests of the executable (standard library only)
  ffmpeg python3
  # the stacks of a process that is slow to end, in the interruption tests
  gdb
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
