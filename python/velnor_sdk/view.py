"""``velnor view``: a recorded transcript as one self-contained HTML page.

The page needs nothing but itself: styles are inline, there is one tiny inline
script and no external address. Everything that came from the agent (or the
transcript) is escaped.
"""

from __future__ import annotations

import argparse
import difflib
import json
import sys
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from html import escape
from typing import Any, TextIO


def _e(value: object) -> str:
    return escape(str(value), quote=True)


def read_records(lines: Iterable[str]) -> Iterator[dict[str, Any]]:
    """The transcript's records; lines that are not JSON objects are skipped."""
    for line in lines:
        line = line.strip()
        if not line:
            continue
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict):
            yield record


def _time(record: dict[str, Any]) -> float:
    value = record.get("time")
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 0.0


def _text_of(content: Any) -> str:
    if not isinstance(content, dict):
        return ""
    kind = content.get("type")
    if kind == "text":
        return str(content.get("text", ""))
    if kind == "resource_link":
        return f"[{content.get('name') or content.get('uri')}]"
    return f"[{kind}]"


@dataclass
class Item:
    kind: str
    time: float
    session: str | None = None


@dataclass
class Note(Item):
    title: str = ""
    detail: str = ""


@dataclass
class Chunks(Item):
    parts: list[str] = field(default_factory=list)


@dataclass
class Prompt(Item):
    text: str = ""


@dataclass
class TurnEnd(Item):
    reason: str = ""
    seconds: float | None = None


@dataclass
class Tool(Item):
    tool_id: str = ""
    title: str = ""
    tool_kind: str = ""
    status: str = ""
    content: list[Any] = field(default_factory=list)
    history: list[tuple[float, str]] = field(default_factory=list)


@dataclass
class Permission(Item):
    title: str = ""
    options: list[dict[str, Any]] = field(default_factory=list)
    decision: str = "no answer"
    decided: float | None = None


@dataclass
class Plan(Item):
    entries: list[dict[str, Any]] = field(default_factory=list)


