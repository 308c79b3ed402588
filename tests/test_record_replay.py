"""Transcripts: recording a client's traffic natively, redaction, reading
transcripts back, and replaying one as an agent."""

from __future__ import annotations

import io
import json
import logging
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import velnor_sdk
from agents import script as s
from velnor_sdk import Client, exceptions
from velnor_sdk.record import read_transcript

pytestmark = pytest.mark.timeout(60)

EXAMPLE_AGENT = [sys.executable, "-m", "velnor_sdk.examples.agent", "--fast"]
# The package under test, wherever the agent's working directory is.
PACKAGE_ENV = {"PYTHONPATH": str(Path(velnor_sdk.__file__).absolute().parent.parent)}

# A turn that holds a bit of everything a client reads, a permission request
# among it, and a stderr line.
RICH_TURN = s.turn(
    s.thought("let me see"),
    s.text("Hel"),
    s.tool_call("c1", "Edit a.py", kind="edit", rawInput={"path": "a.py"}),
    s.permission(),
    s.tool_call_update("c1", status="completed", rawOutput={"ok": True}),
    {"stderr": "working on it \u00e9"},
    s.text("lo \u2603 \"quoted\"\\ \t"),
    s.usage(10, 100),
)


def replay_command(path: Path, *options: str) -> list[str]:
    return [sys.executable, "-m", "velnor_sdk", "replay", str(path), *options]


def lines_of(path: Path) -> list[str]:
    return [raw.decode("utf-8").rstrip("\n") for raw in s.read_record(path)]


def check_shape(records: list[dict[str, Any]]) -> None:
    """Numbered from 0 in order, times from the start, every kind well formed."""
    assert [r["seq"] for r in records] == list(range(len(records)))
    times = [r["time"] for r in records]
    assert times == sorted(times) and times[0] >= 0
    for r in records:
        assert r["type"] in {"start", "message", "stderr", "exit"}, r
        if r["type"] == "message":
            assert r["direction"] in {"send", "receive"} and isinstance(r["line"], str)


def messages(records: list[dict[str, Any]], direction: str) -> list[str]:
    return [r["line"] for r in records if r["type"] == "message" and r["direction"] == direction]


def without_id(line: str) -> dict[str, Any]:
    message = json.loads(line)
    message.pop("id", None)
    return message


class ListTarget:
    def __init__(self) -> None:
        self.records: list[dict[str, Any]] = []

    def __call__(self, record: dict[str, Any]) -> None:
        self.records.append(record)


# ---- recording ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["path", "binary-file", "text-file", "callable", "stringio"])
async def test_records_every_line_exactly_with_start_stderr_and_exit(tmp_path, kind):
    received, sent = tmp_path / "agent-in", tmp_path / "agent-out"
    command = s.agent_command({"prompt": RICH_TURN}, received, sent=sent)
    path = tmp_path / "t.jsonl"
    opened: Any = None
    if kind == "path":
        target: Any = path
    elif kind == "binary-file":
        target = opened = open(path, "wb")
    elif kind == "text-file":
        target = opened = open(path, "w", encoding="utf-8")
    elif kind == "callable":
        target = ListTarget()
    else:
        target = io.StringIO()
    stderr_lines: list[str] = []
    try:
        async with Client(command, record=target, stderr=stderr_lines.append) as client:
            result = await client.prompt("hi")
    finally:
        if opened is not None:
            opened.close()
    assert result.text == "Hel" "permission:selected:allow" "lo \u2603 \"quoted\"\\ \t"
    if kind == "callable":
        records = target.records
    elif kind == "stringio":
        records = [json.loads(line) for line in target.getvalue().splitlines()]
    else:
        records = read_transcript(path)
    check_shape(records)
    # stderr is read beside the connection: its lines may come after the exit.
    start, exit_ = records[0], [r for r in records if r["type"] != "stderr"][-1]
    assert start == {"seq": 0, "time": start["time"], "type": "start", "version": 1,
                     "command": command, "cwd": None}
    assert exit_["type"] == "exit" and (exit_["status"], exit_["signal"]) == (0, None)
    # Exactly what crossed the pipes, in both directions and in order.
    assert messages(records, "send") == lines_of(received)
    assert messages(records, "receive") == lines_of(sent)
    assert [r["line"] for r in records if r["type"] == "stderr"] == stderr_lines
    assert "working on it \u00e9" in stderr_lines
    methods = [json.loads(line).get("method") for line in messages(records, "receive")]
    assert "session/request_permission" in methods


