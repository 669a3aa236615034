#!/usr/bin/env bash
# Installs what building and testing vessomar-core needs on Debian 12.
# Idempotent: when everything is present it only checks and returns.
# With --fuzz, also clang, its libFuzzer and sanitizer runtimes and the
# symbolizer that the fuzz targets need (./test.sh --fuzz).
#
# libsodium must be 1.0.19 or later (AEGIS-256, HKDF-SHA256). Debian 12 ships
# 1.0.18, so libsodium26/libsodium-dev come from the `sid` suite behind an
# allow-list pin: every other `sid` package stays at priority -10.
set -euo pipefail

DEBIAN_PKGS=(build-essential cmake pkg-config libsqlite3-dev libgmp-dev
  libprotobuf-dev protobuf-compiler libarchive-dev libcjson-dev
  libopencv-core-dev libopencv-imgproc-dev libpng-dev libgtest-dev)
SID_PKGS=(libsodium26 libsodium-dev)
if [ "${1:-}" = "--fuzz" ]; then
  DEBIAN_PKGS+=(clang libclang-rt-14-dev llvm-14)
fi
SID_SOURCE=/etc/apt/sources.list.d/vessomar-sid.sources
SID_PIN=/etc/apt/preferences.d/vessomar-sid-libsodium

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing_debian() {
  local p
  for p in "${DEBIAN_PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

sodium_ok() { pkg-config --atleast-version=1.0.19 libsodium 2>/dev/null; }

need_debian=$(missing_debian)
if [ -z "$need_debian" ] && sodium_ok; then
  exit 0
fi

updated=0
apt_update() { [ "$updated" = 1 ] || { $SUDO apt-get update -qq; updated=1; }; }

if [ -n "$need_debian" ]; then
  apt_update
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $need_debian
fi

if ! sodium_ok; then
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  if [ -z "$mirror" ]; then
    echo "install-deps: no URIs line in /etc/apt/sources.list.d/debian.sources" >&2
    exit 1
  fi
  $SUDO tee "$SID_SOURCE" >/dev/null <<SRC
Types: deb
URIs: $mirror
Suites: sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO tee "$SID_PIN" >/dev/null <<PIN
Package: *
Pin: release n=sid
Pin-Priority: -10

Package: ${SID_PKGS[*]}
Pin: release n=sid
Pin-Priority: 500
PIN
  updated=0
  apt_update
  # Guard: nothing but the allow-listed packages may come from sid.
  sim=$($SUDO apt-get -s install -y --no-install-recommends "${SID_PKGS[@]}")
  # apt names the suite by its release name, "unstable", in simulated installs.
  from_sid=$(printf '%s\n' "$sim" | awk '/^Inst / && /(Debian:unstable|[ (\/]sid[ ,)\/])/ {print $2}' | sort -u)
  for p in $from_sid; do
    case " ${SID_PKGS[*]} " in
      *" $p "*) ;;
      *) echo "install-deps: refusing, $p would come from sid" >&2; exit 1 ;;
    esac
  done
  $SUDO apt-get install -y -qq --no-install-recommends "${SID_PKGS[@]}"
  if ! sodium_ok; then
    echo "install-deps: libsodium >= 1.0.19 is still missing" >&2
    exit 1
  fi
fi
