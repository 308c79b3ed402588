#!/usr/bin/env bash
# Builds the libFuzzer harnesses (tests/fuzz) with clang, ASan and UBSan, and
# fuzzes each for SECONDS (default 60) from its seed corpus and dictionary.
# Fails on any crash, sanitizer report or failed check; the input that caused
# it is left in build/fuzz/artifacts. New inputs go to build/fuzz/corpus;
# the seeds in tests/fuzz/corpus are only read.
#
#   bash tools/fuzz.sh          # a minute each, as CI does
#   bash tools/fuzz.sh 3600     # a long run
source "$(dirname "$0")/env.sh"
cd "$VELNOR_ROOT"

seconds=${1:-60}
build=build/fuzz
harnesses=(fuzz_framer fuzz_json fuzz_jsonrpc fuzz_control)
[ -x "$VELNOR_VENV/bin/cmake" ] && export PATH="$VELNOR_VENV/bin:$PATH"

# A clang that links libFuzzer and whose C++23 library support covers what the
# project uses (std::expected from libstdc++ needs clang 19 or newer).
cxx_works() {
  local dir
  dir=$(mktemp -d)
  printf '%s\n' '#include <expected>' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t n) {' \
    '  std::expected<int, int> e = static_cast<int>(n); return e.value() * 0; }' >"$dir/t.cpp"
  "$1" -std=c++23 -fsanitize=fuzzer,address,undefined "$dir/t.cpp" -o "$dir/t" >/dev/null 2>&1
  local rc=$?
  rm -rf "$dir"
  return $rc
}

find_cxx() {
  local c
  for c in ${VELNOR_FUZZ_CXX:-} clang++ clang++-19 clang++-20 clang++-21; do
    if command -v "$c" >/dev/null 2>&1 && cxx_works "$c"; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

apt_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null ||
    { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null; }
}

if ! cxx=$(find_cxx); then
  # Debian 12's own clang (14) is too old; its clang-19 packages do. Where
  # there is no clang-19 package, the distribution's clang may be new enough.
  log "installing clang"
  apt_install clang-19 libclang-rt-19-dev || apt_install clang || true
  cxx=$(find_cxx) || { echo "error: no clang with libFuzzer and C++23 <expected> found" >&2; exit 1; }
fi
cc=${cxx/clang++/clang}

log "fuzz build ($build, $cxx)"
CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DVELNOR_BUILD_PYTHON=OFF -DVELNOR_BUILD_TESTS=OFF -DVELNOR_BUILD_FUZZ=ON \
  -DVELNOR_SANITIZE="address;undefined" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${harnesses[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for h in "${harnesses[@]}"; do
  name=${h#fuzz_}
  mkdir -p "$build/corpus/$name" "$build/artifacts"
  log "fuzzing $name for ${seconds}s"
  # The first corpus directory receives new inputs; the seeds come second.
  if "$build/tests/fuzz/$h" "$build/corpus/$name" "tests/fuzz/corpus/$name" \
      -dict="tests/fuzz/$name.dict" -max_len=65536 -timeout=60 \
      -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" 2>"$build/$name.log"; then
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units' "$build/$name.log" >&2 || true
  else
    tail -n 60 "$build/$name.log" >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "error: fuzzing found problems in: ${failed[*]} (inputs in $build/artifacts, logs in $build/*.log)" >&2
  exit 1
fi
log "fuzzing found nothing"
