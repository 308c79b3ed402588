"""The control protocol engine, driven through os.pipe() pairs with the test as the agent."""

from __future__ import annotations

import asyncio
import gc
import inspect
import json
import logging
import os
import select
import time
import weakref
from collections.abc import AsyncIterator

import pytest

from velnor_sdk import exceptions
from velnor_sdk._velnor_sdk import (
    ControlMessage,
    ControlResponse,
    RustControlProtocol,
    _set_log_level,
)

WAIT = 5.0
NOT_STARTED = "protocol error: control protocol not started"


class Agent:
    """The far ends of the engine's two pipes."""

    def __init__(self) -> None:
        self.stdin_read, self.engine_stdin = os.pipe()
        self.engine_stdout, self.stdout_write = os.pipe()
        self._buffer = b""

    def write(self, data: bytes | str) -> None:
        if isinstance(data, str):
            data = data.encode()
        while data:
            data = data[os.write(self.stdout_write, data) :]

    def close_output(self) -> None:
        if self.stdout_write >= 0:
            os.close(self.stdout_write)
            self.stdout_write = -1

    def close(self) -> None:
        self.close_output()
        if self.stdin_read >= 0:
            os.close(self.stdin_read)
            self.stdin_read = -1

    def _read_line(self) -> bytes | None:
        deadline = time.monotonic() + WAIT
        while b"\n" not in self._buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.stdin_read], [], [], remaining)[0]:
                raise AssertionError("the engine wrote no line")
            chunk = os.read(self.stdin_read, 65536)
            if not chunk:
                return None
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line

    async def read_line(self) -> bytes | None:
        """The next line the engine wrote (without line feed), None at end of input."""
        return await asyncio.to_thread(self._read_line)

    async def read_request(self) -> dict:
        line = await self.read_line()
        assert line is not None
        return json.loads(line)


def strict_loads(line: bytes):
    """json.loads as a strict agent reads: NaN and the infinities are no JSON."""
    def refuse(word: str):
        raise ValueError(f"{word} is not JSON")

    return json.loads(line, parse_constant=refuse)


def reply(request_id: str, data: str | None = '{"ok":1}') -> str:
    member = "" if data is None else f',"data":{data}'
    return f'{{"type":"control","request_id":"{request_id}","subtype":"r"{member}}}'


async def recv(proto: RustControlProtocol) -> str | None:
    return await asyncio.wait_for(proto.recv_message(), WAIT)


async def within(awaitable):
    return await asyncio.wait_for(awaitable, WAIT)


@pytest.fixture
def agent() -> AsyncIterator[Agent]:
    a = Agent()
    yield a
    a.close()


@pytest.fixture
async def proto(agent: Agent) -> AsyncIterator[RustControlProtocol]:
    p = RustControlProtocol()
    await within(p.start(agent.engine_stdin, agent.engine_stdout))
    yield p
    await within(p.stop())


# ---- records ----


@pytest.mark.parametrize(
    ("cls", "doc", "field_docs"),
    [
        (
            ControlMessage,
            "A control message sent between SDK and agent.",
            {
                "request_id": "Unique request identifier for correlating requests and responses.",
                "subtype": 'Message subtype (e.g. "can_use_tool", "hook_callback", "mcp_message").',
                "data": "JSON-serialized payload.",
            },
        ),
        (
            ControlResponse,
            "A control response sent from SDK back to the agent.",
            {
                "request_id": "Must match the ``request_id`` of the original request.",
                "subtype": "Response subtype (mirrors the request subtype).",
                "data": "JSON-serialized response payload.",
            },
        ),
    ],
)
def test_records(cls, doc: str, field_docs: dict[str, str]) -> None:
    assert cls.__doc__ == doc
    assert str(inspect.signature(cls)) == "(request_id, subtype, data)"
    for name, field_doc in field_docs.items():
        assert getattr(cls, name).__doc__ == field_doc

    a = cls("id\"1", "can_use_tool", "not json {")
    b = cls(data="not json {", subtype="can_use_tool", request_id='id"1')
    for r in (a, b):
        assert (r.request_id, r.subtype, r.data) == ('id"1', "can_use_tool", "not json {")
        assert repr(r) == f'{cls.__name__}(id="id\\"1", subtype="can_use_tool")'
    assert a != b and a == a  # identity, not value
    with pytest.raises(AttributeError):
        a.data = "{}"

    with pytest.raises(TypeError, match="subtype"):
        cls("id", 5, "{}")
    with pytest.raises(TypeError, match="data"):
        cls("id", "s", None)
    with pytest.raises(TypeError):
        cls("id", "s")
    with pytest.raises(TypeError):

        class Sub(cls):  # type: ignore[misc, valid-type]
            pass


