"""The client's file and terminal services against an agent that attacks them:
racing renames, FIFOs and devices, huge files, smuggled NULs."""

from __future__ import annotations

import asyncio
import concurrent.futures
import dataclasses
import json
import os
import socket
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from agents import script as s
from velnor_sdk import Client, services
from velnor_sdk.services import FileAccess, RequestError, Terminals

pytestmark = pytest.mark.timeout(120)

_MiB = 1024 * 1024


def replies(text: str) -> list[dict]:
    return [json.loads(part) for part in text.split("reply:")[1:]]


async def ask(*, fs=None, terminals=None, requests, cwd: str) -> tuple[list[dict], int]:
    """Has the fake agent send ``requests`` in one turn; its answers, and how
    many processes the client still held."""
    turn = s.turn(*[s.request(method, params, timeout=20) for method, params in requests])
    async with Client(s.agent_command({"prompt": turn}), fs=fs, terminals=terminals) as client:
        await client.new_session(cwd)
        result = await asyncio.wait_for(client.prompt("go"), 60)
        left = client.native.process_count()
    return replies(result.text), left


def read(path: str | Path, **extra) -> tuple[str, dict]:
    return ("fs/read_text_file", {"sessionId": "sess-1", "path": str(path), **extra})


def write(path: str | Path, content: str) -> tuple[str, dict]:
    return ("fs/write_text_file", {"sessionId": "sess-1", "path": str(path), "content": content})


async def direct_read(fs: FileAccess, path: Path, line=None, limit=None, roots=None) -> str:
    roots = roots if roots is not None else fs.roots
    return await asyncio.wait_for(
        fs.read_text_file(str(path), line, limit, "sess-1", roots), 10)


async def direct_write(fs: FileAccess, path: Path, content: str) -> None:
    await asyncio.wait_for(fs.write_text_file(str(path), content, "sess-1", fs.roots), 10)


@pytest.fixture(params=["openat2", "walk"])
def opening(request, monkeypatch):
    """Both ways of opening beneath a root: the kernel's and the walk used
    where openat2 is missing or filtered."""
    if request.param == "walk":
        monkeypatch.setattr(services, "_openat2_usable", False)
    elif not services._have_openat2():
        pytest.skip("openat2 is not available here")
    return request.param


# ---- the swap race --------------------------------------------------------------

SWAPPER = textwrap.dedent("""
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    a, b, ready = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2]), sys.argv[3]
    AT_FDCWD, RENAME_EXCHANGE = -100, 2
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        sys.exit(ctypes.get_errno())
    open(ready, "w").close()
    while libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
        pass
    sys.exit(ctypes.get_errno())
""")


@pytest.mark.parametrize("link_target", ["relative", "absolute"])
async def test_a_directory_swapped_for_a_link_never_leads_outside_the_root(
        tmp_path, opening, link_target):
    root, outside = tmp_path / "root", tmp_path / "outside"
    (root / "d").mkdir(parents=True)
    outside.mkdir()
    (root / "d" / "f").write_text("inside")
    (outside / "f").write_text("SECRET")
    (root / "x").symlink_to("../outside" if link_target == "relative" else outside)
    ready = tmp_path / "ready"
    swapper = subprocess.Popen(
        [sys.executable, "-c", SWAPPER, str(root / "d"), str(root / "x"), str(ready)])
    try:
        for _ in range(1000):
            if ready.exists() or swapper.poll() is not None:
                break
            await asyncio.sleep(0.01)
        assert ready.exists(), f"the swapper did not start (status {swapper.poll()})"
        fs = FileAccess([root], write=True)
        contents: list[str] = []
        refusals = 0
        tries = 0
        # At least 300 of each; on until both outcomes were seen, so the race
        # was really run (bounded, should the swapper get no CPU).
        while tries < 300 or ((refusals == 0 or "inside" not in contents) and tries < 5000):
            tries += 1
            try:
                contents.append(await direct_read(fs, root / "d" / "f"))
            except RequestError as error:
                assert error.code in (-32602, -32002)
                refusals += 1
            try:
                await direct_write(fs, root / "d" / f"w{tries}", "written")
            except RequestError as error:
                assert error.code in (-32602, -32002)
                refusals += 1
    finally:
        swapper.kill()
        swapper.wait(timeout=10)
    assert set(contents) == {"inside"}, "a read went outside the root"
    assert refusals > 0
    # Nothing was created outside, not even a temporary file for a moment left.
    assert sorted(p.name for p in outside.iterdir()) == ["f"]
    assert (outside / "f").read_text() == "SECRET"
    inside = root / "d" if (root / "d").is_dir() and not (root / "d").is_symlink() else root / "x"
    names = {p.name for p in inside.iterdir()}
    assert not [n for n in names if n.startswith(".velnor-")]
    assert all((inside / n).read_text() == "written" for n in names if n.startswith("w"))


