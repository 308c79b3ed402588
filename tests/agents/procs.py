"""Counting the processes a test started, for tests that check that nothing a
child started outlives it: every process that inherits a marked environment
counts, whatever its process group or parent."""

from __future__ import annotations

import asyncio
import os
import time
import uuid
from pathlib import Path

MARK = "VELNOR_TEST_MARK"


def new_mark() -> dict[str, str]:
    """An environment entry no other process carries."""
    return {MARK: uuid.uuid4().hex}


def marked(mark: dict[str, str]) -> list[int]:
    """The processes still running whose environment carries ``mark``
    (zombies do not count: they have ended and wait only for their parent)."""
    (entry,) = mark.items()
    needle = "=".join(entry).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            environ = Path(f"/proc/{pid}/environ").read_bytes()
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if needle in environ.split(b"\0") and state not in ("Z", "X"):
            found.append(int(pid))
    return found


def wait_marked(mark: dict[str, str], count: int, seconds: float = 10) -> list[int]:
    """Until ``count`` processes carry ``mark`` (bounded); those that do."""
    deadline = time.monotonic() + seconds
    while len(found := marked(mark)) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return found


async def marked_left(mark: dict[str, str], seconds: float = 10) -> list[int]:
    """Waits (bounded) until no process carrying ``mark`` runs; returns those
    still running then, so that an assertion shows them."""
    for _ in range(int(seconds / 0.01)):
        if not (found := marked(mark)):
            return found
        await asyncio.sleep(0.01)
    return marked(mark)


def groups_of(pids: list[int]) -> set[int]:
    """The process groups of ``pids``."""
    return {os.getpgid(pid) for pid in pids}