class Timeline:
    """Turns the transcript's messages into what happened, in order."""

    def __init__(self) -> None:
        self.items: list[Item] = []
        self.raw: list[dict[str, Any]] = []
        self.tools: dict[str, Tool] = {}
        self.terminal_output: dict[str, str] = {}
        self.sent: dict[str, tuple[str, float, Any]] = {}  # our requests: method, time, params
        self.asked: dict[str, tuple[str, Any, Item | None]] = {}  # the agent's requests
        self.pending_output: dict[str, str] = {}  # terminal/output request -> terminal id
        self.command: list[str] = []
        self.duration = 0.0

    def add(self, record: dict[str, Any]) -> None:
        self.raw.append(record)
        at = _time(record)
        self.duration = max(self.duration, at)
        kind = record.get("type")
        if kind == "start":
            command = record.get("command")
            self.command = [str(c) for c in command] if isinstance(command, list) else []
            cwd = record.get("cwd")
            self.items.append(Note("start", at, title="agent started",
                                   detail=" ".join(self.command) + (f"  (in {cwd})" if cwd else "")))
        elif kind == "exit":
            status, signal = record.get("status"), record.get("signal")
            how = f"killed by signal {signal}" if signal is not None else f"exit status {status}"
            self.items.append(Note("exit", at, title="agent ended", detail=how))
        elif kind == "stderr":
            last = self.items[-1] if self.items else None
            if isinstance(last, Chunks) and last.kind == "stderr":
                last.parts.append(str(record.get("line", "")) + "\n")
            else:
                self.items.append(Chunks("stderr", at, parts=[str(record.get("line", "")) + "\n"]))
        elif kind == "message":
            try:
                message = json.loads(str(record.get("line", "")))
            except ValueError:
                self.items.append(Note("bad", at, title="unreadable line",
                                       detail=str(record.get("line", ""))))
                return
            if isinstance(message, dict):
                if record.get("direction") == "send":
                    self._sent(message, at)
                else:
                    self._received(message, at)

    # ---- client to agent --------------------------------------------------------

    def _sent(self, message: dict[str, Any], at: float) -> None:
        method, params = message.get("method"), message.get("params")
        params = params if isinstance(params, dict) else {}
        key = json.dumps(message.get("id"))
        if isinstance(method, str):
            if "id" in message:
                self.sent[key] = (method, at, params)
            if method == "session/prompt":
                blocks = params.get("prompt")
                text = "".join(_text_of(b) for b in blocks) if isinstance(blocks, list) else ""
                self.items.append(Prompt("prompt", at, params.get("sessionId"), text=text))
            elif method == "session/cancel":
                self.items.append(Note("cancel", at, params.get("sessionId"),
                                       title="cancel sent"))
            elif method in ("session/load", "session/resume", "session/close"):
                self.items.append(Note("session", at, params.get("sessionId"), title=method,
                                       detail=str(params.get("sessionId", ""))))
            return
        # An answer to one of the agent's requests.
        method, _, item = self.asked.pop(key, ("", None, None))
        result = message.get("result")
        if isinstance(item, Permission):
            item.decided = at
            outcome = result.get("outcome") if isinstance(result, dict) else None
            if isinstance(outcome, dict) and outcome.get("outcome") == "selected":
                chosen = next((o for o in item.options if o.get("optionId") ==
                               outcome.get("optionId")), {})
                item.decision = f"{chosen.get('name') or outcome.get('optionId')}" + (
                    f" ({chosen['kind']})" if chosen.get("kind") else "")
            elif isinstance(outcome, dict):
                item.decision = str(outcome.get("outcome"))
            elif "error" in message:
                item.decision = "refused with an error"
        elif method == "terminal/output" and isinstance(result, dict):
            terminal = self.pending_output.pop(key, None)
            if terminal is not None:
                self.terminal_output[terminal] = str(result.get("output", ""))
        elif "error" in message and isinstance(item, Note):
            error = message["error"] if isinstance(message["error"], dict) else {}
            item.detail += f" — refused: {error.get('message', '')}"

    # ---- agent to client --------------------------------------------------------

    def _received(self, message: dict[str, Any], at: float) -> None:
        method, params = message.get("method"), message.get("params")
        params = params if isinstance(params, dict) else {}
        key = json.dumps(message.get("id"))
        if method == "session/update":
            self._update(params.get("sessionId"), params.get("update"), at)
        elif method == "session/request_permission":
            call = params.get("toolCall")
            call = call if isinstance(call, dict) else {}
            known = self.tools.get(str(call.get("toolCallId")))
            title = call.get("title") or (known.title if known else call.get("toolCallId", ""))
            options = [o for o in params.get("options") or [] if isinstance(o, dict)]
            item = Permission("permission", at, params.get("sessionId"), title=str(title),
                              options=options)
            self.items.append(item)
            self.asked[key] = (method, params, item)
        elif isinstance(method, str) and "id" in message:
            detail = str(params.get("path") or " ".join(
                [str(params.get("command", ""))] + [str(a) for a in params.get("args") or []]))
            note = Note("request", at, params.get("sessionId"), title=f"agent asks {method}",
                        detail=detail.strip())
            if method in ("fs/read_text_file", "fs/write_text_file", "terminal/create"):
                self.items.append(note)
            if method == "terminal/output":
                self.pending_output[key] = str(params.get("terminalId"))
            self.asked[key] = (method, params, note)
        elif isinstance(method, str):
            self.items.append(Note("notice", at, title=method))
        elif "id" in message:
            self._response(key, message, at)

    def _response(self, key: str, message: dict[str, Any], at: float) -> None:
        method, started, params = self.sent.pop(key, ("", at, {}))
        result = message.get("result")
        result = result if isinstance(result, dict) else {}
        if "error" in message:
            error = message["error"] if isinstance(message["error"], dict) else {}
            self.items.append(Note("error", at, params.get("sessionId"),
                                   title=f"{method or 'request'} failed",
                                   detail=f"{error.get('code')}: {error.get('message')}"))
        elif method == "initialize":
            info = result.get("agentInfo")
            info = info if isinstance(info, dict) else {}
            who = " ".join(str(info.get(k)) for k in ("name", "version") if info.get(k))
            self.items.append(Note("handshake", at, title="connected",
                                   detail=f"{who or 'agent'}, protocol version "
                                   f"{result.get('protocolVersion')}, took "
                                   f"{(at - started) * 1000:.0f} ms"))
        elif method == "session/new":
            self.items.append(Note("session", at, result.get("sessionId"), title="session created",
                                   detail=str(result.get("sessionId", ""))))
        elif method == "session/prompt":
            self.items.append(TurnEnd("end", at, params.get("sessionId"),
                                      reason=str(result.get("stopReason")),
                                      seconds=at - started))

    def _update(self, session: Any, update: Any, at: float) -> None:
        if not isinstance(update, dict):
            return
        kind = str(update.get("sessionUpdate"))
        names = {"agent_message_chunk": "agent", "agent_thought_chunk": "thought",
                 "user_message_chunk": "user"}
        if kind in names:
            text = _text_of(update.get("content"))
            last = self.items[-1] if self.items else None
            if isinstance(last, Chunks) and last.kind == names[kind] and last.session == session:
                last.parts.append(text)
            else:
                self.items.append(Chunks(names[kind], at, session, parts=[text]))
        elif kind in ("tool_call", "tool_call_update"):
            tool_id = str(update.get("toolCallId"))
            tool = self.tools.get(tool_id)
            if tool is None:
                tool = Tool("tool", at, session, tool_id=tool_id, title=tool_id)
                self.tools[tool_id] = tool
                self.items.append(tool)
            if update.get("title"):
                tool.title = str(update["title"])
            if update.get("kind"):
                tool.tool_kind = str(update["kind"])
            if update.get("status"):
                tool.status = str(update["status"])
                tool.history.append((at, tool.status))
            if isinstance(update.get("content"), list):
                tool.content = list(update["content"])
        elif kind == "plan":
            entries = [e for e in update.get("entries") or [] if isinstance(e, dict)]
            self.items.append(Plan("plan", at, session, entries=entries))
        else:
            title = {"current_mode_update": f"mode {update.get('currentModeId')}",
                     "session_info_update": f"title {update.get('title')}",
                     "usage_update": f"usage {update.get('used')} of {update.get('size')}",
                     }.get(kind, kind)
            self.items.append(Note("notice", at, session, title=title))


