"""The scriptable fake agent, driven over real pipes with plain asyncio.

Client suites trust this agent to do exactly what their scripts say and to
record exactly what the client wrote; these tests hold it to that."""

from __future__ import annotations

import asyncio
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
from agents.peer import AcpPeer, RpcError  # noqa: E402


def run(coro, timeout: float = 60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def start(script: dict | None = None, record: Path | None = None, **kw) -> AcpPeer:
    return await AcpPeer.start(s.agent_command(script, record, **kw))


def texts(updates: list[dict], kind: str = "agent_message_chunk") -> list[str]:
    return [u["update"]["content"]["text"] for u in updates if u["update"]["sessionUpdate"] == kind]


# ---- handshake ---------------------------------------------------------------------

def test_default_handshake_and_session_ids():
    async def body():
        async with await start() as peer:
            init = await peer.initialize()
            first = await peer.new_session()
            second = await peer.new_session()
            assert await peer.close() == 0
        return init, first, second

    init, first, second = run(body())
    assert init["protocolVersion"] == 1
    assert init["agentCapabilities"]["loadSession"] is True
    assert init["agentInfo"] == {"name": "fake-agent", "version": "0.1.0"}
    assert "authMethods" not in init
    assert (first, second) == ("sess-1", "sess-2")


@pytest.mark.parametrize(
    "script, expect",
    [
        ({"initialize": s.error(-32603, "boom", data={"why": 1})},
         {"error": {"code": -32603, "message": "boom", "data": {"why": 1}}}),
        ({"initialize": s.result(None)}, {"result": None}),
        ({"agent_info": None, "agent_capabilities": {}, "protocol_version": 7},
         {"result": {"protocolVersion": 7, "agentCapabilities": {}}}),
        ({"auth_methods": [{"id": "key", "name": "Key"}], "agent_info": {"name": "n", "version": "2"}},
         {"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": True,
          "promptCapabilities": {"image": False, "audio": False, "embeddedContext": True},
          "sessionCapabilities": {"list": {}, "fork": {}, "resume": {}, "close": {}}},
          "agentInfo": {"name": "n", "version": "2"},
          "authMethods": [{"id": "key", "name": "Key"}]}}),
    ],
    ids=["error", "null-result", "custom-fields", "auth-methods"],
)
def test_scripted_initialize(script, expect):
    async def body():
        async with await start(script) as peer:
            return await peer.request("initialize", {"protocolVersion": 1})

    response = run(body())
    response.pop("id")
    assert response == {"jsonrpc": "2.0", **expect}


@pytest.mark.parametrize("reply, exit_code", [(s.exit_reply(3), 3), (s.exit_reply(0), 0)])
def test_exit_before_answering_initialize(reply, exit_code):
    async def body():
        async with await start({"initialize": reply}) as peer:
            with pytest.raises(EOFError):
                await peer.request("initialize", {"protocolVersion": 1})
            return await peer.wait_exit()

    assert run(body()) == exit_code


def test_unanswered_initialize_leaves_agent_serving():
    async def body():
        async with await start({"initialize": s.no_reply()}) as peer:
            with pytest.raises(asyncio.TimeoutError):
                await peer.request("initialize", {}, timeout=0.5)
            # Still alive and reading: later requests are answered.
            return await peer.new_session()

    assert run(body()) == "sess-1"


# ---- session methods ---------------------------------------------------------------

def test_authentication_gates_session_methods():
    async def body():
        async with await start({"require_auth": True}) as peer:
            init = await peer.initialize()
            with pytest.raises(RpcError) as before:
                await peer.new_session()
            with pytest.raises(RpcError) as wrong:
                await peer.call("authenticate", {"methodId": "nope"})
            with pytest.raises(RpcError):
                await peer.new_session()
            assert await peer.call("authenticate", {"methodId": "token"}) == {}
            return init, before.value.error, wrong.value.code, await peer.new_session()

    init, before, wrong_code, session = run(body())
    assert init["authMethods"] == [{"id": "token", "name": "Token"}]
    assert before == {"code": -32000, "message": "Authentication required"}
    assert wrong_code == -32602
    assert session == "sess-1"


