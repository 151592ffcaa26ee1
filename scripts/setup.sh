#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing Wendlock need and the
# machine lacks. A prepared machine only pays for a few dpkg queries.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libssl-dev libpcre2-dev libcurl4-openssl-dev
          libgtest-dev googletest python3 curl openssl socat dnsmasq-base faketime)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: these packages are missing and this user is not root: ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