CSS = """
body{font:14px/1.45 system-ui,sans-serif;margin:0;background:#f6f7f9;color:#1d2330}
header{background:#1d2330;color:#fff;padding:14px 24px}
header h1{font-size:18px;margin:0 0 4px} header p{margin:0;color:#c7cbd6;font-size:13px}
main{max-width:980px;margin:0 auto;padding:16px 24px}
.entry{display:flex;gap:12px;margin:6px 0}
.t{flex:0 0 72px;text-align:right;color:#8a90a0;font:12px/1.9 ui-monospace,monospace}
.body{flex:1;min-width:0;background:#fff;border:1px solid #e1e4ea;border-radius:6px;padding:6px 10px}
.prompt .body{background:#e8f0fe;border-color:#b6ccf7;font-weight:500}
.user .body{background:#eef3fb}
.thought .body{color:#6c7385;font-style:italic;background:#fafafa}
.agent .body{white-space:pre-wrap}
.tool .body{border-left:4px solid #d99a1e}
.permission .body{border-left:4px solid #8e44ad}
.end .body{background:#eaf7ee;border-color:#b9e2c5}
.error .body,.bad .body{background:#fdecea;border-color:#f5b7b1}
.stderr .body,pre{font:12px/1.4 ui-monospace,monospace;white-space:pre-wrap;margin:4px 0}
.stderr .body{background:#fbfbf3;color:#6b5d00}
.label{font-size:11px;text-transform:uppercase;letter-spacing:.04em;color:#8a90a0;margin-right:6px}
.status{font-size:12px;border-radius:8px;padding:0 6px;background:#eee}
.completed{background:#d4f3dc}.failed{background:#f9d6d2}.in_progress{background:#fdf0c9}
.add{color:#116329;background:#e6ffec}.del{color:#82071e;background:#ffebe9}
ul.plan{margin:2px 0;padding-left:18px}
details.raw{margin-top:24px} details.raw pre{background:#fff;border:1px solid #e1e4ea;padding:8px}
.hide-thoughts .thought{display:none}
"""

SCRIPT = """
document.getElementById('thoughts').addEventListener('change', function (e) {
  document.body.classList.toggle('hide-thoughts', !e.target.checked);
});
document.body.dataset.ready = 'yes';
"""


def _diff_html(item: dict[str, Any]) -> str:
    old = str(item.get("oldText") or "").splitlines()
    new = str(item.get("newText") or "").splitlines()
    rows = []
    for row in difflib.unified_diff(old, new, "before", "after", lineterm=""):
        if row.startswith(("---", "+++")):
            continue
        cls = "add" if row.startswith("+") else "del" if row.startswith("-") else ""
        rows.append(f'<span class="{cls}">{_e(row)}</span>' if cls else _e(row))
    return (f'<div class="diff"><span class="label">diff</span>{_e(item.get("path", ""))}'
            f'<pre>{chr(10).join(rows)}</pre></div>')


