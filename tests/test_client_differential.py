"""The native fast paths hand the Client exactly what the plain path would.

Every update of the decoder tables and of the fuzzers' seed corpus goes to a
Client in one turn, as the agent would write it; what the turn yields must
equal what decoding each line in Python gives. Plain text chunks take the
native one-pass decoder (and natively built chunks), a few lines are shaped
so that the reader's tap leaves them to the full parser, the rest are
decoded in Python: all of them must agree."""

from __future__ import annotations

import asyncio
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
from test_acp_types import BROKEN_OR_UNKNOWN, CONTENT_CASES, UPDATE_CASES  # noqa: E402
from velnor_sdk import Client, acp  # noqa: E402

pytestmark = pytest.mark.timeout(60)

SESSION = "sess-diff"
CORPUS = Path(__file__).resolve().parent / "fuzz" / "corpus" / "jsonrpc"


def line(update: dict, session: str = SESSION) -> str:
    return json.dumps({"jsonrpc": "2.0", "method": "session/update",
                       "params": {"sessionId": session, "update": update}},
                      separators=(",", ":"), ensure_ascii=False)


def chunk(text: str, kind: str = "agent_message_chunk") -> dict:
    return {"sessionUpdate": kind, "content": {"type": "text", "text": text}}


def lines() -> list[str]:
    out = [line(update) for update, _ in UPDATE_CASES.values()]
    out += [line(update) for update in BROKEN_OR_UNKNOWN.values()]
    for block, _ in CONTENT_CASES.values():
        for kind in ("agent_message_chunk", "agent_thought_chunk", "user_message_chunk"):
            out.append(line({"sessionUpdate": kind, "content": block}))
    # Texts the one-pass decoder must unescape exactly as a JSON parser does.
    texts = ["", "plain", "tab\tnew\nline", "quote \" back \\ slash /", "\u00e9\u4e2d",
             "\U0001f600 pair", "\x01\x1f control", "\u2028\u2029", "x" * 5000]
    for text in texts:
        out.append(line(chunk(text)))
        out.append(line(chunk(text, "agent_thought_chunk")))
        # Escaped on the wire rather than written as UTF-8.
        out.append(json.dumps({"jsonrpc": "2.0", "method": "session/update",
                               "params": {"sessionId": SESSION, "update": chunk(text)}}))
    # Shapes the reader's tap leaves to the full parser: a repeated member, a
    # number past what it reads, white space everywhere.
    plain = chunk("usual path")
    out.append(line(plain)[:-1] + ',"jsonrpc":"2.0"}')
    out.append(line({**plain, "content": {**plain["content"],
                                          "_meta": {"n": 123456789012345678901234}}}))
    out.append(json.dumps({"jsonrpc": "2.0", "method": "session/update",
                           "params": {"sessionId": SESSION, "update": plain}}, indent=1)
               .replace("\n", " "))
    # A chunk that does not name its session as text belongs to no turn.
    out.append(json.dumps({"jsonrpc": "2.0", "method": "session/update",
                           "params": {"sessionId": 7, "update": chunk("nobody's")}}))
    for path in sorted(CORPUS.glob("update_*")):
        message = json.loads(path.read_bytes())
        message["params"]["sessionId"] = SESSION
        out.append(json.dumps(message, separators=(",", ":")))
    return out


def plain_path(wire: str) -> acp.Update | None:
    try:
        update = acp.decode_notification(json.loads(wire))
    except (ValueError, acp.AcpDecodeError):
        return None
    return update if getattr(update, "session_id", None) == SESSION else None


async def test_fast_and_plain_paths_agree_on_every_case():
    sent = lines()
    assert len(sent) > 100
    script = {"session_ids": [SESSION], "prompt": s.turn(s.raw(*sent), stop_reason="end_turn")}
    async with Client(s.agent_command(script)) as client:
        async def turn() -> list[acp.Update]:
            return [u async for u in client.stream("go")]

        streamed = await asyncio.wait_for(turn(), 30)
    # Each update as it streamed: prompt() would join runs of text chunks.
    expected = [u for u in map(plain_path, sent) if u is not None]
    got = streamed[:-1]
    assert len(got) == len(expected)
    for i, (mine, plain) in enumerate(zip(got, expected)):
        assert mine == plain, (i, sent[i])
        assert type(mine) is type(plain) and repr(mine) == repr(plain)
    assert streamed[-1] == acp.TurnEnd(acp.StopReason.END_TURN, session_id=SESSION)
