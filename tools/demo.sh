#!/usr/bin/env bash
# The main job: builds velnor_sdk (once) and runs the demo, a streamed prompt
# turn against the bundled example agent. Extra arguments go to the demo:
#   bash tools/demo.sh --agent my-agent --acp
source "$(dirname "$0")/env.sh"
cd "$VELNOR_ROOT"
if ! "$VELNOR_VENV/bin/python" -c 'import velnor_sdk.demo' >/dev/null 2>&1 || [ -n "${VELNOR_REBUILD:-}" ]; then
  prepare_venv
fi
exec "$VELNOR_VENV/bin/python" -m velnor_sdk.demo "$@"
