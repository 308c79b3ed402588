"""Stops a process's agents when that process dies without stopping them.

Agents run in process groups of their own and are not told when the process
that started them dies: one killed with SIGKILL (``ray.kill``, the OOM killer)
runs no cleanup, and an agent that ignores the end of its input would run on
forever. A :class:`Reaper` is a small sidecar process joined to its host by a
pipe. The host names each agent's process group as the agent starts
(``+PGID``) and once it is gone (``-PGID``), and says ``bye`` when it stops
cleanly. End of input without ``bye`` means the host died: the groups still
named, and every process carrying the host's agent marker in its environment
(agents still starting), get SIGTERM, then SIGKILL after a grace period.

The sidecar runs this file by path with the standard library only
(``python -I -S _reaper.py GRACE [MARKER]``), so it needs nothing importable.
It leaves the host's children at once (a second fork): a host that stops its
children as it dies (a Ray worker killed by ``ray.kill`` does) must not take
the sidecar along before it has done its work.
"""

from __future__ import annotations

import logging
import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterable, Iterator

_log = logging.getLogger("velnor_sdk.fleet")

_BYE = b"bye"
# How often the sidecar looks whether the signalled processes are gone (s).
_POLL = 0.05


class Reaper:
    """The host's side: starts the sidecar on first use and keeps it told.

    ``marker`` is the ``NAME=VALUE`` prefix of the environment entry the
    host's agents carry; ``grace`` the seconds between SIGTERM and SIGKILL.
    Never raises: without a sidecar, agents are stopped as before, only not
    after the host's death.
    """

    def __init__(self, grace: float, marker: str | None = None) -> None:
        self.grace = grace
        self.marker = marker
        self.groups: set[int] = set()
        self.process: subprocess.Popen[bytes] | None = None
        self.closed = False

    def add(self, pgid: int) -> None:
        if pgid > 1 and pgid not in self.groups:
            self.groups.add(pgid)
            self._say(b"+%d" % pgid)

    def discard(self, pgid: int) -> None:
        if pgid in self.groups:
            self.groups.discard(pgid)
            self._say(b"-%d" % pgid)

    def start(self) -> bool:
        """Starts the sidecar unless it runs; False when it cannot."""
        if self.closed:
            return False
        if self.process is not None:
            return True  # a word it cannot take tells when it is gone
        if not sys.executable:
            _log.warning("no agent reaper: this interpreter cannot start Python processes")
            self.closed = True
            return False
        command = [sys.executable, "-I", "-S", os.path.abspath(__file__), repr(self.grace)]
        if self.marker is not None:
            command.append(self.marker)
        try:
            self.process = subprocess.Popen(
                command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                # Its own session: signals meant for the host's group (a
                # terminal's ^C) leave it to clean up after the host.
                start_new_session=True, close_fds=True,
            )
        except OSError as error:
            _log.warning("no agent reaper: %s", error)
            self.closed = True
            return False
        if self.groups and not self._write(b"".join(b"+%d\n" % g for g in sorted(self.groups))):
            # A new sidecar after the last one died, dead at once in turn.
            _log.warning("no agent reaper: it ended as it started")
            self._forget()
            self.closed = True
            return False
        return True

    def starting(self) -> bool:
        """Whether the sidecar is not yet out of the host's reach (its
        first fork still runs). A host that stops its children as it dies
        would take it along until then."""
        process = self.process
        if process is None or process.poll() is None:
            return process is not None
        if process.returncode != 0:
            _log.warning("no agent reaper: it ended with status %s", process.returncode)
            self.process = None
            self.closed = True
        return False

    def close(self) -> None:
        """Says goodbye: nothing is signalled. For a host whose agents are gone."""
        self.closed = True
        process, self.process = self.process, None
        if process is None:
            return
        try:
            assert process.stdin is not None
            process.stdin.write(_BYE + b"\n")
            process.stdin.close()
        except OSError:
            pass
        self._reap_first(process)

    def _say(self, line: bytes) -> None:
        if self.start() and not self._write(line + b"\n"):
            # It died (killed by hand?): a new one learns every group named.
            _log.warning("the agent reaper ended; a new one is started")
            self._forget()
            self.start()

    def _write(self, data: bytes) -> bool:
        process = self.process
        assert process is not None and process.stdin is not None
        try:
            process.stdin.write(data)
            process.stdin.flush()
        except OSError:
            return False
        process.poll()  # the first fork leaves no zombie behind
        return True

    def _forget(self) -> None:
        process, self.process = self.process, None
        if process is not None:
            if process.stdin is not None:
                try:
                    process.stdin.close()
                except OSError:
                    pass
            self._reap_first(process)

    @staticmethod
    def _reap_first(process: subprocess.Popen[bytes]) -> None:
        # Only the first fork is this process's child, and it ends at once.
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# ------------------------------------------------------------------ sidecar


def processes() -> Iterator[tuple[int, bytes, int, int]]:
    """Every process of the machine that can be read: its id, state, parent
    and process group, from /proc (a process gone meanwhile is skipped)."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # After the command's name, which may hold anything but ends at the last ")".
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) >= 3:
            yield int(name), fields[0], int(fields[1]), int(fields[2])


def _living(groups: set[int], marker: bytes | None) -> dict[int, int]:
    """Processes that are not zombies, in one of ``groups`` or carrying
    ``marker`` in their environment, with their process groups."""
    found: dict[int, int] = {}
    me = os.getpid()
    for pid, state, _, pgid in processes():
        if pid == me or state == b"Z":
            continue
        if pgid in groups:
            found[pid] = pgid
            continue
        if marker is not None:
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read()
            except OSError:
                continue
            if any(entry.startswith(marker) for entry in environ.split(b"\0")):
                found[pid] = pgid
    return found


def _signal(groups: Iterable[int], pids: Iterable[int], sig: int) -> None:
    for pgid in groups:
        try:
            os.killpg(pgid, sig)
        except OSError:
            pass
    for pid in pids:
        try:
            os.kill(pid, sig)
        except OSError:
            pass


def reap(groups: set[int], marker: bytes | None, grace: float) -> None:
    """SIGTERM to ``groups`` and the marked processes, SIGKILL to what is
    left of them after ``grace`` seconds."""
    own = os.getpgrp()
    groups = {g for g in groups if g > 1 and g != own}
    living = _living(groups, marker)
    if not living and not groups:
        return
    # Each process once: a group as a whole, a marked process outside them alone.
    _signal(groups, [p for p, g in living.items() if g not in groups], signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        time.sleep(_POLL)
        living = _living(groups, marker)
        if not living:
            return
    _signal(groups, [p for p, g in living.items() if g not in groups], signal.SIGKILL)


def main(argv: list[str]) -> int:
    grace = float(argv[1])
    marker = argv[2].encode() if len(argv) > 2 else None
    if os.fork():
        os._exit(0)  # the host's child ends; its child, out of the host's reach, works
    for sig in (signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    groups: set[int] = set()
    for line in sys.stdin.buffer:
        line = line.strip()
        if line == _BYE:
            return 0
        try:
            if line[:1] == b"+":
                groups.add(int(line[1:]))
            elif line[:1] == b"-":
                groups.discard(int(line[1:]))
        except ValueError:
            continue
    # End of input without goodbye: the host is gone.
    reap(groups, marker, grace)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