# ---- engine surface ----


@pytest.mark.parametrize(
    ("name", "signature", "doc"),
    [
        ("start", "(stdin_fd, stdout_fd)", "Start the control protocol read/write loops.\n\n"
         "Takes ownership of the agent's stdin and stdout streams.\n\n"
         "Both descriptors belong to the protocol from the call on: it moves them\n"
         "to descriptors of its own and closes the numbers passed in, so the\n"
         "caller must not read, write or close those numbers afterwards (they may\n"
         "already name something else). ``stop()`` closes only the protocol's own\n"
         "descriptors. Calling ``start`` again stops the earlier loops first."),
        ("stop", "()", "Shut down the control protocol read/write loops."),
        ("is_running", "()", "Whether the protocol is currently running."),
        ("recv_message", "()", "Receive the next message from the conversation channel.\n\n"
         "Returns ``None`` if the channel is closed."),
        ("send_control_request", "(subtype, data)",
         "Send a control request from the SDK to the agent.\n\n"
         "Returns the JSON response data from the agent."),
        ("send_control_response", "(request_id, subtype, data)",
         "Send a control response from the SDK back to the agent."),
        ("set_permission_callback", "(callback)", "Register the permission check callback."),
        ("set_hook_callback", "(callback)", "Register the hook dispatch callback."),
        ("set_mcp_callback", "(callback)", "Register the MCP tool request callback."),
    ],
)
def test_method_docs(name: str, signature: str, doc: str) -> None:
    method = getattr(RustControlProtocol, name)
    assert method.__doc__ == doc
    assert str(inspect.signature(getattr(RustControlProtocol(), name))) == signature


def test_class_doc() -> None:
    assert RustControlProtocol.__doc__ == (
        "Bidirectional control protocol handler.\n\n"
        "Reads JSON messages from agent stdout in a background task, classifies\n"
        "them as control requests or conversation messages, and routes accordingly.\n"
        "Control requests are dispatched to registered Python callbacks."
    )
    assert str(inspect.signature(RustControlProtocol)) == "()"


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda p: p.start("3", 4), TypeError, "stdin_fd"),
        (lambda p: p.start(3, 4.0), TypeError, "stdout_fd"),
        (lambda p: p.start(2**63, 4), OverflowError, "stdin_fd"),
        (lambda p: p.start(3), TypeError, None),
        (lambda p: p.send_control_request(1, "{}"), TypeError, "subtype"),
        (lambda p: p.send_control_request("s", None), TypeError, "data"),
        (lambda p: p.send_control_response("r", "s", b"{}"), TypeError, "data"),
        (lambda p: p.send_control_response(None, "s", "{}"), TypeError, "request_id"),
        (lambda p: p.set_hook_callback(), TypeError, None),
    ],
)
async def test_argument_errors_raise_at_the_call(call, error, match) -> None:
    with pytest.raises(error, match=match):
        call(RustControlProtocol())


def test_awaitable_methods_need_a_running_loop() -> None:
    with pytest.raises(RuntimeError):
        RustControlProtocol().is_running()


def test_callback_setters_store_any_object_without_a_loop() -> None:
    class Token:
        pass

    p = RustControlProtocol()
    tokens = [Token() for _ in range(3)]
    refs = [weakref.ref(t) for t in tokens]
    setters = [p.set_permission_callback, p.set_hook_callback, p.set_mcp_callback]
    for setter, token in zip(setters, tokens):
        assert setter(token) is None  # not callable: stored all the same
    del tokens, token, setters, setter  # bound methods keep the engine alive
    gc.collect()
    assert all(r() is not None for r in refs)  # held strongly
    assert p.set_hook_callback(callback=42) is None
    gc.collect()
    assert [r() is None for r in refs] == [False, True, False]  # the replaced one is released
    del p
    gc.collect()
    assert all(r() is None for r in refs)


