#!/usr/bin/env bash
# Builds the manylinux wheel of velnor_sdk into dist/ (the abi3 module with the
# C++ runtime linked in, repaired by auditwheel) and prints its path:
#   bash tools/wheel.sh && pip install dist/velnor_sdk-*.whl
source "$(dirname "$0")/env.sh"
cd "$VELNOR_ROOT"
ensure_venv
build_wheel
