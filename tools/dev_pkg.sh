#!/usr/bin/env bash
# Lays out an importable velnor_sdk from the sources and a CMake build dir,
# for quick test runs without a wheel:
#   tools/dev_pkg.sh build/mine && PYTHONPATH=build/mine/pkg python -m pytest tests
set -euo pipefail
build=${1:?usage: tools/dev_pkg.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
pkg="$build/pkg/velnor_sdk"
rm -rf "$build/pkg"
mkdir -p "$pkg"
for f in "$root"/python/velnor_sdk/*; do
  case "$f" in *.so) continue ;; esac
  ln -s "$f" "$pkg/"
done
ln -s "$(cd "$build/binding" && pwd)"/_velnor_sdk*.so "$pkg/"