@pytest.mark.parametrize(
    "method, params, expect",
    [
        ("session/load", {"sessionId": "x", "cwd": "/", "mcpServers": []}, {}),
        ("session/set_mode", {"sessionId": "x", "modeId": "code"}, {}),
        ("session/set_config_option", {"config_id": "c", "session_id": "x", "value": "v"},
         {"configOptions": []}),
        ("session/resume", {"cwd": "/", "session_id": "x"}, {}),
        ("session/fork", {"cwd": "/w", "session_id": "x"},
         {"sessionId": "sess-2", "session_id": "sess-2"}),
        ("session/list", {}, {"sessions": [{"sessionId": "sess-1", "cwd": "/tmp"}]}),
        ("session/list", {"cwd": "/elsewhere"}, {"sessions": []}),
    ],
)
def test_default_session_method_results(method, params, expect):
    async def body():
        async with await start() as peer:
            await peer.initialize()
            await peer.new_session("/tmp")
            return await peer.call(method, params)

    assert run(body()) == expect


def test_reply_lists_are_consumed_per_call_and_unknown_methods_fail():
    script = {
        "session_ids": ["alpha"],
        "methods": {
            "session/set_mode": [s.error(-32602, "bad mode"), s.result(None), s.result({"ok": 1})],
            "session/new": {"result_extra": {"modes": {"currentModeId": "a", "availableModes": []}}},
            "_custom/thing": s.result([1, 2]),
        },
    }

    async def body():
        async with await start(script) as peer:
            modes = [await peer.request("session/set_mode", {"sessionId": "x", "modeId": "m"})
                     for _ in range(4)]
            new = [await peer.call("session/new", {"cwd": "/", "mcpServers": []}) for _ in range(2)]
            custom = await peer.call("_custom/thing", {})
            unknown = await peer.request("no/such", {})
            raw = list(peer.raw_lines)
        return modes, new, custom, unknown, raw

    modes, new, custom, unknown, raw = run(body())
    assert modes[0]["error"] == {"code": -32602, "message": "bad mode"}
    assert modes[1]["result"] is None and b'"result":null' in raw[1]
    assert [m["result"] for m in modes[2:]] == [{"ok": 1}, {"ok": 1}]
    assert [n["sessionId"] for n in new] == ["alpha", "sess-2"]
    assert new[0]["modes"]["currentModeId"] == "a"
    assert custom == [1, 2]
    assert unknown["error"] == {"code": -32601, "message": "Method not found"}


# ---- prompt turns ------------------------------------------------------------------

def test_prompt_turn_sends_scripted_updates_in_order():
    turn = s.turn(
        s.thought("thinking"),
        s.text("Hello"),
        s.tool_call("t1", "Read file", kind="read", status="pending", rawInput={"path": "a"}),
        s.tool_call_update("t1", status="completed"),
        s.plan(s.plan_entry("step", "in_progress")),
        s.mode("code"),
        s.commands({"name": "go", "description": "Go"}),
        s.usage(5, 10),
        s.session_info(title="T"),
        s.update({"sessionUpdate": "made_up_kind", "x": 1}),
        s.notify("_vendor/ping", {"n": 1}),
        s.text("bye"),
        stop_reason="max_tokens",
    )

    async def body():
        async with await start({"prompt": turn}) as peer:
            session = await peer.new_session()
            response, updates = await peer.prompt(session, "hi")
            return session, response, updates, peer.drain_notifications(), list(peer.raw_lines)

    session, response, updates, rest, raw = run(body())
    assert response["result"] == {"stopReason": "max_tokens"}
    kinds = [u["update"]["sessionUpdate"] for u in updates]
    assert kinds == ["agent_thought_chunk", "agent_message_chunk", "tool_call", "tool_call_update",
                     "plan", "current_mode_update", "available_commands_update", "usage_update",
                     "session_info_update", "made_up_kind", "agent_message_chunk"]
    assert all(u["sessionId"] == session for u in updates)
    assert updates[2]["update"]["rawInput"] == {"path": "a"}
    assert updates[7]["update"] == {"sessionUpdate": "usage_update", "used": 5, "size": 10}
    ext = [json.loads(line) for line in raw if b"_vendor/ping" in line]
    assert ext == [{"jsonrpc": "2.0", "method": "_vendor/ping", "params": {"n": 1}}]
    # Updates come before the answer that ends the turn.
    assert raw[-1].startswith(b'{"jsonrpc":"2.0","result":{"stopReason":"max_tokens"}')