async def test_records_the_example_agent_and_each_restart(tmp_path):
    path = tmp_path / "t.jsonl"
    async with Client(EXAMPLE_AGENT, cwd=str(tmp_path), env=PACKAGE_ENV, record=path) as client:
        first = await client.prompt("hello")
        await client.restart()
    records = read_transcript(path)
    check_shape(records)
    starts = [r for r in records if r["type"] == "start"]
    assert [(r["command"], r["cwd"]) for r in starts] == [(EXAMPLE_AGENT, str(tmp_path))] * 2
    assert [r["type"] for r in records].count("exit") == 2
    assert records[-1]["type"] == "exit"
    sent = [json.loads(line) for line in messages(records, "send")]
    received = [json.loads(line) for line in messages(records, "receive")]
    # The permission request and the client's answer to it, under the same id.
    (ask,) = [m for m in received if m.get("method") == "session/request_permission"]
    assert any(m.get("id") == ask["id"] and "result" in m for m in sent)
    streamed = "".join(m["params"]["update"]["content"]["text"] for m in received
                       if m.get("method") == "session/update"
                       and m["params"]["update"]["sessionUpdate"] == "agent_message_chunk")
    assert streamed == first.text


async def test_redaction_rewrites_drops_and_fails_closed(tmp_path, caplog):
    path = tmp_path / "t.jsonl"

    def redact(record: dict[str, Any]) -> dict[str, Any] | None:
        if record["type"] == "stderr":
            return None
        if record["type"] != "message":
            return record
        message = json.loads(record["line"])
        if message.get("method") == "session/prompt":
            message["params"]["prompt"] = [{"type": "text", "text": "[redacted]"}]
            return {**record, "line": message}  # written as compact JSON
        if "hunter2" in record["line"]:
            raise RuntimeError("cannot redact this one")
        return record

    turn = s.turn(s.text("your password is hunter2"), {"stderr": "secret on stderr"})
    script = s.write_script(tmp_path / "script.json", {"prompt": turn})
    command = s.agent_command() + ["--script", str(script)]
    with caplog.at_level(logging.ERROR, logger="velnor_sdk.client"):
        async with Client(command, record=path, redact=redact,
                          stderr=lambda line: None) as client:
            result = await client.prompt("my password is hunter2")
    assert result.text == "your password is hunter2"
    text = path.read_text(encoding="utf-8")
    assert "hunter2" not in text and "secret" not in text
    records = read_transcript(path)
    assert [r["type"] for r in records].count("stderr") == 0
    (prompt,) = [r for r in records if r["type"] == "message" and "session/prompt" in r["line"]]
    assert prompt["line"] == json.dumps(json.loads(prompt["line"]), separators=(",", ":"))
    assert json.loads(prompt["line"])["params"]["prompt"][0]["text"] == "[redacted]"
    # The dropped record leaves its number out; the others keep theirs.
    seqs = [r["seq"] for r in records]
    assert seqs == sorted(seqs) and len(seqs) < seqs[-1] + 1
    assert any("redact hook raised" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"record": 42}, TypeError, "record must be"),
        ({"record": "x.jsonl", "redact": "no"}, TypeError, "redact must be"),
        ({"redact": lambda r: r}, ValueError, "redact needs record"),
    ],
)
def test_record_arguments_are_checked(kwargs, error, message):
    with pytest.raises(error, match=message):
        Client(s.agent_command(), **kwargs)


