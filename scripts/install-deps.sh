#!/usr/bin/env bash
# Installs, from Debian 12's packages, whatever the build, the tests and the window need and is missing.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config git clang-14 libfuzzer-14-dev
  # repository library, GUI toolkit, window, fonts
  libgit2-dev zlib1g-dev libdeflate-dev libssl-dev libimgui-dev libglfw3-dev libgl-dev libfontconfig-dev fontconfig fonts-dejavu-core fonts-dejavu-extra
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # remotes in the tests: an HTTP server with a password (Python's standard library), an ssh client
  python3 openssh-client
  # end-to-end runs of the real window without a display
  xvfb xauth xdotool x11-utils imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