async def test_before_start() -> None:
    p = RustControlProtocol()
    for call in (lambda: p.send_control_request("s", "{}"),
                 lambda: p.send_control_response("r", "s", "{}")):
        with pytest.raises(exceptions.ProtocolError) as info:
            await within(call())
        assert info.value.args == ("protocol error: control protocol not started",)
    assert await within(p.recv_message()) is None
    assert await within(p.is_running()) is False
    assert await within(p.stop()) is None


# ---- requests, replies and lines ----


async def test_round_trip_and_numbering(agent: Agent) -> None:
    p = RustControlProtocol()
    with pytest.raises(exceptions.ProtocolError):
        await within(p.send_control_request("s", "{}"))  # uses up sdk_1
    assert await within(p.start(agent.engine_stdin, agent.engine_stdout)) is None
    assert await within(p.is_running()) is True
    calls: list[object] = []
    for setter in (p.set_permission_callback, p.set_hook_callback, p.set_mcp_callback):
        setter(lambda *a: calls.append(a))

    pending = p.send_control_request("initialize", '{"b": 2, "a": 1}')
    assert await agent.read_line() == (
        b'{"data":{"a":1,"b":2},"request_id":"sdk_2","subtype":"initialize","type":"control"}'
    )
    line = '{"type":"control","subtype":"other","request_id":"sdk_2","data":{"z":[],"y":1}}'
    agent.write(line + "\n")
    assert await within(pending) == '{"y":1,"z":[]}'
    assert await recv(p) == line  # the reply reaches the conversation too

    pending = p.send_control_request("s", "x")
    assert (await agent.read_request())["request_id"] == "sdk_3"
    agent.write(reply("sdk_3") + "\n")
    assert await within(pending) == '{"ok":1}'
    assert calls == []  # the engine never calls the stored callbacks
    await within(p.stop())


@pytest.mark.parametrize(
    ("data", "wire"),
    [
        ("{}", {}),
        ("null", None),
        ('"s"', "s"),
        ('{"b": 1, "a": {"y": [1e2], "x": true}}', {"a": {"x": True, "y": [100.0]}, "b": 1}),
        ("not json", "not json"),
        ("", ""),
        ('{"a":1} trailing', '{"a":1} trailing'),
        ("é\u2028\x01", "é\u2028\x01"),
        # Not JSON either: sent as the text it is, never as a bare word.
        ("NaN", "NaN"),
        ("-Infinity", "-Infinity"),
        ("1e400", "1e400"),
        ('{"a": [1, Infinity]}', '{"a": [1, Infinity]}'),
    ],
)
async def test_request_data(proto: RustControlProtocol, agent: Agent, data: str, wire) -> None:
    pending = proto.send_control_request("s", data)
    line = await agent.read_line()
    assert line is not None
    request = strict_loads(line)
    assert list(request) == ["data", "request_id", "subtype", "type"]
    assert request["data"] == wire
    assert line == json.dumps(request, separators=(",", ":"), ensure_ascii=False).encode()
    pending.cancel()


@pytest.mark.parametrize(
    ("data", "payload"),
    [
        (None, "{}"),
        ("null", "null"),
        ('"x"', '"x"'),
        ('{"b": 1, "a": {"d": [], "c": 1.5}}', '{"a":{"c":1.5,"d":[]},"b":1}'),
        ("1e2", "100.0"),
        ("18446744073709551615", "18446744073709551615"),
        ('"\\u001f\\u00e9"', '"\\u001fé"'),
    ],
)
async def test_reply_payloads(
    proto: RustControlProtocol, agent: Agent, data: str | None, payload: str
) -> None:
    pending = proto.send_control_request("s", "{}")
    agent.write(reply((await agent.read_request())["request_id"], data) + "\n")
    assert await within(pending) == payload


@pytest.mark.parametrize("data", ["NaN", "[1, Infinity]", '{"x": -Infinity}', "1e400"])
async def test_a_reply_that_is_not_json_is_a_conversation_line(
    proto: RustControlProtocol, agent: Agent, data: str
) -> None:
    pending = proto.send_control_request("s", "{}")
    request_id = (await agent.read_request())["request_id"]
    odd = reply(request_id, data)
    agent.write(odd + "\n")
    assert await recv(proto) == odd  # passed through, the request still waiting
    assert not pending.done()
    agent.write(reply(request_id, '{"n":2}') + "\n")
    assert await within(pending) == '{"n":2}'


