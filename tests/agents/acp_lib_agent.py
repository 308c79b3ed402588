#!/usr/bin/env python3
"""A small ACP agent built on the Python ACP library (``agent-client-protocol``),
so that velnor_sdk's client is checked against an agent it did not write.

Sessions start in mode "code"; session/set_mode switches it and the next
prompt's thought names the mode. session/set_config_option sets the
session's select option "model" (values "fast", "deep"; "fast" at first) or
its boolean option "verbose" (False at first) and answers both. A prompt turn:

1. an agent thought chunk, "thinking in <mode> mode";
2. a tool call (kind edit, rawInput {"path": "a.py"}, a new id every turn);
3. session/request_permission with the options "ok" (allow_once) and "no"
   (reject_once);
4. allowed: a tool_call_update, completed, with a diff of /w/a.py (x -> y);
   anything else: a tool_call_update, failed, without content;
5. agent message chunks "you said: " and the prompt's text; end_turn.

A prompt whose text is "wait" sends one message chunk and waits (at most
20 s) for session/cancel. A prompt "files <path>" asks the client to read
<path> (all of it, then line 2 alone), to write "<path>.out" with that text in
upper case, and to read "/etc/hostname"; "run <program> <args...>" asks it to
run the command in a terminal. Each outcome comes back as one message chunk:
what was read, "wrote", or "refused <code>: <message>" for an error answer;
for the command "exit <code>: <output>". Then end_turn. A session/cancel ends the running turn with
stop reason cancelled. session/load replays one user message chunk and one
agent message chunk.
"""

from __future__ import annotations

import asyncio
import itertools
from typing import Any

import acp
from acp.schema import (
    AgentCapabilities,
    AllowedOutcome,
    Implementation,
    InitializeResponse,
    LoadSessionResponse,
    NewSessionResponse,
    PermissionOption,
    PromptResponse,
    SessionConfigOptionBoolean,
    SessionConfigOptionSelect,
    SessionConfigSelectOption,
    SessionMode,
    SessionModeState,
    SetSessionConfigOptionResponse,
    SetSessionModeResponse,
    ToolCallUpdate,
)

MODES = [SessionMode(id="code", name="Code"), SessionMode(id="ask", name="Ask")]
WAIT_LIMIT = 20.0


class Session:
    def __init__(self) -> None:
        self.mode = "code"
        self.model = "fast"
        self.verbose = False
        self.cancelled = asyncio.Event()


