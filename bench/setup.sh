#!/usr/bin/env bash
# Installs what the benchmark alone needs: `age`, the file-encryption tool
# whose times the protect and open figures are set beside. Nothing else in
# the project uses it. Idempotent: returns at once when it is there.
set -euo pipefail

if command -v age >/dev/null && command -v age-keygen >/dev/null; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Debian 12's own package; the project's pin keeps every other suite out.
$SUDO apt-get install -y --no-install-recommends age ||
  { $SUDO apt-get update -qq && $SUDO apt-get install -y --no-install-recommends age; }
command -v age >/dev/null && command -v age-keygen >/dev/null