async def test_replies_in_reverse_order(proto: RustControlProtocol, agent: Agent) -> None:
    pending, ids = [], []
    for i in range(3):
        pending.append(proto.send_control_request("s", str(i)))
        ids.append((await agent.read_request())["request_id"])
    assert ids == ["sdk_1", "sdk_2", "sdk_3"]
    for i in reversed(range(3)):
        agent.write(reply(ids[i], str(i * 10)) + "\n")
    assert await within(asyncio.gather(*pending)) == ["0", "10", "20"]


async def test_reply_before_the_caller_awaits(proto: RustControlProtocol, agent: Agent) -> None:
    pending = proto.send_control_request("s", "{}")
    agent.write(reply((await agent.read_request())["request_id"], "7") + "\n")
    assert await recv(proto) == reply("sdk_1", "7")  # the reply has been handled
    assert await within(pending) == "7"


async def test_cancelled_request_then_late_reply(proto: RustControlProtocol, agent: Agent) -> None:
    task = asyncio.ensure_future(proto.send_control_request("s", "{}"))
    assert (await agent.read_request())["request_id"] == "sdk_1"
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    agent.write(reply("sdk_1") + "\n")
    assert await recv(proto) == reply("sdk_1")

    pending = proto.send_control_request("s", "{}")
    assert (await agent.read_request())["request_id"] == "sdk_2"
    agent.write(reply("sdk_2", "2") + "\n")
    assert await within(pending) == "2"


async def test_agent_requests_reach_python_and_responses_go_out(
    proto: RustControlProtocol, agent: Agent
) -> None:
    incoming = '{"type":"control","request_id":"agent_7","subtype":"can_use_tool","data":{}}'
    agent.write(incoming + "\n")
    assert await recv(proto) == incoming
    answer = proto.send_control_response("agent_7", "can_use_tool", '{"allow": true}')
    assert await within(answer) is None
    assert await within(proto.send_control_response("nobody_asked", "x", "plain")) is None
    assert await agent.read_line() == (
        b'{"data":{"allow":true},"request_id":"agent_7","subtype":"can_use_tool",'
        b'"type":"control_response"}'
    )
    assert await agent.read_line() == (
        b'{"data":"plain","request_id":"nobody_asked","subtype":"x","type":"control_response"}'
    )


async def test_trimming_blank_lines_and_end_of_input(
    proto: RustControlProtocol, agent: Agent
) -> None:
    agent.write(b'  hello  \r\n\n \t \r\n\xc2\xa0{"a": 1}\xe3\x80\x80\n[1, 2]\nlast line ')
    agent.close_output()
    assert [await recv(proto) for _ in range(4)] == ["hello", '{"a": 1}', "[1, 2]", "last line"]
    assert await recv(proto) is None
    assert await recv(proto) is None
    assert await within(proto.is_running()) is True  # the flag does not follow the loops


async def test_backpressure_keeps_every_line(proto: RustControlProtocol, agent: Agent) -> None:
    lines = [f"line {i}" for i in range(700)]  # well past the queue's capacity
    agent.write("".join(f"{line}\n" for line in lines))
    assert [await recv(proto) for _ in lines] == lines


async def test_invalid_utf8_line_is_skipped(
    proto: RustControlProtocol, agent: Agent, caplog: pytest.LogCaptureFixture
) -> None:
    _set_log_level(logging.WARNING)
    try:
        with caplog.at_level(logging.WARNING, logger="velnor_sdk.control"):
            agent.write(b"one\ntw\xff\xfeo\nthree\n")
            assert await recv(proto) == "one"
            assert await recv(proto) == "three"  # the garbled line is dropped, reading goes on
    finally:
        _set_log_level(0)  # native logging off again
    assert [(r.name, r.levelno) for r in caplog.records] == [
        ("velnor_sdk.control", logging.WARNING)
    ]
    assert "not valid UTF-8" in caplog.records[0].getMessage()
    pending = proto.send_control_request("s", "{}")
    agent.write(reply((await agent.read_request())["request_id"]) + "\n")
    assert await within(pending) == '{"ok":1}'