class LibAgent:
    def __init__(self) -> None:
        self.conn: Any = None
        self.sessions: dict[str, Session] = {}
        self.ids = itertools.count(1)
        self.calls = itertools.count(1)

    def on_connect(self, conn: Any) -> None:
        self.conn = conn

    async def initialize(self, protocol_version: int, client_capabilities: Any = None,
                         client_info: Any = None, **kwargs: Any) -> InitializeResponse:
        return InitializeResponse(
            protocol_version=acp.PROTOCOL_VERSION,
            agent_capabilities=AgentCapabilities(load_session=True),
            agent_info=Implementation(name="acp-lib-agent", version="0.1.0"),
        )

    async def new_session(self, cwd: str, mcp_servers: Any = None,
                          **kwargs: Any) -> NewSessionResponse:
        session_id = f"lib-{next(self.ids)}"
        self.sessions[session_id] = Session()
        return NewSessionResponse(
            session_id=session_id, modes=SessionModeState(current_mode_id="code", available_modes=MODES))

    async def load_session(self, cwd: str, session_id: str, mcp_servers: Any = None,
                           **kwargs: Any) -> LoadSessionResponse:
        self.sessions.setdefault(session_id, Session())
        await self.conn.session_update(session_id, acp.update_user_message_text("earlier question"))
        await self.conn.session_update(session_id, acp.update_agent_message_text("earlier answer"))
        return LoadSessionResponse(
            modes=SessionModeState(current_mode_id=self.sessions[session_id].mode,
                                   available_modes=MODES))

    async def set_session_mode(self, session_id: str, mode_id: str,
                               **kwargs: Any) -> SetSessionModeResponse:
        if mode_id not in {m.id for m in MODES}:
            raise acp.RequestError.invalid_params({"modeId": mode_id})
        self.session(session_id).mode = mode_id
        return SetSessionModeResponse()

    async def set_config_option(self, config_id: str, session_id: str, value: str | bool,
                                **kwargs: Any) -> SetSessionConfigOptionResponse:
        session = self.session(session_id)
        if config_id == "model" and value in ("fast", "deep"):
            session.model = str(value)
        elif config_id == "verbose" and isinstance(value, bool):
            session.verbose = value
        else:
            raise acp.RequestError.invalid_params({"configId": config_id, "value": value})
        return SetSessionConfigOptionResponse(config_options=[
            SessionConfigOptionSelect(
                id="model", name="Model", type="select", current_value=session.model,
                options=[SessionConfigSelectOption(value=v, name=v) for v in ("fast", "deep")]),
            SessionConfigOptionBoolean(
                id="verbose", name="Verbose", type="boolean", current_value=session.verbose),
        ])

    async def cancel(self, session_id: str, **kwargs: Any) -> None:
        if session_id in self.sessions:
            self.sessions[session_id].cancelled.set()

    def session(self, session_id: str) -> Session:
        if session_id not in self.sessions:
            raise acp.RequestError.invalid_params({"sessionId": session_id})
        return self.sessions[session_id]

    async def prompt(self, session_id: str, prompt: list[Any], **kwargs: Any) -> PromptResponse:
        session = self.session(session_id)
        # Each turn has its own flag: a cancel of an earlier turn is spent, and
        # an earlier turn still finishing never reads this one's.
        cancelled = session.cancelled = asyncio.Event()
        text = "".join(getattr(block, "text", "") for block in prompt)
        send = self.conn.session_update

        if text.startswith("files "):
            await self.work_with_files(session_id, text.removeprefix("files "))
            return PromptResponse(stop_reason="end_turn")
        if text.startswith("run "):
            await self.run_command(session_id, text.split()[1:])
            return PromptResponse(stop_reason="end_turn")

        if text == "wait":
            await send(session_id, acp.update_agent_message_text("waiting"))
            try:
                await asyncio.wait_for(cancelled.wait(), WAIT_LIMIT)
            except asyncio.TimeoutError:
                return PromptResponse(stop_reason="end_turn")
            return PromptResponse(stop_reason="cancelled")

        await send(session_id, acp.update_agent_thought_text(f"thinking in {session.mode} mode"))
        call_id = f"call-{next(self.calls)}"
        await send(session_id, acp.start_tool_call(
            call_id, "Edit a.py", kind="edit", status="pending", raw_input={"path": "a.py"}))
        answer = await self.conn.request_permission(
            session_id=session_id,
            tool_call=ToolCallUpdate(tool_call_id=call_id, title="Edit a.py", kind="edit",
                                     status="pending", raw_input={"path": "a.py"}),
            options=[PermissionOption(option_id="ok", name="Allow", kind="allow_once"),
                     PermissionOption(option_id="no", name="Reject", kind="reject_once")],
        )
        if cancelled.is_set():
            return PromptResponse(stop_reason="cancelled")
        outcome = answer.outcome
        if isinstance(outcome, AllowedOutcome) and outcome.option_id == "ok":
            await send(session_id, acp.update_tool_call(
                call_id, status="completed",
                content=[acp.tool_diff_content("/w/a.py", "y", old_text="x")]))
        else:
            await send(session_id, acp.update_tool_call(call_id, status="failed"))
        for chunk in ("you said: ", text):
            if cancelled.is_set():
                return PromptResponse(stop_reason="cancelled")
            await send(session_id, acp.update_agent_message_text(chunk))
        return PromptResponse(stop_reason="end_turn")

    async def work_with_files(self, session_id: str, path: str) -> None:
        conn = self.conn
        steps = [
            lambda: conn.read_text_file(session_id=session_id, path=path),
            lambda: conn.read_text_file(session_id=session_id, path=path, line=2, limit=1),
            None,  # the write, with what the first read gave
            lambda: conn.read_text_file(session_id=session_id, path="/etc/hostname"),
        ]
        first = ""
        for i, step in enumerate(steps):
            try:
                if step is None:
                    await conn.write_text_file(session_id=session_id, path=path + ".out",
                                               content=first.upper())
                    said = "wrote"
                else:
                    said = (await step()).content
                    if i == 0:
                        first = said
            except acp.RequestError as error:
                said = f"refused {error.code}: {error}"
            await conn.session_update(session_id, acp.update_agent_message_text(said))

    async def run_command(self, session_id: str, argv: list[str]) -> None:
        conn = self.conn
        try:
            terminal = await conn.create_terminal(session_id=session_id, command=argv[0],
                                                  args=argv[1:])
            tid = terminal.terminal_id
            status = await conn.wait_for_terminal_exit(session_id=session_id, terminal_id=tid)
            output = await conn.terminal_output(session_id=session_id, terminal_id=tid)
            await conn.release_terminal(session_id=session_id, terminal_id=tid)
            said = f"exit {status.exit_code}: {output.output}"
        except acp.RequestError as error:
            said = f"refused {error.code}: {error}"
        await conn.session_update(session_id, acp.update_agent_message_text(said))


def main() -> None:
    asyncio.run(acp.run_agent(LibAgent()))


if __name__ == "__main__":
    main()
