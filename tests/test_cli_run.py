"""`velnor run` driven as a script would (pipes) and as a person would (a
pseudo-terminal): output, permissions, services, exit statuses."""

from __future__ import annotations

import inspect
import os
import pty
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents.procs import marked_left, new_mark  # noqa: E402
from agents.script import agent_command, permission, sleep, text, turn  # noqa: E402

EXAMPLE = [sys.executable, "-m", "velnor_sdk.examples.agent", "--fast"]
VELNOR = [sys.executable, "-m", "velnor_sdk"]
# The CLI runs in other directories: a relative PYTHONPATH must still find the package.
os.environ["PYTHONPATH"] = os.pathsep.join(
    os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)


def velnor(*args: str, stdin: str | None = None, cwd: Path | None = None,
           env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([*VELNOR, *args], capture_output=True, text=True, timeout=90,
                          input=stdin if stdin is not None else "", cwd=cwd,
                          env={**os.environ, **(env or {})})


class Terminal:
    """The CLI on a pseudo-terminal: what it writes, and keys typed into it."""

    def __init__(self, args: list[str], cwd: Path) -> None:
        master, slave = pty.openpty()
        env = {**os.environ, "TERM": "xterm"}
        env.pop("NO_COLOR", None)
        self.proc = subprocess.Popen([*VELNOR, *args], stdin=slave, stdout=slave,
                                     stderr=subprocess.PIPE, cwd=cwd, env=env)
        os.close(slave)
        self.master = master
        self.output = b""

    def expect(self, needle: str, seconds: float = 30) -> str:
        deadline = time.monotonic() + seconds
        while needle.encode() not in self.output:
            left = deadline - time.monotonic()
            assert left > 0, f"{needle!r} never came; got {self.output.decode(errors='replace')!r}"
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # the other side closed
                    chunk = b""
                assert chunk, f"closed before {needle!r}: {self.output.decode(errors='replace')!r}"
                self.output += chunk
        return self.output.decode(errors="replace")

    def type(self, keys: str) -> None:
        os.write(self.master, keys.encode())

    def finish(self) -> int:
        try:
            code = self.proc.wait(timeout=60)
        finally:
            self.proc.kill()
            os.close(self.master)
            self.proc.stderr and self.proc.stderr.close()
        return code


@pytest.mark.parametrize("policy,status,said", [
    ("--allow", "completed", "With your permission I looked around"),
    ("--deny", "failed", "You declined the tool call"),
    (None, "failed", "You declined the tool call"),  # nobody to ask: denied
], ids=["allow", "deny", "no terminal"])
def test_one_prompt_streams_the_turn(tmp_path: Path, policy: str | None, status: str,
                                     said: str) -> None:
    (tmp_path / "marker.txt").write_text("x")
    done = velnor("run", *([policy] if policy else []), "-p", "hi", "--", *EXAMPLE, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "\033[" not in out
    assert "⚙ List the files of the working directory [read] (pending)" in out
    assert f"↳ List the files of the working directory: {status}" in out
    assert "[x] Read the request" in out and "[>] Look at the workspace" in out
    assert said in out and "You said \"hi\"" in out
    assert out.rstrip().endswith("(turn ended: end_turn)")
    assert ("marker.txt" in out) == (policy == "--allow")
    assert not (tmp_path / "velnor-notes.md").exists()


def test_files_and_terminals_only_when_asked_and_inside_the_directory(tmp_path: Path) -> None:
    done = velnor("run", "--allow", "--fs", "--terminals", "-p", "hi", "--", *EXAMPLE,
                  cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    note = tmp_path / "velnor-notes.md"
    assert note.read_text().startswith("# Notes")
    assert f"+++ {note}" in done.stdout and "+# Notes" in done.stdout  # the diff
    assert "    │ hello from a client terminal\n" in done.stdout  # the command's own output
    # A file outside the working directory is refused.
    outside = tmp_path.parent / f"{tmp_path.name}-outside.txt"
    script = {"prompt": turn({"request": {"method": "fs/write_text_file", "params": {
        "sessionId": "sess-1", "path": str(outside), "content": "x"}}})}
    inside = tmp_path / "inside"
    inside.mkdir()
    done = velnor("run", "--fs", "-p", "hi", "--", *agent_command(script), cwd=inside)
    assert done.returncode == 0, done.stderr
    assert "reply:{\"error\"" in done.stdout
    assert not outside.exists()


def test_interactive_loop_reads_prompts_until_end_of_input(tmp_path: Path) -> None:
    done = velnor("run", "--deny", "--", *agent_command({"prompt": turn({"echo": "echo: "})}),
                  stdin="first\n\nsecond\n", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("(turn ended: end_turn)") == 2
    assert done.stdout.index("echo: first") < done.stdout.index("echo: second")


@pytest.mark.parametrize("script,code,message", [
    ({"prompt": turn(text("no"), stop_reason="refusal")}, 1, ""),
    ({"prompt": turn(text("bye"), {"exit": 3})}, 1, "status 3"),
    ({"initialize": {"error": -32603}}, 1, "velnor run:"),
], ids=["refusal", "agent dies mid-turn", "handshake fails"])
def test_agent_failures_exit_1(tmp_path: Path, script: dict, code: int, message: str) -> None:
    done = velnor("run", "--allow", "-p", "hi", "--", *agent_command(script), cwd=tmp_path)
    assert done.returncode == code, (done.stdout, done.stderr)
    assert message in done.stderr


@pytest.mark.parametrize("args,message", [
    (["run", "-p", "hi"], "command line after '--'"),
    (["run", "--allow", "--deny", "--", "x"], "not allowed with"),
    (["frobnicate"], "invalid choice"),
    ([], "usage"),
], ids=["no agent", "allow and deny", "unknown command", "nothing"])
def test_usage_errors_exit_2(args: list[str], message: str) -> None:
    done = velnor(*args)
    assert done.returncode == 2
    assert message in done.stderr


def test_record_needs_the_recording_client(tmp_path: Path) -> None:
    from velnor_sdk import Client
    path = tmp_path / "t.jsonl"
    done = velnor("run", "--allow", "--record", str(path), "-p", "hi", "--", *EXAMPLE,
                  cwd=tmp_path)
    if "record" in inspect.signature(Client).parameters:
        assert done.returncode == 0, done.stderr
        assert '"type":"start"' in path.read_text().replace(" ", "")
    else:
        assert done.returncode == 2
        assert "recording is not available" in done.stderr
        assert not path.exists()


def test_replay_is_handed_its_arguments_or_reported_missing() -> None:
    done = velnor("replay", "--help")
    try:
        import velnor_sdk.replay  # noqa: F401
    except ModuleNotFoundError:
        assert done.returncode == 2
        assert "replay is not available" in done.stderr
    else:
        assert done.returncode == 0


@pytest.mark.parametrize("answer,status", [("y", "completed"), ("n", "failed"),
                                           ("what?", "failed")], ids=["yes", "no", "junk"])
def test_permission_asked_on_the_terminal(tmp_path: Path, answer: str, status: str) -> None:
    term = Terminal(["run", "-p", "hi", "--", *EXAMPLE], tmp_path)
    term.expect("allow? [y]es once / [a]lways / [N]o:")
    term.type(answer + "\n")
    out = term.expect("(turn ended: end_turn)")
    assert term.finish() == 0
    assert f"List the files of the working directory: {status}" in out
    assert "\033[2m" in out  # thoughts dimmed on a terminal


def test_ctrl_c_while_asking_for_permission(tmp_path: Path) -> None:
    term = Terminal(["run", "-p", "hi", "--", *EXAMPLE], tmp_path)
    term.expect("allow?")
    term.proc.send_signal(signal.SIGINT)
    assert term.finish() == 130


def test_interactive_session_on_a_terminal(tmp_path: Path) -> None:
    script = {"prompt": turn({"echo": "echo: "}, permission())}
    term = Terminal(["run", "--", *agent_command(script)], tmp_path)
    term.expect("> ")
    term.type("hello\n")
    term.expect("allow?")
    term.type("a\n")
    term.expect("permission:selected:allow")
    out = term.expect("(turn ended: end_turn)")
    assert "echo: hello" in out
    term.expect("> ")
    term.type("\x04")  # Ctrl-D ends the loop
    assert term.finish() == 0


async def test_ctrl_c_stops_the_turn_and_the_agent(tmp_path: Path) -> None:
    mark = new_mark()
    script = {"prompt": turn(text("working"), sleep(60), ignore_cancel=True)}
    proc = subprocess.Popen([*VELNOR, "run", "--allow", "-p", "hi", "--",
                             *agent_command(script)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path,
                            env={**os.environ, **mark})
    try:
        assert proc.stdout is not None
        seen = b""
        while not seen.endswith(b"working"):  # bounded by the test's timeout
            byte = proc.stdout.read(1)
            assert byte, seen
            seen += byte
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 130
        assert proc.stderr is not None and b"interrupted" in proc.stderr.read()
        assert await marked_left(mark) == []
    finally:
        proc.kill()
        proc.wait()
