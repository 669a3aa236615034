#!/usr/bin/env bash
# Installs what is missing, builds, and starts vessomar-core on this
# terminal's stdin/stdout in the current directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install-deps.sh" >&2
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$here/build" --target vessomar-core -j"$(nproc)" >&2
exec "$here/build/vessomar-core"
