"""The waiting-awake switch: set from Python or the environment, before or
after the runtime starts, and requests and turns work either way."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
import velnor_sdk  # noqa: E402
from velnor_sdk._velnor_sdk import ClientConfig, RustClient  # noqa: E402

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def restore_switch() -> Iterator[None]:
    before = velnor_sdk.wait_awake_enabled()
    yield
    velnor_sdk.set_wait_awake(before)


def test_the_switch_reads_back_what_was_set(restore_switch):
    for value, expected in [(False, False), (True, True), (0, False), ("yes", True), ([], False)]:
        assert velnor_sdk.set_wait_awake(value) is None
        assert velnor_sdk.wait_awake_enabled() is expected


def test_the_switch_refuses_a_value_without_truth(restore_switch):
    class NoTruth:
        def __bool__(self) -> bool:
            raise ValueError("no truth here")

    velnor_sdk.set_wait_awake(True)
    with pytest.raises(ValueError, match="no truth here"):
        velnor_sdk.set_wait_awake(NoTruth())
    assert velnor_sdk.wait_awake_enabled() is True


@pytest.mark.parametrize(("env", "set_first", "expected"), [
    (None, None, True),
    ("0", None, False),
    ("off", None, False),
    ("FALSE", None, False),
    ("no", None, False),
    ("1", None, True),
    ("", None, True),
    ("0", True, True),   # the application's word wins over the environment
    (None, False, False),
])
def test_the_environment_sets_the_start_value_unless_the_application_does(env, set_first, expected):
    code = "import velnor_sdk\n"
    if set_first is not None:
        code += f"velnor_sdk.set_wait_awake({set_first})\n"
    code += "print(velnor_sdk.wait_awake_enabled())\n"
    environ = {k: v for k, v in os.environ.items() if k != "VELNOR_WAIT_AWAKE"}
    if env is not None:
        environ["VELNOR_WAIT_AWAKE"] = env
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=30, env=environ)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(expected)


REQUESTS = 60


@pytest.mark.parametrize("switched", [[False], [True], [True, False], [False, True]],
                         ids=["off", "on", "on-then-off", "off-then-on"])
async def test_requests_and_turns_complete_whatever_the_switch(restore_switch, switched):
    # The switch is set before the runtime's first use here (or not), and
    # flipped again halfway with requests going.
    velnor_sdk.set_wait_awake(switched[0])
    client = RustClient(ClientConfig(s.agent_command(None), None, {}, 30))
    await client.connect()
    try:
        session = await client.new_session("/")
        answered = 0
        for i in range(REQUESTS):
            if i == REQUESTS // 2:
                velnor_sdk.set_wait_awake(switched[-1])
            assert await client.set_session_mode(session, "code") is None
            answered += 1
        (reply,) = await client.prompt("hi", session)
        assert (reply.text(), reply.stop_reason) == ("echo: hi", "EndTurn")
    finally:
        await client.disconnect()
    assert answered == REQUESTS
    assert velnor_sdk.wait_awake_enabled() is switched[-1]