async def test_reply_behind_unread_lines_is_found(
    proto: RustControlProtocol, agent: Agent
) -> None:
    # Several reads' worth of lines, more than the queue holds, none read yet
    # (and under the pipe's capacity, so the writes do not block).
    lines = [f"line {i:04} " + "." * 30 for i in range(1200)]
    agent.write("".join(f"{line}\n" for line in lines))
    pending = proto.send_control_request("s", "{}")
    agent.write(reply((await agent.read_request())["request_id"], "5") + "\n")
    assert await within(pending) == "5"
    assert [await recv(proto) for _ in lines] == lines
    assert await recv(proto) == reply("sdk_1", "5")


@pytest.mark.parametrize("ending", ["stop", "start again"])
async def test_waiting_requests_fail_at_once_when_the_loops_end(
    proto: RustControlProtocol, agent: Agent, ending: str
) -> None:
    pending = asyncio.ensure_future(proto.send_control_request("s", "{}"))
    assert (await agent.read_request())["request_id"] == "sdk_1"
    second = Agent()
    try:
        if ending == "stop":
            await within(proto.stop())
        else:
            await within(proto.start(second.engine_stdin, second.engine_stdout))
        # Bounded far below the 30 s request timeout.
        with pytest.raises(exceptions.ProtocolError) as info:
            await within(pending)
        assert info.value.args == (
            'protocol error: control request "sdk_1" abandoned: the protocol stopped',
        )
    finally:
        await within(proto.stop())
        second.close()


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


async def test_restarts_hold_one_set_of_descriptors() -> None:
    p = RustControlProtocol()
    # One start first: the runtime's own descriptors (its poller, the event
    # loop's wake-up) are made on first use and stay.
    warm_up = Agent()
    await within(p.start(warm_up.engine_stdin, warm_up.engine_stdout))
    await within(p.stop())
    warm_up.close()
    before = open_descriptors()
    agents = []
    try:
        for _ in range(200):
            agents.append(Agent())  # four descriptors; two go to the engine
            await within(p.start(agents[-1].engine_stdin, agents[-1].engine_stdout))
            # The agents' own ends, plus the engine's current two.
            assert open_descriptors() == before + 2 * len(agents) + 2
        # The earlier loops are gone: their agents' input is closed...
        assert [await a.read_line() for a in agents[-3:-1]] == [None, None]
        # ...and the latest one serves.
        pending = p.send_control_request("s", "{}")
        agent = agents[-1]
        agent.write(reply((await agent.read_request())["request_id"], "1") + "\n")
        assert await within(pending) == "1"
        await within(p.stop())
        assert open_descriptors() == before + 2 * len(agents)
    finally:
        for a in agents:
            a.close()
    assert open_descriptors() == before


async def test_stop_leaves_a_number_the_caller_reused_alone(agent: Agent) -> None:
    p = RustControlProtocol()
    await within(p.start(agent.engine_stdin, agent.engine_stdout))
    # The caller's mistake: it closes a number it handed over (the engine has
    # already given it up) and the number is reused at once.
    for fd in (agent.engine_stdin, agent.engine_stdout):
        try:
            os.close(fd)
        except OSError:
            pass
    r, w = os.pipe()
    try:
        pending = p.send_control_request("s", "{}")  # the engine still serves the agent
        agent.write(reply((await agent.read_request())["request_id"], "2") + "\n")
        assert await within(pending) == "2"
        await within(p.stop())
        assert await agent.read_line() is None
        os.write(w, b"x")  # the reused numbers are still open
        assert os.read(r, 1) == b"x"
    finally:
        os.close(r)
        os.close(w)


@pytest.mark.parametrize("kind", ["request", "response"])
async def test_data_at_the_nesting_limit(
    proto: RustControlProtocol, agent: Agent, kind: str
) -> None:
    def send(data: str):
        if kind == "request":
            return proto.send_control_request("s", data)
        return proto.send_control_response("agent_1", "s", data)

    # A line one level deeper than its data would be unreadable: refused.
    with pytest.raises(exceptions.ProtocolError) as info:
        await within(send("[" * 128 + "]" * 128))
    assert info.value.args == ("protocol error: control data nests deeper than 127 levels",)
    deepest = "[" * 127 + "]" * 127
    pending = asyncio.ensure_future(send(deepest))
    line = await agent.read_line()
    wire_type = {"request": "control", "response": "control_response"}[kind]
    assert line is not None and json.loads(line)["type"] == wire_type
    if kind == "request":
        # The engine reads its own request line back as the reply to it.
        agent.write(line + b"\n")
        assert await within(pending) == deepest
    else:
        assert await within(pending) is None


