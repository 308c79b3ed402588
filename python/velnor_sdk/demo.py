"""A live demo: drive an ACP agent through one streamed prompt turn.

    python -m velnor_sdk.demo                      # the bundled example agent
    python -m velnor_sdk.demo --agent CMD [ARG...] # any ACP agent
    python -m velnor_sdk.demo --auth METHOD_ID --agent CMD ...

It connects, prints the agent's capabilities and info, streams a turn to the
terminal (text as it arrives, thoughts, plans and tool calls as short lines)
while answering the agent's permission request through an async callback,
and ends with a summary of the turn.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import tempfile
import time
from collections.abc import Sequence
from typing import TextIO

from . import acp, exceptions, services
from ._velnor_sdk import PermissionRequest
from .client import Client

DEFAULT_PROMPT = "Please look around the workspace and tell me what you find."


class Style:
    """ANSI styles, switched off when the output is not a terminal."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled

    def __call__(self, code: str, text: str) -> str:
        return f"\033[{code}m{text}\033[0m" if self.enabled else text

    def dim(self, text: str) -> str:
        return self("2", text)

    def bold(self, text: str) -> str:
        return self("1", text)

    def cyan(self, text: str) -> str:
        return self("36", text)

    def yellow(self, text: str) -> str:
        return self("33", text)

    def green(self, text: str) -> str:
        return self("32", text)


def example_agent_command(fast: bool) -> list[str]:
    command = [sys.executable, "-m", "velnor_sdk.examples.agent"]
    if fast:
        command.append("--fast")
    return command


def _content_text(item: acp.ToolCallContent) -> str:
    if isinstance(item, acp.ContentItem) and isinstance(item.content, acp.TextContent):
        return item.content.text
    if isinstance(item, acp.Diff):
        return f"diff of {item.path}"
    if isinstance(item, acp.TerminalItem):
        return f"terminal {item.terminal_id}"
    return ""


def describe(update: acp.Update, style: Style) -> str | None:
    """A one-line description of a non-text update (None for text)."""
    if isinstance(update, acp.ToolCall):
        return style.yellow(f"⚙ tool call {update.title!r} [{update.kind}] ({update.status})")
    if isinstance(update, acp.ToolCallUpdate):
        line = f"  ↳ {update.tool_call_id}: {update.status or 'update'}"
        output = "; ".join(filter(None, map(_content_text, update.content or ())))
        if output:
            line += f" — {output[:200]}"
        return style.yellow(line)
    if isinstance(update, acp.Plan):
        lines = [style.cyan("▸ plan:")]
        for entry in update.entries:
            mark = {"completed": "x", "in_progress": ">"}.get(str(entry.status), " ")
            lines.append(style.cyan(f"    [{mark}] {entry.content}"))
        return "\n".join(lines)
    if isinstance(update, acp.CurrentModeUpdate):
        return style.cyan(f"▸ mode is now {update.current_mode_id}")
    if isinstance(update, acp.AvailableCommandsUpdate):
        names = [c.name for c in update.available_commands]
        return style.dim(f"▸ commands: {', '.join(names)}")
    if isinstance(update, acp.UsageUpdate):
        return style.dim(f"▸ usage: {update.used} of {update.size}")
    if isinstance(update, acp.SessionInfoUpdate):
        return style.dim(f"▸ session title: {update.title}")
    if isinstance(update, acp.ConfigOptionUpdate):
        return style.dim("▸ configuration options changed")
    if isinstance(update, acp.ExtNotification):
        return style.dim(f"▸ extension {update.method}: {json.dumps(update.params)}")
    if isinstance(update, acp.UnknownUpdate):
        return style.dim(f"▸ {update.kind}")
    return None


