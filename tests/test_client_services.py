"""What the client offers agents: root-confined file access."""

from __future__ import annotations

import asyncio
import dataclasses
import gc
import json
import os
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from agents import procs
from agents import script as s
from velnor_sdk import Client, acp
from velnor_sdk._velnor_sdk import ClientConfig, RustClient
from velnor_sdk.services import FileAccess, FileWrite, Terminals

pytestmark = pytest.mark.timeout(60)


def fake(script: dict, record=None) -> list[str]:
    return s.agent_command(script, record=record)


def replies(text: str) -> list[dict]:
    """The agent's reports of its requests' answers, in order."""
    return [json.loads(part) for part in text.split("reply:")[1:]]


async def ask(fs, *requests: tuple[str, dict], cwd: str = "/", record=None) -> list[dict]:
    """Has the agent send ``requests`` during one turn; returns what it got."""
    turn = s.turn(*[s.request(method, params) for method, params in requests])
    async with Client(fake({"prompt": turn}, record), fs=fs) as client:
        session = await client.new_session(cwd)
        result = await client.prompt("go")
        assert session.session_id == result.session_id
    return replies(result.text)


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """root/ with a.txt, an escaping symlink, a symlinked root; secret/ beside it."""
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_text("one\ntwo\nthree\n")
    (tmp_path / "secret").mkdir()
    (tmp_path / "secret" / "key").write_text("hunter2")
    (root / "escape").symlink_to(tmp_path / "secret" / "key")
    (root / "inner").symlink_to(root / "a.txt")
    (tmp_path / "link-root").symlink_to(root)
    return tmp_path


def read(path: str, **extra) -> tuple[str, dict]:
    return ("fs/read_text_file", {"sessionId": "sess-1", "path": path, **extra})


def write(path: str, content: str) -> tuple[str, dict]:
    return ("fs/write_text_file", {"sessionId": "sess-1", "path": path, "content": content})


@pytest.mark.parametrize(
    "path, extra, outcome",
    [
        ("root/a.txt", {}, {"content": "one\ntwo\nthree\n"}),
        ("root/a.txt", {"line": 2, "limit": 1}, {"content": "two\n"}),
        ("root/inner", {}, {"content": "one\ntwo\nthree\n"}),  # a link that stays inside
        ("root/../secret/key", {}, -32602),
        ("secret/key", {}, -32602),
        ("root/escape", {}, -32602),  # a link that leads out
        ("root/missing", {}, -32002),
        ("root/sub", {}, -32602),
        ("/etc/hostname", {}, -32602),
        ("relative.txt", {}, -32602),
    ],
)
async def test_reads_are_confined_to_the_roots(tree, path, extra, outcome):
    full = path if path.startswith("/") or path == "relative.txt" else str(tree / path)
    (reply,) = await ask(FileAccess([tree / "root"]), read(full, **extra))
    if isinstance(outcome, dict):
        assert reply == {"result": outcome}
    else:
        assert reply["error"]["code"] == outcome
        assert "hunter2" not in json.dumps(reply)


async def test_a_root_that_is_a_symlink_and_the_session_directory_as_default_root(tree):
    (reply,) = await ask(FileAccess([tree / "link-root"]), read(str(tree / "root" / "a.txt")))
    assert reply["result"]["content"].startswith("one")
    # No roots given: the session's working directory is the root.
    outside, inside = await ask(FileAccess(), read(str(tree / "secret" / "key")),
                                read(str(tree / "root" / "a.txt")), cwd=str(tree / "root"))
    assert outside["error"]["code"] == -32602 and inside["result"]["content"].startswith("one")


async def test_writes_are_atomic_keep_the_mode_and_are_reported_or_vetoed(tree):
    target = tree / "root" / "a.txt"
    target.chmod(0o640)
    seen: list[FileWrite] = []

    async def before(change: FileWrite) -> bool:
        return not change.content.startswith("NO")

    fs = FileAccess([tree / "root"], write=True, before_write=before, after_write=seen.append)
    ok, vetoed, escaped, new = await ask(
        fs, write(str(target), "new text"), write(str(target), "NO thanks"),
        write(str(tree / "root" / "escape"), "pwned"), write(str(tree / "root" / "sub" / "b"), "b"))
    assert ok == {"result": {}} and new == {"result": {}}
    assert vetoed["error"]["code"] == -32602 and escaped["error"]["code"] == -32602
    assert target.read_text() == "new text"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert (tree / "secret" / "key").read_text() == "hunter2"
    assert (tree / "root" / "sub" / "b").read_text() == "b"
    assert [(c.path, c.content) for c in seen] == [
        (str(target), "new text"), (str(tree / "root" / "sub" / "b"), "b")]
    leftovers = [p for p in (tree / "root").rglob("*") if p.name.startswith(".velnor-")]
    assert leftovers == []