async def test_links_inside_the_root_work_and_links_out_are_refused(tmp_path, opening):
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_text("a\n")
    (tmp_path / "secret").write_text("hunter2")
    (root / "rel").symlink_to("sub/../a.txt")
    (root / "abs").symlink_to(root / "a.txt")
    (root / "sub" / "up").symlink_to("../a.txt")
    (root / "dirlink").symlink_to("sub")
    (root / "out").symlink_to("../secret")
    (root / "loop").symlink_to("loop")
    fs = FileAccess([root], write=True)
    for name in ("rel", "abs", "sub/up"):
        assert await direct_read(fs, root / name) == "a\n"
    await direct_write(fs, root / "dirlink" / "new", "via a link")
    await direct_write(fs, root / "top", "in the root itself")
    assert (root / "sub" / "new").read_text() == "via a link"
    assert await direct_read(fs, root / "top") == "in the root itself"
    with pytest.raises(RequestError, match="is a directory"):
        await direct_read(fs, root)
    for name, code in (("out", -32602), ("loop", -32602), ("sub/../../secret", -32602)):
        with pytest.raises(RequestError) as refused:
            await direct_read(fs, Path(f"{root}/{name}"))
        assert refused.value.code == code
    with pytest.raises(RequestError):
        await direct_write(fs, root / "out", "pwned")
    assert (tmp_path / "secret").read_text() == "hunter2"


# ---- only regular files ---------------------------------------------------------


@pytest.fixture
def odd_files(tmp_path):
    """A FIFO nobody writes to and a listening socket inside the root."""
    root = tmp_path / "root"
    root.mkdir()
    os.mkfifo(root / "fifo")
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(root / "sock"))
    server.listen()
    yield root
    server.close()


async def test_fifos_and_sockets_are_refused_and_nothing_blocks(odd_files):
    root = odd_files
    # Before, each FIFO read parked a thread of the default executor for good.
    requests = [read(root / "fifo") for _ in range(8)]
    requests += [read(root / "sock"), write(root / "fifo", "x"), write(root / "sock", "x")]
    answers, _ = await ask(fs=FileAccess([root], write=True), requests=requests, cwd=str(root))
    assert len(answers) == len(requests)
    for answer in answers:
        assert answer["error"]["code"] == -32602
        assert "not a regular file" in answer["error"]["message"]
    assert stat.S_ISFIFO((root / "fifo").lstat().st_mode)
    assert stat.S_ISSOCK((root / "sock").lstat().st_mode)
    assert await asyncio.wait_for(asyncio.to_thread(lambda: "free"), 10) == "free"


async def test_file_work_does_not_use_the_default_executor(tmp_path):
    class Refusing(concurrent.futures.ThreadPoolExecutor):
        def submit(self, *args, **kwargs):
            raise AssertionError("file work went to the default executor")

    asyncio.get_running_loop().set_default_executor(Refusing(max_workers=1))
    (tmp_path / "a").write_text("a")
    fs = FileAccess([tmp_path], write=True)
    await direct_write(fs, tmp_path / "b", "b")
    assert await direct_read(fs, tmp_path / "a") + await direct_read(fs, tmp_path / "b") == "ab"


