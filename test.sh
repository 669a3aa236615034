#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   ./test.sh             the normal build, in build/
#   ./test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   ./test.sh --tsan      ThreadSanitizer, in build-tsan/
#   ./test.sh --fuzz      the libFuzzer targets (clang), in build-fuzz/, each
#                         for a bounded time (fuzz/run.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
deps=()
case "${1:-}" in
  "") ;;
  --sanitize)
    build="$here/build-asan"
    flags+=(-DVSM_SANITIZE=ON)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --tsan)
    build="$here/build-tsan"
    flags+=(-DVSM_TSAN=ON)
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan-suppressions.txt
    ;;
  --fuzz)
    build="$here/build-fuzz"
    flags+=(-DVSM_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    deps=(--fuzz)
    ;;
  *) echo "usage: $0 [--sanitize|--tsan|--fuzz]" >&2; exit 2 ;;
esac
"$here/scripts/install-deps.sh" "${deps[@]}"
cmake -S "$here" -B "$build" "${flags[@]}"
cmake --build "$build" -j"$(nproc)"
if [ "${1:-}" = "--fuzz" ]; then
  exec "$here/fuzz/run.sh" "$build"
fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