@pytest.mark.parametrize(
    "turn, expect",
    [
        (None, {"text": ["echo: ping"], "result": {"stopReason": "end_turn"}}),
        ({"echo": "> "}, {"text": ["> ping"], "result": {"stopReason": "end_turn"}}),
        (s.turn(s.text("a"), stop_reason="refusal"), {"text": ["a"], "result": {"stopReason": "refusal"}}),
        ({"actions": [s.text("partial")], **s.error(-32603, "model failed")},
         {"text": ["partial"], "error": {"code": -32603, "message": "model failed"}}),
        ({"actions": [s.text("a")], "result": {"stopReason": "bogus"}},
         {"text": ["a"], "result": {"stopReason": "bogus"}}),
        ([s.text("list form")], {"text": ["list form"], "result": {"stopReason": "end_turn"}}),
    ],
    ids=["default-echo", "echo-prefix", "refusal", "error", "raw-result", "action-list"],
)
def test_prompt_outcomes(turn, expect):
    script = {} if turn is None else {"prompt": turn}

    async def body():
        async with await start(script) as peer:
            session = await peer.new_session()
            return await peer.prompt(session, "ping")

    response, updates = run(body())
    assert texts(updates) == expect["text"]
    for key in ("result", "error"):
        if key in expect:
            assert response[key] == expect[key]


def test_prompts_list_scripts_successive_turns():
    script = {"prompts": [s.turn(s.text("one")), s.turn(s.text("two"), stop_reason="cancelled")]}

    async def body():
        async with await start(script) as peer:
            session = await peer.new_session()
            return [await peer.prompt(session, "x") for _ in range(3)]

    turns = run(body())
    assert [texts(u) for _, u in turns] == [["one"], ["two"], ["two"]]
    assert [r["result"]["stopReason"] for r, _ in turns] == ["end_turn", "cancelled", "cancelled"]


def test_echo_keeps_concurrent_agents_apart():
    async def one(i: int) -> tuple[str, list[str]]:
        async with await start() as peer:
            session = await peer.new_session()
            _, updates = await peer.prompt(session, f"client-{i}")
            return f"echo: client-{i}", texts(updates)

    async def body():
        return await asyncio.gather(*(one(i) for i in range(6)))

    for expected, got in run(body()):
        assert got == [expected]


@pytest.mark.parametrize(
    "count, chunk_text, interval",
    [(1, "x", 0), (5000, "ab", 0), (7, "n{i}", 0), (20, "p", 0.001), (6, "p{i}", 0.001)],
)
def test_stream_mode_sends_exactly_n_chunks(count, chunk_text, interval):
    extra = {"chunk_interval": interval} if interval else {}

    async def body():
        async with await start({"prompt": s.stream_turn(count, chunk_text, **extra)}) as peer:
            session = await peer.new_session()
            return await peer.prompt(session, "go")

    response, updates = run(body())
    assert response["result"] == {"stopReason": "end_turn"}
    expected = [chunk_text.replace("{i}", str(i)) for i in range(count)]
    assert texts(updates) == expected


# ---- agent-initiated requests ----------------------------------------------------

@pytest.mark.parametrize(
    "answer, verdict",
    [
        ({"result": {"outcome": {"outcome": "selected", "optionId": "allow"}}}, "selected:allow"),
        ({"result": {"outcome": {"outcome": "selected", "optionId": "reject"}}}, "selected:reject"),
        ({"result": {"outcome": {"outcome": "cancelled"}}}, "cancelled"),
        ({"error": {"code": -32603, "message": "Internal error"}}, "error:-32603"),
    ],
)
def test_permission_round_trip(tmp_path, answer, verdict):
    record = tmp_path / "record.jsonl"
    options = [s.option("allow", "allow_once"), s.option("reject", "reject_once")]
    turn = s.turn(s.permission({"toolCallId": "t9", "title": "Write"}, options), s.text("after"))

    async def body():
        async with await start({"prompt": turn}, record) as peer:
            peer.on_request["session/request_permission"] = lambda message: answer
            session = await peer.new_session()
            response, updates = await peer.prompt(session, "go")
            return session, response, updates, peer.agent_requests

    session, response, updates, asked = run(body())
    assert response["result"] == {"stopReason": "end_turn"}
    assert texts(updates) == [f"permission:{verdict}", "after"]
    (request,) = asked
    assert request["params"]["sessionId"] == session
    assert request["params"]["toolCall"]["toolCallId"] == "t9"
    assert request["params"]["options"] == options
    # The client's answer is in the record, exactly as the peer sent it.
    (recorded,) = s.responses(s.read_messages(record))
    assert recorded == {"jsonrpc": "2.0", **answer, "id": request["id"]}


