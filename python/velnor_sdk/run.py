"""``velnor run``: stream an agent's turns to the terminal."""

from __future__ import annotations

import argparse
import asyncio
import difflib
import inspect
import os
import sys
import threading
from collections.abc import Sequence
from typing import Any, TextIO

from . import acp, exceptions, services
from ._velnor_sdk import PermissionRequest
from .client import Client, PermissionPolicy

OK, AGENT_ERROR, USAGE, INTERRUPTED = 0, 1, 2, 130


class Style:
    """ANSI styles, off unless the output is a terminal."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled

    def __call__(self, code: str, text: str) -> str:
        return f"\033[{code}m{text}\033[0m" if self.enabled and text else text

    def dim(self, text: str) -> str:
        return self("2", text)

    def bold(self, text: str) -> str:
        return self("1", text)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-p", "--prompt", help="send this one prompt and exit "
                        "(without it: an interactive prompt loop)")
    policy = parser.add_mutually_exclusive_group()
    policy.add_argument("--allow", action="store_true",
                        help="allow every permission request without asking")
    policy.add_argument("--deny", action="store_true",
                        help="deny every permission request without asking")
    parser.add_argument("--fs", action="store_true",
                        help="let the agent read and write files below the working directory")
    parser.add_argument("--terminals", action="store_true",
                        help="let the agent run commands in terminals, in the working directory")
    parser.add_argument("--record", metavar="PATH", help="record the session's transcript to PATH")
    parser.add_argument("--cwd", metavar="DIR", help="working directory (default: the current one)")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="time the agent has to start (default 30)")


def _use_color(out: TextIO) -> bool:
    return out.isatty() and "NO_COLOR" not in os.environ and os.environ.get("TERM") != "dumb"


def _diff(item: acp.Diff) -> list[str]:
    old = (item.old_text or "").splitlines()
    new = item.new_text.splitlines()
    before = item.path if item.old_text is not None else "/dev/null"
    return list(difflib.unified_diff(old, new, before, item.path, lineterm=""))


class Renderer:
    """Writes a turn's updates as they arrive: text inline, the rest as lines."""

    def __init__(self, out: TextIO, style: Style) -> None:
        self.out, self.style = out, style
        self.at_line_start = True
        self.in_thought = False
        self.titles: dict[str, str] = {}

    def write(self, text: str) -> None:
        if text:
            self.out.write(text)
            self.at_line_start = text.endswith("\n")
        self.out.flush()

    def line(self, text: str) -> None:
        if not self.at_line_start:
            self.write("\n")
        self.write(text + "\n")
        self.in_thought = False

    def chunk(self, text: str, thought: bool) -> None:
        if thought != self.in_thought and not self.at_line_start:
            self.write("\n")
        self.in_thought = thought
        self.write(self.style.dim(text) if thought else text)

    def tool_content(self, items: Sequence[acp.ToolCallContent]) -> None:
        for item in items:
            if isinstance(item, acp.Diff):
                for row in _diff(item):
                    code = "32" if row.startswith("+") else "31" if row.startswith("-") else "2"
                    self.line("    " + self.style(code, row))
            elif isinstance(item, acp.TerminalItem):
                self.line(self.style.dim(f"    terminal {item.terminal_id}"))
            elif isinstance(item, acp.ContentItem) and isinstance(item.content, acp.TextContent):
                for row in item.content.text.splitlines():
                    self.line(self.style.dim("    " + row))

    def show(self, update: acp.Update) -> None:
        s = self.style
        if isinstance(update, (acp.AgentMessageChunk, acp.AgentThoughtChunk)):
            content = update.content
            text = content.text if isinstance(content, acp.TextContent) else \
                f"[{type(content).__name__}]"
            self.chunk(text, isinstance(update, acp.AgentThoughtChunk))
        elif isinstance(update, acp.ToolCall):
            self.titles[update.tool_call_id] = update.title
            self.line(s("33", f"⚙ {update.title} [{update.kind}] ({update.status})"))
            self.tool_content(update.content)
        elif isinstance(update, acp.ToolCallUpdate):
            title = update.title or self.titles.get(update.tool_call_id, update.tool_call_id)
            self.line(s("33", f"  ↳ {title}: {update.status or 'update'}"))
            self.tool_content(update.content or ())
        elif isinstance(update, acp.Plan):
            self.line(s("36", "▸ plan"))
            for entry in update.entries:
                mark = {"completed": "x", "in_progress": ">"}.get(str(entry.status), " ")
                self.line(s("36", f"    [{mark}] {entry.content}"))
        elif isinstance(update, acp.CurrentModeUpdate):
            self.line(s.dim(f"▸ mode: {update.current_mode_id}"))
        elif isinstance(update, acp.SessionInfoUpdate):
            self.line(s.dim(f"▸ session title: {update.title}"))
        elif isinstance(update, acp.UsageUpdate):
            self.line(s.dim(f"▸ usage: {update.used} of {update.size}"))

    def terminal_output(self, output: services.TerminalOutput) -> None:
        """What a command the agent runs in a client terminal prints, as it comes."""
        for row in output.text.splitlines():
            self.line(self.style.dim(f"    │ {row}"))

    def end(self, reason: object) -> None:
        self.line(self.style.dim(f"(turn ended: {reason})"))