async def test_limits_and_disabled_methods(tree):
    big = tree / "root" / "big.txt"
    big.write_text("x" * 2000)
    fs = FileAccess([tree / "root"], read=True, write=False, max_read_bytes=1000)
    too_big, part, refused = await ask(fs, read(str(big)), read(str(big), line=1, limit=1),
                                       write(str(big), "y"))
    assert too_big["error"]["code"] == -32602 and "line and limit" in too_big["error"]["message"]
    assert part["error"]["code"] == -32602  # one 2000-byte line is still over the limit
    assert refused["error"]["code"] == -32602
    assert big.read_text() == "x" * 2000
    fs = FileAccess([tree / "root"], write=True, max_write_bytes=10)
    (over,) = await ask(fs, write(str(big), "y" * 11))
    assert "write limit" in over["error"]["message"]


@pytest.mark.parametrize(
    "fs, advertised",
    [
        (None, {"readTextFile": False, "writeTextFile": False}),
        (FileAccess(), {"readTextFile": True, "writeTextFile": False}),
        (FileAccess(read=False, write=True), {"readTextFile": False, "writeTextFile": True}),
    ],
)
async def test_capabilities_say_exactly_what_is_enabled(tmp_path, fs, advertised):
    record = tmp_path / "rec"
    replies_ = await ask(fs, read("/etc/hostname"), record=record)
    (init,) = s.requests_of(s.read_messages(record), "initialize")
    assert init["params"]["clientCapabilities"]["fs"] == advertised
    assert init["params"]["clientCapabilities"]["terminal"] is False
    if fs is None:
        assert replies_[0]["error"]["code"] == -32601


async def test_an_application_may_serve_files_itself():
    class Buffers:
        read = write = True

        def __init__(self) -> None:
            self.files = {"/w/a.py": "unsaved\n"}

        async def read_text_file(self, path, line, limit, session_id, roots):
            return self.files[path]

        def write_text_file(self, path, content, session_id, roots):
            self.files[path] = content

    buffers = Buffers()
    got, wrote = await ask(buffers, read("/w/a.py"), write("/w/b.py", "staged"))
    assert got == {"result": {"content": "unsaved\n"}} and wrote == {"result": {}}
    assert buffers.files["/w/b.py"] == "staged"


async def test_elicitation_is_declined_without_a_callback_and_answered_with_one(tmp_path):
    request = ("elicitation/create", {"sessionId": "sess-1", "mode": "form", "message": "Name?",
                                      "requestedSchema": {"type": "object", "properties": {}}})
    complete = {"notify": {"method": "elicitation/complete", "params": {"elicitationId": "e1"}}}
    turn = s.turn(s.request(*request), complete)
    for callback, expected in [(None, {"action": "decline"}),
                               (lambda p: {"action": "accept", "content": {"name": p["message"]}},
                                {"action": "accept", "content": {"name": "Name?"}})]:
        record = tmp_path / f"rec-{callback is None}"
        async with Client(fake({"prompt": turn}, record), elicitation=callback) as client:
            result = await client.prompt("go")
        assert replies(result.text) == [{"result": expected}]
        assert acp.ExtNotification("elicitation/complete", {"elicitationId": "e1"}) in result.updates
        (init,) = s.requests_of(s.read_messages(record), "initialize")
        assert ("elicitation" in init["params"]["clientCapabilities"]) == (callback is not None)


@pytest.mark.parametrize("inside", [True, False])
async def test_the_example_agent_edits_through_the_client_and_is_refused_outside_the_roots(
        tmp_path, inside):
    agent = [sys.executable, "-m", "velnor_sdk.examples.agent", "--fast"]
    (tmp_path / "allowed").mkdir()
    root = tmp_path if inside else tmp_path / "allowed"
    async with Client(agent, fs=FileAccess([root], write=True)) as client:
        await client.new_session(str(tmp_path))
        result = await client.prompt("hi")
    note = tmp_path / "velnor-notes.md"
    if inside:
        assert "first line reads '# Notes'" in result.text
        assert note.read_text().startswith("# Notes")
        (call,) = [c for c in result.tool_calls if c.tool_call_id == "write-notes"]
        assert call.status == "completed" and isinstance(call.content[0], acp.Diff)
    else:
        assert "refused my note" in result.text and not note.exists()


