#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (./test.sh --fuzz calls it).
#
#   fuzz/run.sh <build folder> [target...]       every target when none is named
#   fuzz/run.sh <build folder> <target> <file>... runs those inputs once (a crash)
#
# For each target: the kept crash inputs of regressions/<target>/ run once,
# then the target fuzzes for a bounded time from a scratch copy of
# corpus/<target>/ and regressions/<target>/ (the checked-in corpus never
# grows). VSM_FUZZ_SECONDS (default 60) sets that time, for local runs only;
# VSM_FUZZ_LOG=1 shows the program's log lines. pending/<target>/ keeps
# inputs of faults whose fix is being made elsewhere; they are not run, and
# move to regressions/ once the fix is in.
#
# Each run gets <build folder>/fuzz-runs/<target>/: "scratch/", the target's
# working directory and the only place it can write (see
# support/fuzz_sandbox.h; the targets need root), and "sentinel/", which
# stands for everything outside and must stay as it is. The fuzzer's output
# goes to fuzz.log there, what reached stderr while the program ran to
# scratch/stderr-capture (see support/fuzz_checks.h). A crash, a leak or a
# broken invariant fails the run: the end of both is shown, and the input
# is kept under <build folder>/fuzz-crashes/<target>/ with its path printed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: $0 <build folder> [target...] | <target> <input>...}" && pwd)
shift
seconds=${VSM_FUZZ_SECONDS:-60}

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH="$symbolizer"

# A fresh run folder for the target.
prepare() {
  local run="$build/fuzz-runs/$1"
  rm -rf "$run"
  mkdir -p "$run/scratch/corpus" "$run/scratch/crashes" "$run/sentinel/folder"
  echo "Nothing may change this file." >"$run/sentinel/file"
  echo "Nor this one." >"$run/sentinel/folder/file"
  chmod 0640 "$run/sentinel/folder/file"
}

# Shows the end of a failed run's log and keeps its crash inputs.
fail() {
  local target=$1 run="$build/fuzz-runs/$1" kept="$build/fuzz-crashes/$1" input
  grep -v '^#[0-9]' "$run/fuzz.log" | tail -n 60 >&2
  if [ -s "$run/scratch/stderr-capture" ]; then
    echo "fuzz: stderr while the program ran:" >&2
    tail -n 30 "$run/scratch/stderr-capture" >&2
  fi
  mkdir -p "$kept"
  for input in "$run"/scratch/crashes/*; do
    [ -e "$input" ] || continue
    cp "$input" "$kept/"
    echo "fuzz: $target failed; input kept as $kept/$(basename "$input")" >&2
  done
  return 1
}

run_target() {
  local target=$1 binary="$build/fuzz/vsm_fuzz_$1" run="$build/fuzz-runs/$1"
  [ -x "$binary" ] || { echo "fuzz: no target $target in $build" >&2; return 1; }
  prepare "$target"
  local options=(-artifact_prefix="$run/scratch/crashes/" -timeout=30 -rss_limit_mb=4096)
  [ ! -f "$here/dict/$target.dict" ] || options+=(-dict="$here/dict/$target.dict")

  local regressions=("$here/regressions/$target"/*)
  if [ -e "${regressions[0]}" ]; then
    echo "fuzz: $target: replaying ${#regressions[@]} kept crash inputs"
    (cd "$run/scratch" && "$binary" "${options[@]}" "${regressions[@]}") >"$run/fuzz.log" 2>&1 ||
      fail "$target" || return 1
    cp "${regressions[@]}" "$run/scratch/corpus/"
  fi
  cp -r "$here/corpus/$target/." "$run/scratch/corpus/" 2>/dev/null || true
  echo "fuzz: $target: fuzzing for ${seconds}s"
  (cd "$run/scratch" &&
    "$binary" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 corpus) \
    >>"$run/fuzz.log" 2>&1 || fail "$target" || return 1
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' \
    "$run/fuzz.log" | sed "s/^stat::/fuzz: $target: /"
}

if [ $# -ge 2 ] && [ -e "$2" ]; then  # replay given inputs
  target=$1
  shift
  inputs=()
  for input in "$@"; do inputs+=("$(cd "$(dirname "$input")" && pwd)/$(basename "$input")"); done
  prepare "$target"
  run="$build/fuzz-runs/$target"
  cd "$run/scratch"
  exec "$build/fuzz/vsm_fuzz_$target" -artifact_prefix="$run/scratch/crashes/" "${inputs[@]}"
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$here"/*_fuzzer.cpp; do targets+=("$(basename "$source" _fuzzer.cpp)"); done
fi
failed=0
for target in "${targets[@]}"; do
  run_target "$target" || failed=1
done
exit $failed