def test_request_reports_what_the_client_answered(tmp_path):
    record = tmp_path / "record.jsonl"
    turn = s.turn(s.request("fs/unknown", {"path": "/x"}), s.request("_ext/echo", None, id="str-id"))

    async def body():
        async with await start({"prompt": turn}, record) as peer:
            peer.on_request["_ext/echo"] = lambda message: {"result": {"ok": True}}
            session = await peer.new_session()
            return await peer.prompt(session, "go")

    _, updates = run(body())
    got = texts(updates)
    assert s.reply_text(got[:1], "reply:") == {"error": {"code": -32601, "message": "Method not found"}}
    assert s.reply_text(got[1:], "reply:") == {"result": {"ok": True}}
    answered = s.responses(s.read_messages(record))
    assert [m["id"] for m in answered] == [1, "str-id"]


def test_wait_cancel_ends_turn_as_cancelled_while_other_requests_are_served(tmp_path):
    record = tmp_path / "record.jsonl"
    turn = s.turn(s.text("working"), s.wait_cancel(30), s.text("never sent"))

    async def body():
        async with await start({"prompt": turn}, record) as peer:
            session = await peer.new_session()
            pending = asyncio.ensure_future(peer.request(
                "session/prompt", {"sessionId": session, "prompt": [{"type": "text", "text": "x"}]},
                timeout=30))
            first = await peer.next_notification()
            assert await peer.call("session/set_mode", {"sessionId": session, "modeId": "m"}) == {}
            assert not pending.done()
            await peer.notify("session/cancel", {"sessionId": session})
            return first, await pending, peer.drain_notifications()

    first, response, rest = run(body())
    assert first["params"]["update"]["content"]["text"] == "working"
    assert response["result"] == {"stopReason": "cancelled"}
    assert rest == []
    assert s.requests_of(s.read_messages(record), "session/cancel")


def test_cancel_for_another_session_is_ignored():
    turn = s.turn(s.wait_cancel(30), s.text("done"))

    async def body():
        async with await start({"prompt": turn}) as peer:
            session = await peer.new_session()
            pending = asyncio.ensure_future(peer.prompt(session, "x"))
            await peer.notify("session/cancel", {"sessionId": "someone-else"})
            # A round trip proves the cancel line has been read before the real one.
            await peer.call("session/set_mode", {"sessionId": session, "modeId": "m"})
            assert not pending.done()
            await peer.notify("session/cancel", {"sessionId": session})
            return await pending

    response, updates = run(body())
    assert response["result"] == {"stopReason": "cancelled"} and texts(updates) == []


@pytest.mark.parametrize("code", [0, 9])
def test_exit_mid_turn(code):
    turn = s.turn(s.text("partial"), s.exit_now(code), s.text("never"))

    async def body():
        async with await start({"prompt": turn}) as peer:
            session = await peer.new_session()
            with pytest.raises(EOFError):
                await peer.prompt(session, "x")
            return await peer.wait_exit(), peer.drain_notifications()

    exit_code, notes = run(body())
    assert exit_code == code
    assert [n["params"]["update"]["content"]["text"] for n in notes] == ["partial"]


def test_raw_lines_are_written_byte_for_byte():
    huge_size = 3 * 1024 * 1024
    turn = s.turn(
        s.raw("not json", "", "  {\"b\": 1,  \"a\": 2}  "),
        s.raw_bytes(b"\xff\xfe{bad utf8}"),
        s.notify("_x", params_raw='{"z": 1, "a": [ ]}'),
        s.huge(huge_size),
        s.text("tail"),
    )

    async def body():
        async with await start({"prompt": turn}) as peer:
            session = await peer.new_session()
            await peer.prompt(session, "x")
            return list(peer.raw_lines)

    raw = run(body())
    start_index = 1  # after the session/new answer
    assert raw[start_index:start_index + 5] == [
        b"not json\n", b"\n", b'  {"b": 1,  "a": 2}  \n', b"\xff\xfe{bad utf8}\n",
        b'{"jsonrpc":"2.0","method":"_x","params":{"z": 1, "a": [ ]}}\n',
    ]
    big = raw[start_index + 5]
    assert len(big) == huge_size + 1
    assert set(json.loads(big)["params"]["update"]["content"]["text"]) == {"x"}
    assert b'"text":"tail"' in raw[start_index + 6]


# ---- record file ---------------------------------------------------------------------