async def test_recv_waits_without_blocking_requests(
    proto: RustControlProtocol, agent: Agent
) -> None:
    waiting = asyncio.ensure_future(proto.recv_message())
    await asyncio.sleep(0)
    pending = proto.send_control_request("s", "{}")
    agent.write(reply((await agent.read_request())["request_id"]) + "\n")
    assert await within(pending) == '{"ok":1}'
    assert await within(waiting) == reply("sdk_1")


async def test_stop(proto: RustControlProtocol, agent: Agent) -> None:
    pending = proto.send_control_request("s", "{}")
    # Lines before the reply are queued once the reply has resolved the request.
    agent.write("a\nb\n" + reply((await agent.read_request())["request_id"]) + "\n")
    await within(pending)
    assert await within(proto.stop()) is None
    assert await within(proto.is_running()) is False
    assert await agent.read_line() is None  # the engine closed the agent's input
    with pytest.raises(exceptions.ProtocolError, match=f"^{NOT_STARTED}$"):
        await within(proto.send_control_request("s", "{}"))
    with pytest.raises(exceptions.ProtocolError, match=f"^{NOT_STARTED}$"):
        await within(proto.send_control_response("r", "s", "{}"))
    assert [await recv(proto), await recv(proto)] == ["a", "b"]
    rest = await recv(proto)  # the reply line, unless the stop overtook it
    assert rest in (None, reply("sdk_1"))
    if rest is not None:
        assert await recv(proto) is None
    assert await within(proto.stop()) is None


async def test_sends_fail_once_the_write_loop_has_ended(agent: Agent) -> None:
    p = RustControlProtocol()
    await within(p.start(-1, agent.engine_stdout))  # the write loop ends at once
    os.close(agent.engine_stdin)
    for _ in range(500):
        try:
            await within(p.send_control_response("r", "s", "{}"))
        except exceptions.ProtocolError as e:
            assert e.args == ("protocol error: failed to send control response",)
            break
        await asyncio.sleep(0.01)
    else:
        pytest.fail("sends were still accepted")
    with pytest.raises(exceptions.ProtocolError) as info:
        await within(p.send_control_request("s", "{}"))
    assert info.value.args == ("protocol error: failed to send control request",)
    await within(p.stop())


async def test_descriptors_use_their_low_32_bits(agent: Agent) -> None:
    p = RustControlProtocol()
    await within(p.start(agent.engine_stdin + 2**32, agent.engine_stdout - 2**32))
    pending = p.send_control_request("s", "{}")
    agent.write(reply((await agent.read_request())["request_id"], "1") + "\n")
    assert await within(pending) == "1"
    await within(p.stop())


async def test_second_start_keeps_numbering(proto: RustControlProtocol, agent: Agent) -> None:
    pending = proto.send_control_request("s", "{}")
    agent.write(reply((await agent.read_request())["request_id"]) + "\n")
    await within(pending)
    await within(proto.stop())

    second = Agent()
    try:
        await within(proto.start(second.engine_stdin, second.engine_stdout))
        assert await within(proto.is_running()) is True
        pending = proto.send_control_request("s", "{}")
        assert (await second.read_request())["request_id"] == "sdk_2"
        second.write(reply("sdk_2") + "\n")
        assert await within(pending) == '{"ok":1}'
        assert await recv(proto) == reply("sdk_2")
    finally:
        await within(proto.stop())
        second.close()


async def test_loops_outlive_the_object_until_input_ends(agent: Agent) -> None:
    p = RustControlProtocol()
    await within(p.start(agent.engine_stdin, agent.engine_stdout))
    del p
    gc.collect()
    assert not select.select([agent.stdin_read], [], [], 0.05)[0]  # input still open
    agent.close_output()
    assert await agent.read_line() is None


@pytest.mark.slow
async def test_control_response_does_not_resolve_and_the_request_times_out(
    proto: RustControlProtocol, agent: Agent
) -> None:
    pending = proto.send_control_request("s", "{}")
    assert (await agent.read_request())["request_id"] == "sdk_1"
    line = '{"type":"control_response","request_id":"sdk_1","subtype":"s","data":{}}'
    agent.write(line + "\n")
    assert await recv(proto) == line
    with pytest.raises(exceptions.TimeoutError) as info:
        await asyncio.wait_for(pending, 60)
    assert info.value.args == ('timeout: control request "sdk_1" timed out',)
