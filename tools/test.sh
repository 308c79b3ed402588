#!/usr/bin/env bash
# Builds the velnor_sdk wheel, installs it into a virtual environment and runs
# every test: the C++ suites twice (under AddressSanitizer + UndefinedBehaviorSanitizer,
# and under ThreadSanitizer), a minute of fuzzing per harness (tools/fuzz.sh),
# the wheel's smoke test in a bare environment, the type checks and the Python suites.
source "$(dirname "$0")/env.sh"
cd "$VELNOR_ROOT"

prepare_venv pytest pytest-asyncio pytest-timeout mypy "agent-client-protocol>=0.12,<1" "ray>=2.9"
ensure_browser
PY="$VELNOR_VENV/bin/python"
export PATH="$VELNOR_VENV/bin:$PATH"
jobs=$(nproc)

run_ctest() {  # build dir, sanitizers, ctest filter
  local dir=$1 san=$2 filter=${3:-}
  log "C++ tests ($dir${san:+, sanitizers: $san})"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_BUILD_PYTHON=OFF \
    -DVELNOR_BUILD_TESTS=ON -DVELNOR_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" ${filter:+-R "$filter"}
}

run_ctest build/ci-asan "address;undefined"
TSAN_OPTIONS="halt_on_error=1" run_ctest build/ci-tsan "thread"

log "fuzzing: a minute per harness"
bash "$VELNOR_ROOT/tools/fuzz.sh" 60

bash "$VELNOR_ROOT/tools/wheel_smoke.sh" "$VELNOR_WHEEL"

log "type checks: mypy --strict, and the stubs against the built module"
"$PY" -m mypy --strict --no-incremental --cache-dir=/dev/null "$VELNOR_ROOT/python/velnor_sdk"
(cd /tmp && "$PY" -m mypy.stubtest velnor_sdk._velnor_sdk)

log "Python tests"
"$PY" -m pytest -q -p no:cacheprovider "$VELNOR_ROOT/tests" "$@"