async def run(
    command: Sequence[str],
    prompt: str,
    auth: str | None,
    allow: bool,
    out: TextIO,
    workspace: str | None = None,
) -> int:
    style = Style(out.isatty())

    def say(text: str = "") -> None:
        out.write(text + "\n")
        out.flush()

    say(style.bold(f"velnor_sdk demo — agent: {' '.join(command)}"))
    cwd = workspace or os.getcwd()
    # With a workspace the agent may use the client's files, confined to it.
    fs = services.FileAccess([workspace], read=True, write=True) if workspace else None
    terminals = services.Terminals([workspace]) if workspace else None
    client = Client(list(command), cwd=cwd, fs=fs, terminals=terminals)

    # The callback runs while earlier updates may still be queued for the
    # stream below, so its line is shown with the next non-text update.
    decisions: list[str] = []

    @client.on_permission
    async def decide(request: PermissionRequest) -> bool:
        await asyncio.sleep(0)  # an async callback: it could ask a human here
        verdict = "allowed" if allow else "denied"
        decisions.append(style.green(f"? permission for {request.tool_name!r}: {verdict}"))
        return allow

    started = time.perf_counter()
    async with client:
        caps = client.capabilities
        say(style.dim(f"connected in {(time.perf_counter() - started) * 1000:.0f} ms"))
        say(f"capabilities: {caps}")
        say(f"agent info:   {json.dumps(client.agent_info)}")
        if client.auth_methods:
            say(f"auth methods: {json.dumps(client.auth_methods)}")
        if auth is not None:
            await client.authenticate(auth)
            say(style.dim(f"authenticated with {auth!r}"))
        try:
            session = await client.new_session(cwd)
        except exceptions.ProtocolError:
            if auth is None and client.auth_methods:
                ids = ", ".join(str(m.get("id")) for m in client.auth_methods)
                say(style.yellow(f"the agent may need a login first: --auth METHOD_ID ({ids})"))
            raise
        say(style.dim(f"session {session.session_id}"))
        say(style.bold("\n> ") + prompt + "\n")

        turn_start = time.perf_counter()
        first_text: float | None = None
        chunks = 0
        thinking = False
        stop_reason: acp.StopReason | str | None = None
        at_line_start = True
        async for update in client.stream(prompt):
            if isinstance(update, (acp.AgentMessageChunk, acp.AgentThoughtChunk)):
                is_thought = isinstance(update, acp.AgentThoughtChunk)
                if is_thought != thinking:
                    if not at_line_start:
                        out.write("\n")
                    thinking = is_thought
                    if thinking:
                        out.write(style.dim("💭 "))
                content = update.content
                text = content.text if isinstance(content, acp.TextContent) else f"[{type(content).__name__}]"
                out.write(style.dim(text) if thinking else text)
                out.flush()
                at_line_start = text.endswith("\n")
                if not thinking:
                    chunks += 1
                    first_text = first_text or time.perf_counter()
            elif isinstance(update, acp.TurnEnd):
                stop_reason = update.stop_reason
            else:
                lines = decisions + [describe(update, style) or ""]
                decisions.clear()
                if any(lines):
                    if not at_line_start:
                        out.write("\n")
                    say("\n".join(line for line in lines if line))
                    at_line_start = True
                    thinking = False
        elapsed = time.perf_counter() - turn_start
        if not at_line_start:
            out.write("\n")
        ttft = f"{(first_text - turn_start) * 1000:.0f} ms" if first_text else "n/a"
        say(
            style.bold("\nturn ended: ")
            + f"stop reason {stop_reason}, {chunks} text chunks, "
            + f"first text after {ttft}, {elapsed:.2f} s in all"
        )
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m velnor_sdk.demo",
        description="Stream one prompt turn from an ACP agent (default: the bundled example agent).",
    )
    parser.add_argument("--prompt", default=DEFAULT_PROMPT, help="what to ask the agent")
    parser.add_argument("--auth", metavar="METHOD_ID", help="authenticate with this method first")
    parser.add_argument("--deny", action="store_true", help="deny the agent's permission requests")
    parser.add_argument(
        "--fs",
        action="store_true",
        help="let the agent read and write files and run commands, confined to a temporary "
        "workspace",
    )
    parser.add_argument("--fast", action="store_true", help="example agent without delays")
    parser.add_argument(
        "--agent",
        nargs=argparse.REMAINDER,
        metavar="CMD",
        help="the agent command line (program and arguments); must come last",
    )
    args = parser.parse_args(argv)
    command = args.agent or example_agent_command(args.fast)
    try:
        if not args.fs:
            return asyncio.run(run(command, args.prompt, args.auth, not args.deny, sys.stdout))
        with tempfile.TemporaryDirectory(prefix="velnor-demo-") as workspace:
            code = asyncio.run(
                run(command, args.prompt, args.auth, not args.deny, sys.stdout, workspace)
            )
            for name in sorted(os.listdir(workspace)):
                print(f"workspace file {name}:")
                with open(os.path.join(workspace, name), encoding="utf-8") as f:
                    print("    " + f.read().rstrip().replace("\n", "\n    "))
            return code
    except exceptions.VelnorError as err:
        print(f"error: {err}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
