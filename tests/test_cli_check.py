"""`velnor check` against the example agent and against fake agents that each
break one rule: the broken rule is the only step flagged."""

from __future__ import annotations

import copy
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents.script import (  # noqa: E402
    agent_command, permission, raw, request, sleep, text, turn, user_text, wait_cancel,
)
from velnor_sdk.check import CANCEL_PROMPT, HELLO_PROMPT, UNKNOWN_METHOD  # noqa: E402

EXAMPLE = [sys.executable, "-m", "velnor_sdk.examples.agent"]
STEPS = ["initialize", "capabilities", "session/new", "prompt", "updates before response",
         "permission round trip", "cancel", "unknown method", "session/load", "session/list",
         "session/resume", "session/close", "strict JSON-RPC lines"]

# A fake agent that keeps every rule the check knows and advertises everything.
GOOD: dict[str, Any] = {
    "agent_capabilities": {
        "loadSession": True,
        "promptCapabilities": {"image": False, "audio": False, "embeddedContext": False},
        "sessionCapabilities": {"list": {}, "resume": {}, "close": {}},
    },
    "prompt_by_text": {
        HELLO_PROMPT: turn(text("Hello"), permission(), text(" there.")),
        CANCEL_PROMPT: turn(text("1\n"), wait_cancel(30)),
    },
    "methods": {
        "session/load": {"before": [user_text(HELLO_PROMPT), text("Hello there.")]},
        "session/close": {"result": {}},
    },
}

UPDATE = ('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1",'
          '"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}}')


def velnor(*args: str, timeout: float = 90) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "velnor_sdk", *args], capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def check_json(command: list[str], *options: str) -> tuple[int, dict[str, Any]]:
    done = velnor("check", "--json", "--timeout", "10", "--cancel-timeout", "2", *options,
                  "--", *command)
    assert done.stdout, done.stderr
    return done.returncode, json.loads(done.stdout)


def statuses(report: dict[str, Any]) -> dict[str, str]:
    return {step["name"]: step["status"] for step in report["steps"]}


def good_with(change: dict[str, Any]) -> dict[str, Any]:
    """GOOD with parts replaced (nested keys joined by '|'; None deletes)."""
    script = copy.deepcopy(GOOD)
    for path, value in change.items():
        *parents, last = path.split("|")
        target = script
        for key in parents:
            target = target.setdefault(key, {})
        if value is None:
            target.pop(last, None)
        else:
            target[last] = value
    return script


@pytest.mark.parametrize("args", [["--fast"], []], ids=["fast", "paced"])
def test_example_agent_passes(args: list[str]) -> None:
    code, report = check_json(EXAMPLE + args)
    assert code == 0, report
    got = statuses(report)
    assert list(got) == STEPS
    assert {name for name, status in got.items() if status != "pass"} == {
        "session/list", "session/resume", "session/close"}
    assert all(step["detail"] == "not advertised" for step in report["steps"]
               if step["status"] == "skip")
    assert report["protocolVersion"] == 1
    assert report["agentInfo"]["name"] == "velnor-example-agent"
    assert all(step["seconds"] >= 0 for step in report["steps"])


def test_good_fake_agent_passes_every_step() -> None:
    code, report = check_json(agent_command(GOOD))
    assert code == 0, report
    assert set(statuses(report).values()) == {"pass"}, report
    assert (report["passed"], report["failed"], report["skipped"]) == (len(STEPS), 0, 0)


BROKEN = {
    "protocol version": ({"protocol_version": 2}, "initialize"),
    "capabilities": ({"agent_capabilities|loadSession": "yes"}, "capabilities"),
    "invalid stop reason": (
        {f"prompt_by_text|{HELLO_PROMPT}": turn(text("Hi"), stop_reason="finished")}, "prompt"),
    "stop reason cancelled unasked": (
        {f"prompt_by_text|{HELLO_PROMPT}": turn(text("Hi"), stop_reason="cancelled")}, "prompt"),
    "no updates": ({f"prompt_by_text|{HELLO_PROMPT}": turn()}, "updates before response"),
    "updates after the response": (
        {f"prompt_by_text|{HELLO_PROMPT}": turn(text("Hi"), after=[text("late")])},
        "updates before response"),
    "permission request without option kinds": (
        {f"prompt_by_text|{HELLO_PROMPT}": turn(
            text("Hi"), permission(options=[{"optionId": "ok", "name": "OK"}]))},
        "permission round trip"),
    "cancel ignored": (
        {f"prompt_by_text|{CANCEL_PROMPT}": turn(text("1\n"), sleep(4), ignore_cancel=True)},
        "cancel"),
    "cancel ends with another stop reason": (
        {f"prompt_by_text|{CANCEL_PROMPT}": turn(text("1\n"), wait_cancel(30),
                                                  cancel_stop_reason="end_turn")}, "cancel"),
    "unknown method answered": ({f"methods|{UNKNOWN_METHOD}": {"result": {}}}, "unknown method"),
    "unknown method wrong code": (
        {f"methods|{UNKNOWN_METHOD}": {"error": -32603}}, "unknown method"),
    "NaN on the wire": (
        {f"prompt_by_text|{HELLO_PROMPT}": turn(text("Hi"), raw(UPDATE.replace('"x"', "NaN")),
                                                permission())}, "strict JSON-RPC lines"),
    "two messages on one line": (
        {f"prompt_by_text|{HELLO_PROMPT}": turn(text("Hi"), raw(UPDATE + UPDATE), permission())},
        "strict JSON-RPC lines"),
    "a member twice": (
        {f"prompt_by_text|{HELLO_PROMPT}": turn(
            text("Hi"), raw(UPDATE.replace('"text":"x"', '"text":"x","text":"y"')), permission())},
        "strict JSON-RPC lines"),
    "no jsonrpc member": (
        {f"prompt_by_text|{HELLO_PROMPT}": turn(
            text("Hi"), raw(UPDATE.replace('"jsonrpc":"2.0",', "")), permission())},
        "strict JSON-RPC lines"),
    "load replays nothing": ({"methods|session/load": None}, "session/load"),
    "list of the wrong shape": (
        {"methods|session/list": {"result": {"sessions": "none"}}}, "session/list"),
    "resume fails": ({"methods|session/resume": {"error": -32603}}, "session/resume"),
    "close not implemented": ({"methods|session/close": None}, "session/close"),
}


