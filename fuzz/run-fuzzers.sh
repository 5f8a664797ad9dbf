#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# its seed corpus in fuzz/corpus/<target>. Fails on the first finding; the
# input that caused it is kept in build-fuzz/findings/.
#
# Usage: fuzz/run-fuzzers.sh [seconds-per-target] [target...]
#   e.g. fuzz/run-fuzzers.sh 600                 every target, 10 minutes each
#        fuzz/run-fuzzers.sh 60 relay_events     one target
# Reproduce a finding: build-fuzz/fuzz/<target>_fuzz <finding-file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
[ $# -gt 0 ] && shift
build=build-fuzz
jobs="${JOBS:-2}"

runtime_present() {
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1
}

# The compiler: $CXX when it is clang, else clang++-14 or clang++.
cxx="${CXX:-}"
case "$cxx" in *clang*) ;; *) cxx="" ;; esac
if [ -z "$cxx" ]; then
  if ! command -v clang++-14 >/dev/null 2>&1 && ! command -v clang++ >/dev/null 2>&1 ||
     ! runtime_present; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
      echo "Installing: clang-14 libclang-rt-14-dev"
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
    else
      echo "Missing: clang with its fuzzer runtime" >&2
      echo "Install it with: sudo apt-get install clang-14 libclang-rt-14-dev" >&2
      exit 1
    fi
  fi
  cxx="$(command -v clang++-14 || command -v clang++)"
fi

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMBRA_FUZZ=ON -DLUMBRA_TESTS=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
names=()
for target in "${targets[@]}"; do names+=("${target}_fuzz"); done
if ! cmake --build "$build" -j "$jobs" --target "${names[@]}" >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 1
fi

mkdir -p "$build/findings" "$build/logs"
failed=()
for target in "${targets[@]}"; do
  extra=()
  # Room for a value line past the reader's 4999-byte limit.
  [ "$target" = ini_file ] && extra+=(-max_len=12000)
  # Event sequences are worth more long; let the length grow quickly.
  [ "$target" = relay_events ] && extra+=(-max_len=1024 -len_control=10)
  mkdir -p "$build/corpus/$target"
  log="$build/logs/$target.log"
  # New inputs go to the build folder's corpus; the seeds stay as they are.
  if "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$build/findings/$target-" "${extra[@]}" \
       "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $target: ${runs:-?} runs in ${seconds} s, no finding"
  else
    echo "fuzz $target: FINDING (log: $log)"
    grep -m 3 -E "ERROR|invariant broken|runtime error" "$log" || tail -n 20 "$log"
    failed+=("$target")
  fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz findings in: ${failed[*]}" >&2
  exit 1
fi