class Page:
    def __init__(self, timeline: Timeline, title: str) -> None:
        self.timeline, self.title = timeline, title

    def entry(self, item: Item, body: str, label: str) -> str:
        session = f' title="session {_e(item.session)}"' if item.session else ""
        return (f'<div class="entry {_e(item.kind)}"{session}>'
                f'<div class="t">+{item.time:.3f}s</div>'
                f'<div class="body"><span class="label">{_e(label)}</span>{body}</div></div>')

    def tool(self, tool: Tool) -> str:
        parts = [f"<b>{_e(tool.title)}</b> "]
        if tool.tool_kind:
            parts.append(f'<span class="label">{_e(tool.tool_kind)}</span>')
        if tool.status:
            parts.append(f'<span class="status {_e(tool.status)}">{_e(tool.status)}</span>')
        if tool.history:
            steps = ", ".join(f"{s} +{t:.3f}s" for t, s in tool.history)
            parts.append(f'<div class="label">{_e(steps)}</div>')
        for item in tool.content:
            if not isinstance(item, dict):
                continue
            if item.get("type") == "diff":
                parts.append(_diff_html(item))
            elif item.get("type") == "terminal":
                terminal = str(item.get("terminalId"))
                output = self.timeline.terminal_output.get(terminal, "")
                parts.append(f'<div class="terminal"><span class="label">terminal '
                             f'{_e(terminal)}</span><pre>{_e(output)}</pre></div>')
            elif item.get("type") == "content":
                parts.append(f"<pre>{_e(_text_of(item.get('content')))}</pre>")
        return "".join(parts)

    def render(self) -> str:
        rows = []
        for item in self.timeline.items:
            if isinstance(item, Chunks):
                label = {"agent": "agent", "thought": "thought", "user": "user",
                         "stderr": "stderr"}[item.kind]
                rows.append(self.entry(item, _e("".join(item.parts)), label))
            elif isinstance(item, Prompt):
                rows.append(self.entry(item, _e(item.text), "prompt"))
            elif isinstance(item, TurnEnd):
                took = f" after {item.seconds:.3f} s" if item.seconds is not None else ""
                rows.append(self.entry(item, _e(f"stop reason {item.reason}{took}"), "turn ended"))
            elif isinstance(item, Tool):
                rows.append(self.entry(item, self.tool(item), "tool call"))
            elif isinstance(item, Permission):
                options = ", ".join(f"{o.get('name')} ({o.get('kind')})" for o in item.options)
                when = f" at +{item.decided:.3f}s" if item.decided is not None else ""
                rows.append(self.entry(item, f"<b>{_e(item.title)}</b><div>options: "
                                       f"{_e(options)}</div><div>decision: <b>"
                                       f"{_e(item.decision)}</b>{_e(when)}</div>",
                                       "permission"))
            elif isinstance(item, Plan):
                marks = {"completed": "☑", "in_progress": "▶"}
                lis = "".join(f"<li>{marks.get(str(e.get('status')), '☐')} "
                              f"{_e(e.get('content', ''))}</li>" for e in item.entries)
                rows.append(self.entry(item, f'<ul class="plan">{lis}</ul>', "plan"))
            elif isinstance(item, Note):
                detail = f" {_e(item.detail)}" if item.detail else ""
                rows.append(self.entry(item, f"<b>{_e(item.title)}</b>{detail}", item.kind))
        raw = "\n".join(json.dumps(r, ensure_ascii=False) for r in self.timeline.raw)
        counts = (f"{len(self.timeline.raw)} records, "
                  f"{sum(isinstance(i, Prompt) for i in self.timeline.items)} prompts, "
                  f"{self.timeline.duration:.3f} s")
        return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{_e(self.title)}</title><style>{CSS}</style></head>
<body><header><h1>{_e(self.title)}</h1>
<p>{_e(" ".join(self.timeline.command))}</p><p>{_e(counts)}
<label><input type="checkbox" id="thoughts" checked> show thoughts</label></p></header>
<main id="timeline">
{chr(10).join(rows)}
<details class="raw"><summary>every record of the transcript</summary><pre>{_e(raw)}</pre></details>
</main><script>{SCRIPT}</script></body></html>
"""


def render(lines: Iterable[str], title: str = "velnor transcript") -> str:
    """The HTML page for a transcript's lines."""
    timeline = Timeline()
    for record in read_records(lines):
        timeline.add(record)
    return Page(timeline, title).render()


def run_command(args: argparse.Namespace, out: TextIO = sys.stdout) -> int:
    try:
        with open(args.transcript, encoding="utf-8", errors="replace") as f:
            page = render(f, args.title or f"velnor transcript: {args.transcript}")
    except OSError as error:
        print(f"velnor view: cannot read {args.transcript}: {error.strerror}", file=sys.stderr)
        return 2
    if args.output == "-":
        out.write(page)
        return 0
    try:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(page)
    except OSError as error:
        print(f"velnor view: cannot write {args.output}: {error.strerror}", file=sys.stderr)
        return 1
    return 0