def test_demo_with_a_workspace_lets_the_agent_write_there():
    proc = subprocess.run([sys.executable, "-m", "velnor_sdk.demo", "--fast", "--fs"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "workspace file velnor-notes.md:" in proc.stdout
    assert "hello from a client terminal" in proc.stdout


# ---- terminals ------------------------------------------------------------------

PY = sys.executable


def term(method: str, terminal: str = "term-1", **params) -> tuple[str, dict]:
    if method == "create":
        return ("terminal/create", {"sessionId": "sess-1", **params})
    return (f"terminal/{method}", {"sessionId": "sess-1", "terminalId": terminal, **params})


def run_py(code: str, **params) -> tuple[str, dict]:
    return term("create", command=PY, args=["-c", code], **params)


async def ask_terminals(terminals, *requests, cwd: str) -> tuple[list[dict], Client]:
    turn = s.turn(*[r if isinstance(r, dict) else s.request(*r) for r in requests])
    async with Client(fake({"prompt": turn}), terminals=terminals) as client:
        await client.new_session(cwd)
        result = await client.prompt("go")
        left = client.native.process_count()
    return replies(result.text), left


async def test_a_terminal_runs_reports_and_is_released(tmp_path):
    code = "import os, sys; print(os.getcwd()); print(os.environ['GREETING']); sys.exit(3)"
    created, exited, output, released, gone = (await ask_terminals(
        Terminals(), run_py(code, env=[{"name": "GREETING", "value": "hi there"}]),
        term("wait_for_exit"), term("output"), term("release"), term("output"),
        cwd=str(tmp_path)))[0]
    assert created == {"result": {"terminalId": "term-1"}}
    assert exited == {"result": {"exitCode": 3, "signal": None}}
    assert output == {"result": {"output": f"{tmp_path}\nhi there\n", "truncated": False,
                                 "exitStatus": {"exitCode": 3, "signal": None}}}
    assert released == {"result": {}}
    assert gone["error"]["code"] == -32002


async def test_output_is_cut_from_the_start_at_a_character_boundary(tmp_path):
    code = "import sys; sys.stdout.write('ab' + 'é' * 4); sys.stderr.write('!')"
    replies_, _ = await ask_terminals(
        Terminals(), run_py(code, outputByteLimit=6), term("wait_for_exit"), term("output"),
        cwd=str(tmp_path))
    out = replies_[2]["result"]
    # 'ab' + four two-byte characters + '!' is 11 bytes; the last 6 start inside a character.
    assert out["output"] == "éé!" and out["truncated"] is True


async def test_kill_reports_the_signal_and_nothing_outlives_the_client(tmp_path):
    async def run(attempt: int) -> int:
        pid_file = tmp_path / f"pid-{attempt}"
        code = (f"import os, time; open({str(pid_file)!r} + os.environ['N'], 'w')"
                ".write(str(os.getpid())); time.sleep(60)")
        replies_, left = await ask_terminals(
            Terminals(), run_py(code, env=[{"name": "N", "value": "a"}]),
            run_py(code, env=[{"name": "N", "value": "b"}]),
            s.sleep(2.0), term("kill"), term("wait_for_exit"), cwd=str(tmp_path))
        assert replies_[2] == {"result": {}}
        assert replies_[3] == {"result": {"exitCode": None, "signal": "SIGKILL"}}
        assert left == 2  # both held by the client until it disconnects
        # The second one was still running at disconnect: it is gone too, reaped.
        for name in ("a", "b"):
            pid = int((tmp_path / f"pid-{attempt}{name}").read_text())
            for _ in range(500):
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                await asyncio.sleep(0.01)
            else:
                pytest.fail(f"process {pid} outlived the client")
        return len(os.listdir("/proc/self/fd"))

    # The first round may open what the process keeps for good (the runtime);
    # descriptors of reaped children are closed in the background, so allow a
    # bounded wait for the count to settle.
    first = await run(1)
    await run(2)
    gc.collect()  # a client and its callbacks form a cycle
    for _ in range(200):
        if len(os.listdir("/proc/self/fd")) <= first:
            break
        await asyncio.sleep(0.01)
    assert len(os.listdir("/proc/self/fd")) <= first


@pytest.mark.parametrize(
    "terminals, create, message",
    [
        (Terminals(), run_py("print(1)", cwd="/"), "outside"),
        (Terminals(before_run=lambda c: False), run_py("print(1)"), "refused"),
        (Terminals(), term("create", command="/nonexistent/program"), "could not be started"),
        (Terminals(max_terminals=0), run_py("print(1)"), "at most 0 terminals"),
    ],
    ids=["cwd-outside-roots", "vetoed", "missing-program", "limit"],
)
async def test_commands_are_refused_cleanly(tmp_path, terminals, create, message):
    (reply,), left = await ask_terminals(terminals, create, cwd=str(tmp_path))
    assert reply["error"]["code"] == -32602 and message in reply["error"]["message"]
    assert left == 0


async def test_a_command_may_be_rewritten_and_its_output_watched(tmp_path):
    seen: list[str] = []

    def rewrite(command):
        return dataclasses.replace(command, args=("-c", "print('rewritten')"))

    terminals = Terminals(before_run=rewrite, on_output=lambda o: seen.append(o.text))
    replies_, _ = await ask_terminals(terminals, run_py("print('original')"),
                                      term("wait_for_exit"), term("output"), cwd=str(tmp_path))
    assert replies_[2]["result"]["output"] == "rewritten\n"
    assert "".join(seen) == "rewritten\n"


async def test_twenty_terminals_at_once(tmp_path):
    creates = [run_py(f"print({i})") for i in range(20)]
    waits = [term("wait_for_exit", f"term-{i + 1}") for i in range(20)]
    outputs = [term("output", f"term-{i + 1}") for i in range(20)]
    replies_, left = await ask_terminals(Terminals(max_terminals=20), *creates, *waits, *outputs,
                                         cwd=str(tmp_path))
    assert [r["result"]["output"] for r in replies_[40:]] == [f"{i}\n" for i in range(20)]
    assert left == 20


# A shell that starts a background job and waits for it, after saying which
# process group it leads (its own pid): a command that is more than one process.
SHELL_WITH_A_JOB = "sleep 60 & echo $$; wait"


@pytest.mark.parametrize("ending", ["release", "kill", "close-session", "disconnect"])
async def test_nothing_a_terminal_started_outlives_it(tmp_path, ending):
    mark = procs.new_mark()
    leaders: list[int] = []
    running_then: list[tuple[list[int], set[int]]] = []
    running = asyncio.Event()

    def seen(output) -> None:
        leaders.append(int(output.text))
        running.set()

    async def once_running(request) -> bool:
        # The agent goes on to end the terminal only once the job runs.
        await asyncio.wait_for(running.wait(), 10)
        found = procs.wait_marked(mark, 2)
        running_then.append((found, procs.groups_of(found)))
        return True

    ends = {"release": [term("release")], "kill": [term("kill"), term("wait_for_exit")]}
    env = [{"name": name, "value": value} for name, value in mark.items()]
    steps = [s.request(*term("create", command="sh", args=["-c", SHELL_WITH_A_JOB], env=env)),
             s.permission(report=False), *[s.request(*step) for step in ends.get(ending, [])]]
    script = {"prompt": s.turn(*steps), "methods": {"session/close": {"result": {}}}}
    async with Client(fake(script), terminals=Terminals(on_output=seen),
                      permission="ask", permission_callback=once_running) as client:
        await client.new_session(str(tmp_path))
        result = await client.prompt("go")
        # The shell and its job, in the group the shell leads.
        ((found, groups),) = running_then
        assert len(found) == 2 and groups == set(leaders)
        if ending == "kill":
            assert replies(result.text)[-1] == {"result": {"exitCode": None, "signal": "SIGKILL"}}
        if ending == "close-session":
            await client.close_session()
        if ending != "disconnect":
            assert await procs.marked_left(mark) == []
            return
    assert await procs.marked_left(mark) == []


@pytest.mark.parametrize("ending", ["kill", "release", "disconnect", "collected"])
async def test_nothing_a_native_command_started_outlives_it(ending):
    mark = procs.new_mark()
    client = RustClient(ClientConfig(s.agent_command(), None, {}, 30))
    await asyncio.wait_for(client.connect(), 10)
    handle = client.spawn_process(["sh", "-c", SHELL_WITH_A_JOB], env=mark)
    leader = int(await asyncio.wait_for(client.read_process(handle), 10))
    running = procs.wait_marked(mark, 2)
    assert len(running) == 2 and procs.groups_of(running) == {leader}
    if ending == "kill":
        client.kill_process(handle)
        status = await asyncio.wait_for(client.wait_process(handle), 10)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    elif ending == "release":
        client.release_process(handle)
    elif ending == "disconnect":
        await asyncio.wait_for(client.disconnect(), 10)
    else:
        del client
        gc.collect()
    assert await procs.marked_left(mark) == []
    if ending in ("kill", "release"):
        await asyncio.wait_for(client.disconnect(), 10)