def test_record_holds_every_line_exactly_as_received(tmp_path):
    record = tmp_path / "record.jsonl"
    lines = [
        b'{"jsonrpc":"2.0","method":"_note","params":{"z":1,"a":"\xc3\xa9"}}\n',
        b'{ "method" : "_spaced" ,"jsonrpc":"2.0" }\r\n',
        b"garbage that is not json\n",
        b"\n",
        b"\xff\xfe\n",
        b'[{"jsonrpc":"2.0","method":"batch"}]\n',
        b'{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}}\n',
    ]

    async def body():
        async with await start(record=record) as peer:
            for line in lines:
                await peer.write_line(line)
            # The answer to this request is written only after it was recorded.
            await peer.call("session/set_mode", {"sessionId": "s", "modeId": "m"})
            return await peer.close()

    assert run(body()) == 0
    recorded = s.read_record(record)
    assert recorded[:-1] == lines
    assert json.loads(recorded[-1])["method"] == "session/set_mode"


def test_record_appends_across_runs_and_script_can_come_from_file_or_env(tmp_path):
    record = tmp_path / "record.jsonl"
    script_file = s.write_script(tmp_path / "script.json", {"session_ids": ["from-file"]})

    async def body():
        async with await AcpPeer.start(s.agent_command(record=record) + ["--script", str(script_file)]) as peer:
            first = await peer.new_session()
            await peer.close()
        env = {**__import__("os").environ, "FAKE_AGENT_SCRIPT": json.dumps({"session_ids": ["from-env"]})}
        async with await AcpPeer.start(s.agent_command(record=record), env=env) as peer:
            second = await peer.new_session()
            await peer.close()
        return first, second

    assert run(body()) == ("from-file", "from-env")
    assert [m["method"] for m in s.read_messages(record)] == ["session/new", "session/new"]


def test_on_start_actions_run_before_the_handshake():
    script = {"on_start": [s.notify("_hello", {"v": 1}), s.raw("early garbage")]}

    async def body():
        async with await start(script) as peer:
            await peer.initialize()
            return list(peer.raw_lines)

    raw = run(body())
    assert raw[0] == b'{"jsonrpc":"2.0","method":"_hello","params":{"v":1}}\n'
    assert raw[1] == b"early garbage\n"
    assert json.loads(raw[2])["result"]["protocolVersion"] == 1


def test_agent_exits_when_input_closes_after_finishing_running_turn():
    turn = s.turn(s.sleep(0.2), s.text("late"))

    async def body():
        async with await start({"prompt": turn, "eof_exit": 4}) as peer:
            session = await peer.new_session()
            pending = asyncio.ensure_future(peer.prompt(session, "x"))
            await asyncio.sleep(0)  # let the prompt line go out before stdin closes
            await peer.process.stdin.drain()
            code = await peer.close()
            return code, await pending

    code, (response, updates) = run(body())
    assert code == 4
    assert response["result"] == {"stopReason": "end_turn"} and texts(updates) == ["late"]


@pytest.mark.parametrize(
    "script, method",
    [
        ({"prompt": s.turn({"no_such_action": 1})}, "session/prompt"),
        ({"prompt": s.turn("not an object")}, "session/prompt"),
        ({"methods": {"session/set_mode": {"before": [{"bogus": True}]}}}, "session/set_mode"),
    ],
    ids=["unknown-action", "non-object-action", "bad-before-action"],
)
def test_script_mistakes_are_reported_not_hung(script, method):
    async def body():
        async with await start(script) as peer:
            session = await peer.new_session()
            params = {"sessionId": session, "prompt": [], "modeId": "m"}
            broken = await peer.request(method, params)
            return broken, await peer.call("session/load", {"sessionId": session, "cwd": "/",
                                                            "mcpServers": []})

    broken, still_serving = run(body())
    assert broken["error"]["code"] == -32603
    assert broken["error"]["message"].startswith("fake agent script error")
    assert still_serving == {}


@pytest.mark.parametrize(
    "ignore_cancel, expect_stop, expect_text",
    [(False, "cancelled", []), (True, "end_turn", ["done"])],
)
def test_cancel_received_during_a_permission_wait(ignore_cancel, expect_stop, expect_text):
    turn = s.turn(s.permission(report=False), s.text("done"), ignore_cancel=ignore_cancel)

    async def body():
        async with await start({"prompt": turn}) as peer:
            session = await peer.new_session()
            asked = asyncio.get_running_loop().create_future()
            peer.on_request["session/request_permission"] = lambda m: asked.set_result(m)
            pending = asyncio.ensure_future(peer.prompt(session, "x"))
            request = await asyncio.wait_for(asked, 10)
            await peer.notify("session/cancel", {"sessionId": session})
            await peer.send({"jsonrpc": "2.0", "id": request["id"],
                             "result": {"outcome": {"outcome": "cancelled"}}})
            return await pending

    response, updates = run(body())
    assert response["result"] == {"stopReason": expect_stop}
    assert texts(updates) == expect_text
