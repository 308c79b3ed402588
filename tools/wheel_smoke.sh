#!/usr/bin/env bash
# Installs the built wheel into a fresh virtual environment and uses it with
# nothing else in reach: no compiler, no build tree, no network, a PATH of the
# environment's own bin/ only. Checks the metadata, imports the package and
# streams a turn against the example agent, through the API and the command line.
#   bash tools/wheel_smoke.sh [WHEEL]     (default: the one in dist/)
source "$(dirname "$0")/env.sh"
wheel=${1:-$(ls "$VELNOR_ROOT"/dist/velnor_sdk-*manylinux*.whl)}
py=$(find_python)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
log "smoke test of $(basename "$wheel") in a fresh environment"
"$py" -m venv "$scratch/venv"
"$scratch/venv/bin/python" -m pip install -q --disable-pip-version-check --no-index --no-deps "$wheel"
mkdir "$scratch/home" "$scratch/work"
cd "$scratch/work"
isolated=(env -i "HOME=$scratch/home" "PATH=$scratch/venv/bin" LANG=C.UTF-8 PYTHONNOUSERSITE=1)
"${isolated[@]}" "$scratch/venv/bin/python" -I - "$VELNOR_ROOT" <<'PY'
import asyncio, importlib.metadata as md, shutil, sys

root = sys.argv[1]
for tool in ("cc", "gcc", "g++", "c++", "cmake", "ninja"):
    assert shutil.which(tool) is None, f"{tool} is reachable: {shutil.which(tool)}"
import velnor_sdk
from velnor_sdk import Client, acp
assert not velnor_sdk.__file__.startswith(root), f"imported from the checkout: {velnor_sdk.__file__}"
maps = open("/proc/self/maps").read()
assert "libstdc++" not in maps, "the module loaded the system's libstdc++"
meta = md.metadata("velnor_sdk")
assert meta["License-Expression"] == "Apache-2.0", meta["License-Expression"]
assert meta.get_all("Project-URL"), "no project URLs"
assert any(ep.name == "velnor" for ep in md.entry_points(group="console_scripts"))
files = {str(f) for f in md.files("velnor_sdk") or ()}
assert any(f.endswith("LICENSE") for f in files), "no LICENSE in the wheel"

async def turn() -> None:
    agent = [sys.executable, "-m", "velnor_sdk.examples.agent", "--fast"]
    kinds = []
    async with Client(agent) as client:
        async for update in client.stream("Hello from the smoke test"):
            kinds.append(type(update).__name__)
    assert kinds[-1] == "TurnEnd" and "AgentMessageChunk" in kinds, kinds
    print(f"smoke: {len(kinds)} updates streamed, velnor_sdk {velnor_sdk.__version__}")

asyncio.run(asyncio.wait_for(turn(), 60))
PY
"${isolated[@]}" velnor run --allow -p "Hello from the command line" -- \
  python -m velnor_sdk.examples.agent --fast | tail -n 1 | grep -q "turn ended: end_turn"
"${isolated[@]}" velnor check --timeout 10 -- python -m velnor_sdk.examples.agent --fast >/dev/null
log "smoke test passed"