def test_read_transcript_is_tolerant_of_what_it_does_not_know(tmp_path):
    path = tmp_path / "t.jsonl"
    good = [{"seq": 0, "time": 0.0, "type": "start", "version": 1, "command": ["a"], "cwd": None},
            {"seq": 1, "time": 0.5, "type": "marker", "extra": [1]}]
    path.write_text("".join(json.dumps(r) + "\n" for r in good) + "\n" + '{"seq": 2, "ti',
                    encoding="utf-8")
    assert read_transcript(path) == good  # an unknown kind kept, a cut last line left out
    path.write_text('{"seq": 0}\nnot json\n{"seq": 1}\n', encoding="utf-8")
    with pytest.raises(ValueError, match=r"t\.jsonl:2: not a JSON record"):
        read_transcript(path)


# ---- replay ------------------------------------------------------------------------------

def allow_first(request) -> str:
    return "allow_once"


async def session_of(client: Client) -> list[Any]:
    """What the application sees of a short conversation."""
    seen: list[Any] = []
    session = await client.new_session()
    seen.append(session)
    seen.append(await client.prompt("first", session_id=session.session_id))
    async for update in client.stream("second", session_id=session.session_id):
        seen.append(update)
    return seen


@pytest.mark.parametrize("agent", ["fake", "example"])
@pytest.mark.parametrize("pace", ["fast", "recorded"])
async def test_replay_gives_the_client_identical_results(tmp_path, agent, pace):
    path = tmp_path / "t.jsonl"
    if agent == "fake":
        command = s.agent_command({"prompts": [RICH_TURN, s.turn(s.text("two"), s.plan(
            s.plan_entry("p")))]})
    else:
        command = EXAMPLE_AGENT
    async with Client(command, cwd=str(tmp_path), env=PACKAGE_ENV, record=path,
                      permission_callback=allow_first) as client:
        live = await session_of(client)
    stderr: list[str] = []
    replay_path = tmp_path / "replayed.jsonl"
    async with Client(replay_command(path, "--pace", pace), cwd=str(tmp_path), env=PACKAGE_ENV,
                      permission_callback=allow_first, stderr=stderr.append,
                      record=replay_path) as client:
        replayed = await session_of(client)
    assert replayed == live
    # The replayer saw no divergence and ended cleanly.
    assert not any("diverged" in line for line in stderr), stderr
    assert read_transcript(replay_path)[-1]["status"] == 0
    # The same messages went both ways, but for the client's fresh request ids.
    original, again = read_transcript(path), read_transcript(replay_path)
    for direction in ("send", "receive"):
        assert [without_id(m) for m in messages(again, direction)] == [
            without_id(m) for m in messages(original, direction)]


async def test_a_divergence_is_diffed_on_stderr_and_answered_with_an_error(tmp_path):
    path = tmp_path / "t.jsonl"
    async with Client(s.agent_command(), record=path) as client:
        await client.prompt("recorded text")
    stderr: list[str] = []
    replay_path = tmp_path / "replayed.jsonl"
    client = Client(replay_command(path), stderr=stderr.append, record=replay_path)
    async with client:
        with pytest.raises(exceptions.VelnorError, match="diverged from the transcript") as info:
            await client.prompt("other text")
        # The transcript's request is still the one expected: it goes on from there.
        again = await client.prompt("recorded text")
    assert again.text == "echo: recorded text"
    text = "\n".join(stderr)
    assert "diverged from the transcript" in text
    assert "--- expected (transcript)" in text and "+++ received (client)" in text
    diff = [line.replace(" ", "") for line in text.splitlines()]
    assert '-"text":"recordedtext",' in diff and '+"text":"othertext",' in diff
    assert "record seq" in str(info.value)
    # A replay that diverged ends with a failing status.
    assert read_transcript(replay_path)[-1]["status"] == 1


