#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (./test.sh --fuzz calls it).
#
#   fuzz/run.sh <build folder> [target...]       every target when none is named
#   fuzz/run.sh <build folder> <target> <file>... runs those inputs once (a crash)
#
# For each target: the kept crash inputs of regressions/<target>/ run once,
# then the target fuzzes for a bounded time from a scratch copy of
# corpus/<target>/ and regressions/<target>/ (the checked-in corpus never
# grows). VSM_FUZZ_SECONDS (default 60) sets that time, for local runs only.
#
# Each run gets <build folder>/fuzz-runs/<target>/: "scratch/", the target's
# working directory and the only place it can write (see
# support/fuzz_sandbox.h; the targets need root), and "sentinel/", which
# stands for everything outside and must stay as it is. A crash, a leak or a
# broken invariant fails the run; its input is kept under
# <build folder>/fuzz-crashes/<target>/ and its path printed. The fuzzer's
# own output goes to fuzz-runs/<target>/fuzz.log; its end is shown.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: $0 <build folder> [target...] | <target> <input>...}" && pwd)
shift
seconds=${VSM_FUZZ_SECONDS:-60}

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH="$symbolizer"

# A fresh run folder; prints the scratch folder's path.
prepare() {
  local run="$build/fuzz-runs/$1"
  rm -rf "$run"
  mkdir -p "$run/scratch/corpus" "$run/scratch/crashes" "$run/sentinel/folder"
  echo "Nothing may change this file." >"$run/sentinel/file"
  echo "Nor this one." >"$run/sentinel/folder/file"
  chmod 0640 "$run/sentinel/folder/file"
  echo "$run/scratch"
}

# Keeps the crash inputs of a failed run and says where they are.
keep_crashes() {
  local target=$1 scratch=$2 kept="$build/fuzz-crashes/$1" input
  grep -v '^#[0-9]' "$scratch/../fuzz.log" | tail -n 60 >&2
  mkdir -p "$kept"
  for input in "$scratch"/crashes/*; do
    [ -e "$input" ] || continue
    cp "$input" "$kept/"
    echo "fuzz: $target failed; input kept as $kept/$(basename "$input")" >&2
  done
}

run_target() {
  local target=$1 binary="$build/fuzz/vsm_fuzz_$1" scratch options=()
  [ -x "$binary" ] || { echo "fuzz: no target $target in $build" >&2; return 1; }
  scratch=$(prepare "$target")
  options=(-artifact_prefix="$scratch/crashes/" -timeout=30 -rss_limit_mb=4096)
  [ -f "$here/dict/$target.dict" ] && options+=(-dict="$here/dict/$target.dict")

  local regressions=("$here/regressions/$target"/*)
  if [ -e "${regressions[0]}" ]; then
    echo "fuzz: $target: replaying ${#regressions[@]} kept crash inputs"
    (cd "$scratch" && "$binary" "${options[@]}" "${regressions[@]}") >"$scratch/../fuzz.log" 2>&1 ||
      { keep_crashes "$target" "$scratch"; return 1; }
    cp "${regressions[@]}" "$scratch/corpus/"
  fi
  cp -r "$here/corpus/$target/." "$scratch/corpus/" 2>/dev/null || true
  echo "fuzz: $target: fuzzing for ${seconds}s"
  (cd "$scratch" && "$binary" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 corpus) \
    >>"$scratch/../fuzz.log" 2>&1 || { keep_crashes "$target" "$scratch"; return 1; }
  grep -E '^(Done|stat::(number_of_executed_units|average_exec_per_sec|new_units_added))' \
    "$scratch/../fuzz.log" | sed "s/^/fuzz: $target: /"
}

if [ $# -ge 2 ] && [ -e "$2" ]; then  # replay given inputs
  target=$1
  shift
  inputs=()
  for input in "$@"; do inputs+=("$(cd "$(dirname "$input")" && pwd)/$(basename "$input")"); done
  scratch=$(prepare "$target")
  cd "$scratch" && exec "$build/fuzz/vsm_fuzz_$target" -artifact_prefix="$scratch/crashes/" "${inputs[@]}"
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$here"/*_fuzzer.cpp; do
    name=$(basename "$source" _fuzzer.cpp)
    targets+=("$name")
  done
fi
failed=0
for target in "${targets[@]}"; do
  run_target "$target" || failed=1
done
exit $failed