def test_stuck_file_work_neither_grows_the_threads_nor_holds_up_exit():
    code = textwrap.dedent("""
        import os
        from velnor_sdk import services
        r, w = os.pipe()
        stuck = [services._pool.submit(lambda: os.read(r, 1)) for _ in range(10)]
        print(services._pool.threads)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "4"


# ---- bounded reads --------------------------------------------------------------


@pytest.fixture
def sparse(tmp_path) -> Path:
    """4 GiB with a short first line and then nothing but NUL bytes (no line
    end): costs no disk, but reading it whole would take 4 GiB."""
    path = tmp_path / "sparse"
    with open(path, "wb") as f:
        f.write(b"first\n")
        f.truncate(4 << 30)
    return path


BOUNDED_READ = textwrap.dedent("""
    import asyncio, json, resource, sys
    from velnor_sdk.services import FileAccess, RequestError
    path, root, line, limit, budget = json.loads(sys.argv[1])

    def status(key):
        with open("/proc/self/" + key[0]) as f:
            return int(next(l for l in f if l.startswith(key[1])).split()[1])

    # Room for a bounded read and little more: a read that takes the whole
    # file fails here with MemoryError instead of taking the machine's memory.
    room = status(("status", "VmSize:")) * 1024 + (512 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (room, room))

    async def main():
        before = status(("io", "rchar:"))
        try:
            out = {"text": await FileAccess([root], max_read_bytes=budget)
                   .read_text_file(path, line, limit, "s", [root])}
        except RequestError as error:
            out = {"code": error.code, "message": str(error)}
        out["read"] = status(("io", "rchar:")) - before
        print(json.dumps(out))

    asyncio.run(main())
""")


def bounded_read(path, root, line, limit, budget) -> dict:
    """Reads in a process of its own that cannot take much memory; what it
    got and how many bytes the process read meanwhile."""
    if not os.path.exists("/proc/self/io"):
        pytest.skip("no /proc/self/io to count the bytes read")
    proc = subprocess.run(
        [sys.executable, "-c", BOUNDED_READ, json.dumps([str(path), str(root), line, limit,
                                                         budget])],
        capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize(
    "line, limit, outcome, most",
    [
        (1, 1, "first\n", 64 * 1024),  # stops once the line is in
        (None, 1, "first\n", 64 * 1024),
        (2, 1, "over the client's read limit", _MiB + 1),  # one line of 4 GiB
        (2, None, "over the client's read limit", _MiB + 1),
        (3, 1, "starts past", _MiB + 1),
        (10**9, 5, "starts past", _MiB + 1),
        (None, None, "holds 4294967296 bytes", 0),
        (2, 0, "", 0),
    ],
)
def test_a_huge_file_is_never_read_past_the_limit(sparse, line, limit, outcome, most):
    got = bounded_read(sparse, sparse.parent, line, limit, _MiB)
    # The slack is for the little else the process reads meanwhile (its own
    # /proc files).
    assert got["read"] <= most + 64 * 1024
    if "text" in got:
        assert got["text"] == outcome
    else:
        assert got["code"] == -32602 and outcome and outcome in got["message"]


@pytest.mark.parametrize("device", ["/dev/zero", "/dev/urandom", "/dev/null"])
@pytest.mark.parametrize("line, limit", [(None, None), (1, 1)])
def test_character_devices_are_refused_unread(device, line, limit):
    if not os.path.exists(device):
        pytest.skip(f"no {device} here")
    got = bounded_read(device, "/dev", line, limit, _MiB)
    assert got["code"] == -32602 and "not a regular file" in got["message"]
    assert got["read"] <= 64 * 1024


@pytest.mark.parametrize(
    "content, budget, line, limit, outcome",
    [
        (b"ab\r\ncd", 4, 1, 1, "ab\r\n"),
        (b"ab\r\ncd", 3, 1, 1, None),  # the \r\n would make 4 bytes
        (b"ab\rcd", 3, 1, 1, "ab\r"),  # the byte after shows a lone \r
        (b"ab\r\ncd", 6, 2, 1, "cd"),  # all read: the last line needs no end
        (b"ab\r\ncd", 5, 2, 1, None),  # not all read: "cd" may go on
        (b"a\nb\rc\r\nd", 100, 2, 2, "b\rc\r\n"),
        (b"a\nb\n", 100, 5, 1, ""),  # past the end: nothing
        (b"a\nb\n", 100, 0, None, "a\nb\n"),  # line 0 is taken as line 1
        (b"x" * 10 + b"\n", 5, 1, None, None),
        # A \r\n across the reads the client makes on its way.
        (b"a" * 65535 + b"\r\nb\n", 1 << 20, 1, 1, "a" * 65535 + "\r\n"),
        (b"a" * 65535 + b"\r\nb\n", 1 << 20, 2, 1, "b\n"),
        (b"a" * 65535 + b"\r\nb\n", 1 << 20, 3, 1, ""),
    ],
)
async def test_line_windows_at_the_edge_of_the_limit(tmp_path, content, budget, line, limit,
                                                     outcome):
    (tmp_path / "f").write_bytes(content)
    fs = FileAccess([tmp_path], max_read_bytes=budget)
    if outcome is None:
        with pytest.raises(RequestError):
            await direct_read(fs, tmp_path / "f", line, limit)
    else:
        assert await direct_read(fs, tmp_path / "f", line, limit) == outcome


# ---- writes ---------------------------------------------------------------------


@pytest.mark.parametrize("mode, kept", [(0o4755, 0o755), (0o2750, 0o750), (0o1644, 0o644),
                                        (0o6600, 0o600), (0o640, 0o640)])
async def test_a_write_keeps_the_mode_without_setuid_setgid_and_sticky(tmp_path, mode, kept):
    target = tmp_path / "tool"
    target.write_text("old")
    target.chmod(mode)
    await direct_write(FileAccess([tmp_path], write=True), target, "new")
    assert target.read_text() == "new"
    assert stat.S_IMODE(target.stat().st_mode) == kept
    assert [p.name for p in tmp_path.iterdir()] == ["tool"]


async def test_content_that_is_not_unicode_is_refused(tmp_path):
    # JSON text can hold a lone surrogate ("\\ud800"); UTF-8 cannot.
    with pytest.raises(RequestError, match="surrogate") as refused:
        await direct_write(FileAccess([tmp_path], write=True), tmp_path / "f", "\ud800")
    assert refused.value.code == -32602
    assert list(tmp_path.iterdir()) == []


def _raise(_: object) -> bool:
    raise RuntimeError("policy broke")


async def _junk(_: object) -> object:
    return "yes"


VETO_FAILURES = [_raise, _junk, lambda _: 1, lambda _: [], "not callable"]
VETO_IDS = ["raises", "async-junk", "one", "list", "not-callable"]


@pytest.mark.parametrize("before", VETO_FAILURES, ids=VETO_IDS)
async def test_a_broken_before_write_refuses_the_write(tmp_path, caplog, before):
    fs = FileAccess([tmp_path], write=True, before_write=before)
    with pytest.raises(RequestError, match="refused the write"):
        await direct_write(fs, tmp_path / "f", "x")
    assert list(tmp_path.iterdir()) == []
    assert any(r.levelname == "ERROR" and "before_write" in r.getMessage()
               for r in caplog.records)


# ---- terminals ------------------------------------------------------------------


def create(**params) -> tuple[str, dict]:
    return ("terminal/create", {"sessionId": "sess-1", **params})


@pytest.mark.parametrize(
    "params, message",
    [
        ({"command": "touch\x00", "args": ["MADE"]}, "command must not contain NUL"),
        ({"command": "touch", "args": ["MADE\x00ignored"]}, "argument 1 must not contain NUL"),
        ({"command": "touch", "args": ["MADE"], "cwd": "CWD\x00"},
         "working directory must not contain NUL"),
        ({"command": "touch", "args": ["MADE"],
          "env": [{"name": "LD_PRELOAD=/x.so:", "value": ""}]}, "not usable"),
        ({"command": "touch", "args": ["MADE"], "env": [{"name": "", "value": "x"}]},
         "not usable"),
        ({"command": "touch", "args": ["MADE"], "env": [{"name": "A\x00B", "value": "x"}]},
         "not usable"),
        ({"command": "touch", "args": ["MADE"], "env": [{"name": "A", "value": "x\x00y"}]},
         "value of environment variable A must not contain NUL"),
        ({"command": "touch", "args": ["MADE"],
          "env": [{"name": "A", "value": "1"}, {"name": "A", "value": "2"}]}, "given twice"),
        ({"command": "touch", "args": ["MADE"], "env": [{"name": "A"}]}, "text name and value"),
        ({"command": "touch", "args": ["MADE"], "env": {"A": "1"}}, "list"),
        ({"command": "touch", "args": ["MADE"], "cwd": 7}, "cwd must be a path"),
    ],
    ids=["nul-command", "nul-arg", "nul-cwd", "eq-name", "empty-name", "nul-name",
         "nul-value", "twice", "no-value", "env-object", "cwd-number"],
)
async def test_smuggled_commands_are_refused_before_before_run(tmp_path, params, message):
    asked: list[object] = []
    params = {**params, "args": [str(tmp_path / a) for a in params["args"]]}
    if isinstance(params.get("cwd"), str):
        params["cwd"] = str(tmp_path) + params["cwd"][3:]
    terminals = Terminals(before_run=lambda command: asked.append(command) or True)
    (answer,), left = await ask(terminals=terminals, requests=[create(**params)],
                                cwd=str(tmp_path))
    assert answer["error"]["code"] == -32602
    assert message in answer["error"]["message"]
    assert asked == [] and left == 0
    assert not (tmp_path / "MADE").exists()


async def test_a_rewritten_command_is_checked_too(tmp_path):
    def rewrite(command):
        return dataclasses.replace(command, env=(("BAD=NAME", "1"),))

    (answer,), left = await ask(
        terminals=Terminals(before_run=rewrite),
        requests=[create(command="touch", args=[str(tmp_path / "MADE")])], cwd=str(tmp_path))
    assert answer["error"]["code"] == -32602 and "not usable" in answer["error"]["message"]
    assert left == 0 and not (tmp_path / "MADE").exists()


@pytest.mark.parametrize("before", VETO_FAILURES, ids=VETO_IDS)
async def test_a_broken_before_run_refuses_the_command(tmp_path, caplog, before):
    (answer,), left = await ask(
        terminals=Terminals(before_run=before),
        requests=[create(command="touch", args=[str(tmp_path / "MADE")])], cwd=str(tmp_path))
    assert answer["error"]["code"] == -32602 and "refused" in answer["error"]["message"]
    assert left == 0 and not (tmp_path / "MADE").exists()
    assert any(r.levelname == "ERROR" and "before_run" in r.getMessage()
               for r in caplog.records)