async def test_a_different_answer_to_an_agent_request_is_diffed_and_the_replay_goes_on(tmp_path):
    path = tmp_path / "t.jsonl"
    turn = s.turn(s.permission(), s.text(" done"))
    async with Client(s.agent_command({"prompt": turn}), record=path,
                      permission_callback=allow_first) as client:
        live = await client.prompt("go")
    stderr: list[str] = []
    replay_path = tmp_path / "replayed.jsonl"
    async with Client(replay_command(path), stderr=stderr.append, record=replay_path,
                      permission_callback=lambda request: "deny") as client:
        replayed = await client.prompt("go")
    assert replayed == live  # what the recorded agent said, whatever the answer
    text = "\n".join(stderr)
    assert "diverged from the transcript" in text and "+++ received (client)" in text
    assert read_transcript(replay_path)[-1]["status"] == 1


@pytest.mark.parametrize("ignore, diverges", [((), True), (("--ignore", "cwd"), False),
                                              (("--ignore", "params.cwd"), False),
                                              (("--ignore", "params.mcpServers"), True)])
async def test_ignored_members_are_left_out_of_the_comparison(tmp_path, ignore, diverges):
    path = tmp_path / "t.jsonl"
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    async with Client(s.agent_command(), record=path) as client:
        await client.new_session(cwd=str(tmp_path / "a"))
    stderr: list[str] = []
    async with Client(replay_command(path, *ignore), stderr=stderr.append) as client:
        if diverges:
            with pytest.raises(exceptions.VelnorError, match="diverged"):
                await client.new_session(cwd=str(tmp_path / "b"))
        else:
            session = await client.new_session(cwd=str(tmp_path / "b"))
            assert session.session_id
    assert any("diverged" in line for line in stderr) == diverges


async def test_replay_picks_a_connection_and_reports_a_short_client(tmp_path):
    path = tmp_path / "t.jsonl"
    async with Client(s.agent_command({"session_ids": ["one"]}), record=path) as client:
        await client.restart()
        await client.new_session()
    stderr: list[str] = []
    async with Client(replay_command(path, "--session", "1"), stderr=stderr.append) as c:
        assert (await c.new_session()).session_id == "one"
    assert not stderr
    async with Client(replay_command(path), stderr=stderr.append) as c:
        with pytest.raises(exceptions.VelnorError, match="the transcript has ended"):
            await c.new_session()  # the first connection made no session
    assert any("the transcript has ended, but the client sent" in line for line in stderr)
    stderr.clear()
    async with Client(replay_command(path, "--session", "1"), stderr=stderr.append):
        pass  # the recorded session/new is never sent
    assert any("closed its end with 1 recorded message(s) not sent" in line for line in stderr)
    with pytest.raises(exceptions.ConnectionError):
        async with Client(replay_command(path, "--session", "2")):
            pass


@pytest.mark.parametrize(
    "argv, message",
    [
        ([], "usage: velnor"),
        (["replay", "missing.jsonl"], "velnor replay: [Errno 2]"),
        (["replay", "t.jsonl", "--session", "3"],
         "holds 1 connection(s); --session must be from 0 to 0"),
        (["replay", "bad.jsonl"], "bad.jsonl:1: a record must be a JSON object"),
    ],
)
def test_command_line_errors(tmp_path, argv, message):
    start = {"seq": 0, "time": 0.0, "type": "start", "version": 1, "command": ["a"], "cwd": None}
    (tmp_path / "t.jsonl").write_text(json.dumps(start) + "\n", encoding="utf-8")
    (tmp_path / "bad.jsonl").write_text("[1]\n", encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "velnor_sdk", *argv], cwd=tmp_path,
                          env={**os.environ, **PACKAGE_ENV}, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2 and message in done.stderr, done.stderr


async def test_a_record_callback_that_raises_is_logged_and_recording_goes_on(tmp_path, caplog):
    seen: list[str] = []

    def target(record: dict[str, Any]) -> None:
        seen.append(record["type"])
        if record["type"] == "start":
            raise RuntimeError("full disk")

    with caplog.at_level(logging.ERROR, logger="velnor_sdk.client"):
        async with Client(s.agent_command(), record=target) as client:
            await client.prompt("hi")
    assert seen[0] == "start" and seen[-1] == "exit" and "message" in seen
    assert any("record callback raised" in r.getMessage() for r in caplog.records)