async def _read_line(prompt: str, out: TextIO) -> str | None:
    """One line from standard input (None at its end). The read runs in a daemon
    thread: a Ctrl-C while it waits must not wait for the person to type."""
    loop = asyncio.get_running_loop()
    future: asyncio.Future[str] = loop.create_future()

    def read() -> None:
        try:
            line = sys.stdin.readline()
        except (OSError, ValueError):
            line = ""
        def deliver() -> None:
            if not future.done():
                future.set_result(line)

        loop.call_soon_threadsafe(deliver)

    out.write(prompt)
    out.flush()
    threading.Thread(target=read, name="velnor-stdin", daemon=True).start()
    line = await future
    return None if not line else line.rstrip("\n")


class TerminalPermission:
    """Asks the person at the terminal; anything but a clear yes denies."""

    def __init__(self, out: TextIO, style: Style, renderer: Renderer) -> None:
        self.out, self.style, self.renderer = out, style, renderer
        self.lock = asyncio.Lock()

    async def __call__(self, request: PermissionRequest) -> bool | str:
        async with self.lock:
            self.renderer.line(self.style("1;35", f"? the agent asks to run {request.tool_name!r}"))
            question = "  allow? [y]es once / [a]lways / [N]o: "
            answer = await _read_line(question, self.out)
            self.renderer.at_line_start = True
        word = (answer or "").strip().lower()
        if word in ("y", "yes"):
            return "allow_once"
        if word in ("a", "always"):
            return "allow_always"
        return False


async def _turn(client: Client, prompt: str, renderer: Renderer) -> int:
    reason: object = None
    async for update in client.stream(prompt):
        if isinstance(update, acp.TurnEnd):
            reason = update.stop_reason
        else:
            renderer.show(update)
    renderer.end(reason)
    return AGENT_ERROR if str(reason) == "refusal" else OK


async def session(args: argparse.Namespace, command: list[str], out: TextIO) -> int:
    style = Style(_use_color(out))
    renderer = Renderer(out, style)
    cwd = os.path.realpath(args.cwd or os.getcwd())
    interactive_input = sys.stdin.isatty()
    policy: PermissionPolicy = "allow" if args.allow else "deny" if args.deny else "ask"
    options: dict[str, Any] = {}
    if args.record:
        if "record" not in inspect.signature(Client).parameters:
            print("velnor run: recording is not available", file=sys.stderr)
            return USAGE
        options["record"] = args.record
    client = Client(
        command, cwd=cwd, timeout_secs=args.timeout, permission=policy,
        fs=services.FileAccess([cwd], read=True, write=True) if args.fs else None,
        terminals=services.Terminals([cwd], on_output=renderer.terminal_output)
        if args.terminals else None, **options)
    if policy == "ask":
        if interactive_input:
            client.set_permission_callback(TerminalPermission(out, style, renderer))
        else:
            # Nobody to ask: "ask" without a callback denies, fail closed.
            renderer.line(style.dim("(no terminal to ask: permission requests are denied; "
                                    "use --allow to allow them)"))
    async with client:
        if args.prompt is not None:
            return await _turn(client, args.prompt, renderer)
        code = OK
        info = client.agent_info or {}
        renderer.line(style.bold(f"connected to {info.get('name') or command[0]}; "
                                 "an empty line does nothing, end with Ctrl-D"))
        while True:
            text = await _read_line(style.bold("> ") if interactive_input else "", out)
            if text is None:
                renderer.line("")
                return code
            if text.strip():
                code = await _turn(client, text, renderer)


def run_command(args: argparse.Namespace, command: list[str], out: TextIO = sys.stdout) -> int:
    try:
        return asyncio.run(session(args, command, out))
    except exceptions.VelnorError as error:
        print(f"velnor run: {type(error).__name__}: {error}", file=sys.stderr)
        return AGENT_ERROR
    except KeyboardInterrupt:
        print("\nvelnor run: interrupted", file=sys.stderr)
        return INTERRUPTED