@pytest.mark.parametrize("change,step", BROKEN.values(), ids=BROKEN.keys())
def test_each_broken_rule_is_the_only_failure(change: dict[str, Any], step: str) -> None:
    code, report = check_json(agent_command(good_with(change)))
    failed = [s["name"] for s in report["steps"] if s["status"] == "fail"]
    assert failed == [step], report
    assert code == 1
    assert report["ok"] is False and report["failed"] == 1


@pytest.mark.parametrize("options,outcome", [
    ([], {"session/new": "fail"}),
    (["--auth", "token"], {"authenticate": "pass", "session/new": "pass"}),
    (["--auth", "password"], {"authenticate": "fail", "session/new": "skip"}),
], ids=["without", "with the offered method", "with another method"])
def test_agents_that_require_a_login(options: list[str], outcome: dict[str, str]) -> None:
    code, report = check_json(agent_command({**GOOD, "require_auth": True}), *options)
    got = statuses(report)
    assert {name: got.get(name) for name in outcome} == outcome, report
    assert code == (0 if "fail" not in outcome.values() else 1)
    if "--auth" not in options:
        assert "--auth METHOD_ID" in next(
            s["detail"] for s in report["steps"] if s["name"] == "session/new")


def test_file_requests_stay_inside_the_check_directory(tmp_path: Path) -> None:
    outside = tmp_path / "outside.txt"
    script = good_with({f"prompt_by_text|{HELLO_PROMPT}": turn(
        text("Hi"),
        request("fs/write_text_file", {"sessionId": "sess-1", "path": str(outside),
                                       "content": "escaped"}),
        request("fs/read_text_file", {"sessionId": "sess-1", "path": "/etc/hostname"}),
        request("terminal/create", {"sessionId": "sess-1", "command": "touch",
                                    "args": [str(outside)]}),
        permission())})
    code, report = check_json(agent_command(script))
    assert code == 0, report
    assert not outside.exists()
    assert not list(tmp_path.iterdir())


def test_table_output_and_exit_status_without_json() -> None:
    done = velnor("check", "--timeout", "10", "--", *agent_command(
        good_with({f"prompt_by_text|{HELLO_PROMPT}": turn(text("Hi"), stop_reason="finished")})))
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    prompt_line = next(line for line in lines if line.startswith("prompt "))
    assert "FAIL" in prompt_line and '"finished"' in prompt_line
    assert "\033[" not in done.stdout  # no colours off a terminal
    assert lines[-1].endswith("1 failed, 2 skipped")


@pytest.mark.parametrize("args,message", [
    (["check", "--", "/nonexistent/agent"], "cannot start"),
    (["check", "--json"], "command line after '--'"),
    (["check", "--bogus", "--", "x"], "unrecognized arguments"),
], ids=["agent missing", "no agent", "bad option"])
def test_usage_errors_exit_2(args: list[str], message: str) -> None:
    done = velnor(*args)
    assert done.returncode == 2
    assert message in done.stderr
    assert done.stdout == ""


def test_a_relative_program_path_is_taken_from_where_the_check_started(tmp_path: Path) -> None:
    program = tmp_path / "bin" / "agent"
    program.parent.mkdir()
    program.write_text(f"#!/bin/sh\nexec {sys.executable} -m velnor_sdk.examples.agent --fast\n")
    program.chmod(0o755)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)}
    done = subprocess.run([sys.executable, "-m", "velnor_sdk", "check", "--", "bin/agent"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stdout + done.stderr


def test_agent_that_dies_during_initialize_fails_and_skips_the_rest() -> None:
    code, report = check_json(agent_command({"initialize": {"exit": 3}}), "--timeout", "5")
    assert code == 1
    got = statuses(report)
    assert got["initialize"] == "fail"
    assert {status for name, status in got.items()
            if name not in ("initialize", "strict JSON-RPC lines")} == {"skip"}


def test_agent_processes_are_gone_afterwards() -> None:
    from agents.procs import marked, new_mark
    mark = new_mark()
    env = {**os.environ, **mark}
    done = subprocess.run(
        [sys.executable, "-m", "velnor_sdk", "check", "--json", "--cancel-timeout", "1", "--",
         *agent_command(good_with({f"prompt_by_text|{CANCEL_PROMPT}": turn(
             text("1\n"), sleep(60), ignore_cancel=True), "ignore_sigterm": True}))],
        capture_output=True, text=True, timeout=90, env=env, stdin=subprocess.DEVNULL)
    assert done.returncode == 1
    assert marked(mark) == []
