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
import time
from collections.abc import Sequence
from typing import TextIO

from . import exceptions
from ._velnor_sdk import PermissionRequest, SessionUpdate, UpdateKind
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


def describe(update: SessionUpdate, style: Style) -> str | None:
    """A one-line description of a non-text update (None for text)."""
    kind = update.kind
    if kind == UpdateKind.ToolUseStart:
        status = f" ({update.tool_status})" if update.tool_status else ""
        return style.yellow(f"⚙ tool call {update.tool_name!r} [{update.tool_kind}]{status}")
    if kind == UpdateKind.ToolUseUpdate:
        return style.yellow(f"  ↳ {update.tool_use_id}: {update.tool_status or 'update'}")
    if kind == UpdateKind.ToolUseEnd:
        return style.yellow(f"  ✓ {update.tool_use_id} finished")
    if kind == UpdateKind.Plan:
        entries = json.loads(update.plan_json or "[]")
        lines = [style.cyan("▸ plan:")]
        for entry in entries:
            mark = {"completed": "x", "in_progress": ">"}.get(entry.get("status"), " ")
            lines.append(style.cyan(f"    [{mark}] {entry.get('content', '')}"))
        return "\n".join(lines)
    if kind == UpdateKind.ModeChange:
        return style.cyan(f"▸ mode is now {update.mode_id}")
    if kind == UpdateKind.CommandsUpdate:
        names = [c.get("name") for c in json.loads(update.commands_json or "[]")]
        return style.dim(f"▸ commands: {', '.join(map(str, names))}")
    if kind == UpdateKind.Usage:
        return style.dim(f"▸ usage: {update.usage_json}")
    if kind == UpdateKind.SessionInfo:
        return style.dim(f"▸ session info: {update.session_info_json}")
    if kind == UpdateKind.ConfigUpdate:
        return style.dim("▸ configuration options changed")
    if kind == UpdateKind.RateLimit:
        return style.dim(f"▸ extension: {update.rate_limit_json}")
    return None


async def run(
    command: Sequence[str], prompt: str, auth: str | None, allow: bool, out: TextIO
) -> int:
    style = Style(out.isatty())

    def say(text: str = "") -> None:
        out.write(text + "\n")
        out.flush()

    say(style.bold(f"velnor_sdk demo — agent: {' '.join(command)}"))
    client = Client(list(command), cwd=os.getcwd())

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
            session = await client.new_session(os.getcwd())
        except exceptions.ProtocolError:
            if auth is None and client.auth_methods:
                ids = ", ".join(str(m.get("id")) for m in client.auth_methods)
                say(style.yellow(f"the agent may need a login first: --auth METHOD_ID ({ids})"))
            raise
        say(style.dim(f"session {session}"))
        say(style.bold("\n> ") + prompt + "\n")

        turn_start = time.perf_counter()
        first_text: float | None = None
        chunks = 0
        thinking = False
        stop_reason = None
        at_line_start = True
        async for update in client.stream(prompt):
            if update.kind in (UpdateKind.TextDelta, UpdateKind.ThoughtDelta):
                is_thought = update.kind == UpdateKind.ThoughtDelta
                if is_thought != thinking:
                    if not at_line_start:
                        out.write("\n")
                    thinking = is_thought
                    if thinking:
                        out.write(style.dim("💭 "))
                text = update.text or ""
                out.write(style.dim(text) if thinking else text)
                out.flush()
                at_line_start = text.endswith("\n")
                if not thinking:
                    chunks += 1
                    first_text = first_text or time.perf_counter()
            elif update.kind == UpdateKind.Done:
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
        return asyncio.run(run(command, args.prompt, args.auth, not args.deny, sys.stdout))
    except exceptions.VelnorError as err:
        print(f"error: {err}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
