#!/usr/bin/env bash
# The main job: builds velnor_sdk and runs the demo, a streamed prompt
# turn against the bundled example agent. Extra arguments go to the demo:
#   bash tools/demo.sh --agent my-agent --acp
source "$(dirname "$0")/env.sh"
cd "$VELNOR_ROOT"
prepare_venv  # incremental: a rebuild only compiles what changed
exec "$VELNOR_VENV/bin/python" -m velnor_sdk.demo "$@"
