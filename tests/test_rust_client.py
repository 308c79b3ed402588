"""RustClient: surface, connect and the initialize handshake, session commands.

Every test drives the client against the scriptable fake agent and checks what
actually went over the wire through the agent's record file."""

from __future__ import annotations

import asyncio
import inspect
import json
import os
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
from velnor_sdk import exceptions  # noqa: E402
from velnor_sdk._velnor_sdk import ClientConfig, RustClient, UpdateKind  # noqa: E402

pytestmark = pytest.mark.timeout(60)

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def client_for(script: dict | None = None, record: Path | None = None) -> RustClient:
    return RustClient(ClientConfig(s.agent_command(script, record), None, {}, 30))


async def connected(script: dict | None = None, record: Path | None = None) -> RustClient:
    client = client_for(script, record)
    await client.connect()
    return client


def sent(record: Path, method: str) -> list[dict]:
    return s.requests_of(s.read_messages(record), method)


# ---- surface -------------------------------------------------------------------------

METHODS = [
    ("set_permission_callback", "($self, callback, *, with_request=False)",
     "Store a Python permission callback to be invoked for tool use requests."),
    ("connect", "($self)", "Spawn the agent subprocess and perform the ACP initialize handshake."),
    ("new_session", "($self, cwd=None, meta_json=None, mcp_servers_json=None)",
     "Create a new ACP session and return its ID."),
    ("load_session", "($self, session_id, cwd)", "Resume an existing session by ID."),
    ("set_session_mode", "($self, session_id, mode_id)",
     'Set the agent mode for a session (e.g. "ask", "code", "architect").'),
    ("set_config_option", "($self, session_id, config_id, value)",
     "Set a config option on a session (replaces set_mode/set_model)."),
    ("cancel_session", "($self, session_id)", "Cancel (interrupt) a running prompt in a session."),
    ("fork_session", "($self, session_id, cwd)",
     "Fork a session, creating a new session with shared history."),
    ("list_sessions", "($self, cwd)", "List available sessions. Returns JSON array."),
    ("resume_session", "($self, session_id, cwd)", "Resume an existing agent-side session."),
    ("prompt", "($self, text, session_id=None, content_json=None)",
     "Send a prompt to the agent within the given (or default) session."),
    ("send_prompt", "($self, text, session_id=None, content_json=None)",
     "Send a prompt without waiting for completion."),
    ("recv_update", "($self)", "Receive the next streaming update from the agent."),
    ("capabilities", "($self)",
     "Return the capabilities received during the initialize handshake."),
    ("agent_info", "($self)", "Return agent info as a JSON string (name, version, title)."),
    ("authenticate", "($self, method_id)",
     "Authenticate with the agent using one of its advertised methods."),
    ("auth_methods", "($self)",
     "Return the agent's advertised authentication methods as a JSON string."),
    ("disconnect", "($self)", "Disconnect from the agent and terminate the subprocess."),
    ("abandon_turn", "($self)",
     "Give up the turn started by the last `send_prompt()` if it has not ended."),
    ("load_session_history", "($self, session_id, cwd=None)",
     "Load an existing session and return the updates the agent replayed while loading it."),
    ("set_full_updates", "($self, enabled)",
     "Keep everything the agent streams, from the next `connect()` on."),
    ("set_client_info", "($self, name, version, title=None)",
     "How the client introduces itself in `initialize`, from the next `connect()` on."),
    ("set_client_capabilities", "($self, capabilities_json)",
     "What the client offers the agent in `initialize` (a `clientCapabilities` object as"),
    ("set_request_handler", "($self, handler)",
     "Answer the agent's requests other than permission requests."),
    ("request", "($self, method, params_json)",
     "Send any request to the agent and return its result as JSON text."),
    ("notify", "($self, method, params_json)", "Send any notification to the agent, without waiting."),
    ("initialize_result", "($self)", "Return the agent's whole `initialize` result as JSON text."),
    ("spawn_process", "($self, command, cwd=None, env=None)",
     "Start a command for the agent (a client terminal) and return its handle."),
    ("read_process", "($self, handle, max=65536)",
     "Return the next piece of a command's output as bytes, or `None` at its end."),
    ("wait_process", "($self, handle)",
     "Return a command's wait status (as `os.waitstatus_to_exitcode` reads it) once it exits."),
    ("kill_process", "($self, handle)", "Kill a command (SIGKILL); its output and status stay available."),
    ("release_process", "($self, handle)",
     "Forget a command, killing it first if it still runs; it is reaped."),
    ("process_count", "($self)", "The number of commands started and not yet released."),
    ("set_capture_stderr", "($self, enabled)",
     "Read the agent's stderr with `read_stderr()` instead of passing it to the host's,"),
    ("set_max_line_length", "($self, bytes)",
     "The longest line the agent may send (64 MiB unless set), from the next `connect()` on."),
    ("set_error_line", "($self, enabled)",
     "Whether a connection that ends with an error writes the line"),
    ("read_stderr", "($self, max=65536)",
     "Return the next piece of the agent's captured stderr as bytes, or `None` at its end."),
    ("failed_agent_status", "($self)",
     "The wait status of the agent of the last failed `connect()`, when it had exited."),
    ("connection_error", "($self)",
     "Why the last connection to the agent ended, when it ended with an error (for example"),
    ("recv_events", "($self, max=256, *, typed_session=None)",
     "Receive what the agent has streamed so far, at least one item and at most `max`."),
    ("set_chunk_types", "($self, message_chunk, thought_chunk, text_content)",
     "Name the classes `recv_events(typed_session=...)` builds text and thought chunks of."),
    ("recv_routed", "($self, max=256)",
     "Receive everything the agent has streamed so far, in arrival order, for a reader that"),
    ("start_in_order", "($self, method, params_json)",
     "Send a request whose answer `recv_routed()` hands out in order with the updates;"),
    ("agent_exit_status", "($self)",
     "The wait status of the agent of the last connection once it has exited, else `None`."),
    ("disconnect_gracefully", "($self, grace_secs)",
     "Disconnect after closing the agent's input: wait up to `grace_secs` for it to exit by"),
    ("record_to", "($self, fd)",
     "Record every line sent to and read from the agent, as a JSON Lines transcript written"),
    ("recorded", "($self)",
     "The number of transcript records written out so far (0 when not recording)."),
    ("set_loop_reading", "($self, enabled)",
     "Let the caller read the agent's output on its own thread, from the next `connect()` on."),
    ("take_over_reading", "($self)",
     "Move the reading of the agent's output to the caller; returns the descriptor to watch"),
    ("read_available", "($self)",
     "Read what the agent's output holds now (once, without waiting) and return what"),
    ("read_awake", "($self)",
     "As `read_available()`, but on the reading loop's thread, while waiting awake is allowed,"),
    ("wait_routed", "($self)",
     "Wait until the connection has queued something for `read_available()` (True), or will"),
    ("end_loop_reading", "($self)",
     "The caller no longer watches the descriptor of `take_over_reading()`: it is closed once"),
    ("runtime_line_count", "($self)",
     "How many of the agent's lines, and of items handed to the connection, woke a runtime"),
]


def test_surface_signatures_docs_and_method_order():
    declared = [name for name, value in vars(RustClient).items()
                if not name.startswith("_") and callable(value)]
    assert declared == [name for name, _, _ in METHODS]
    for name, signature, first_line in METHODS:
        method = getattr(RustClient, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.splitlines()[0] == first_line, name
    assert RustClient.__text_signature__ == "(config)"
    assert str(inspect.signature(RustClient)) == "(config)"
    assert RustClient.__module__ == "velnor_sdk._velnor_sdk"
    assert "Returns the agent's advertised [`Capabilities`]." in RustClient.connect.__doc__
    with pytest.raises(TypeError):
        type("Sub", (RustClient,), {})
    client = client_for()
    with pytest.raises(AttributeError):
        client.extra = 1


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda c: RustClient(["agent"]), "config"),
        (lambda c: RustClient(), "config"),
        (lambda c: c.list_sessions(), "cwd"),
        (lambda c: c.load_session("s"), "cwd"),
        (lambda c: c.fork_session("s"), "cwd"),
        (lambda c: c.new_session(cwd=5), "cwd"),
        (lambda c: c.new_session(None, b"x"), "meta_json"),
        (lambda c: c.prompt(None), "text"),
        (lambda c: c.send_prompt("t", 5), "session_id"),
        (lambda c: c.set_config_option("s", "c"), "value"),
        (lambda c: c.authenticate(1), "method_id"),
        (lambda c: c.recv_update(1), None),
    ],
)
async def test_argument_errors_are_raised_at_the_call(call, param):
    client = client_for()
    with pytest.raises(TypeError) as info:
        call(client)
    if param is not None:
        assert param in str(info.value)


@pytest.mark.parametrize(
    "call, error, text",
    [
        # Checks on a converted value come before later parameters are looked at.
        (lambda c: c.spawn_process([], cwd=5), ValueError, "the command must not be empty"),
        (lambda c: c.spawn_process(["x"], env={"a": 1}), TypeError,
         "argument 'env': expected dict[str, str], got dict"),
        (lambda c: c.set_max_line_length(0), ValueError, "bytes must be positive"),
        (lambda c: c.set_max_line_length(-1), OverflowError,
         "argument 'bytes': int out of range (a non-negative machine-sized int)"),
        (lambda c: c.read_process(2**64), OverflowError,
         "argument 'handle': int out of range (0 to 2**64-1)"),
        (lambda c: c.set_client_capabilities("[1]"), ValueError,
         "capabilities_json must be a JSON object"),
        (lambda c: c.set_request_handler(1), TypeError,
         "argument 'handler': expected a callable or None, got int"),
        (lambda c: c.set_permission_callback(None, False), TypeError,
         "set_permission_callback() takes 1 positional arguments but 2 were given"),
        (lambda c: c.recv_events(max=1, bogus=1), TypeError,
         "recv_events() got an unexpected keyword argument 'bogus'"),
        (lambda c: c.set_client_info(title="t"), TypeError,
         "set_client_info() missing required argument 'name'"),
        (lambda c: c.recv_events(typed_session=1), TypeError,
         "typed_session must be str or None, not int"),
        (lambda c: c.set_chunk_types(1, 2, 3), TypeError, "expected a class, got int"),
        (lambda c: c.set_chunk_types(RustClient, RustClient, RustClient), TypeError,
         "RustClient has no slot named 'content'"),
    ],
)
def test_argument_errors_exact_type_and_text(call, error, text):
    with pytest.raises(error) as info:
        call(client_for())
    assert type(info.value) is error and str(info.value) == text


def test_none_and_omitted_optional_arguments_are_accepted():
    client = client_for()
    assert client.set_request_handler(None) is None
    assert client.set_request_handler(print) is None
    assert client.set_client_capabilities(None) is None
    assert client.set_client_capabilities('{"fs": {}}') is None
    assert client.set_permission_callback(None, with_request=True) is None
    handle = client.spawn_process([sys.executable, "-c", ""], env=None)
    try:
        assert client.process_count() == 1
    finally:
        client.release_process(handle)
    assert client.process_count() == 0


async def test_unconnected_client_errors():
    client = client_for()
    not_connected = "connection error: client not connected"
    calls = [
        client.new_session(), client.load_session("s", None), client.resume_session("s", "/"),
        client.fork_session("s", None), client.list_sessions(None),
        client.set_session_mode("s", "m"), client.set_config_option("s", "c", "v"),
        client.cancel_session("s"), client.prompt("p"), client.send_prompt("p"),
        client.capabilities(), client.agent_info(), client.authenticate("a"),
        client.auth_methods(),
    ]
    for call in calls:
        with pytest.raises(exceptions.ConnectionError) as info:
            await call
        assert str(info.value) == not_connected
    with pytest.raises(exceptions.ConnectionError) as info:
        await client.recv_update()
    assert str(info.value) == "connection error: update channel not initialized"
    assert await client.disconnect() is None
    assert client.set_permission_callback(None) is None


# ---- connect and handshake -------------------------------------------------------------

async def test_handshake_wire_line_and_defaults(tmp_path):
    record = tmp_path / "rec"
    client = await connected(None, record)
    try:
        caps = await client.capabilities()
        assert (caps.sessions, caps.tools, caps.proxy, caps.modes, caps.models) == (
            True, True, False, [], [])
        assert await client.agent_info() == '{"name":"fake-agent","title":null,"version":"0.1.0"}'
        assert await client.auth_methods() is None
    finally:
        await client.disconnect()
    line = s.read_record(record)[0]
    message = json.loads(line)
    assert UUID.match(message["id"])
    expected = (
        '{"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":'
        '{"auth":{"terminal":false},"fs":{"readTextFile":false,"writeTextFile":false},'
        '"terminal":false},"clientInfo":{"name":"velnor-agent-sdk","version":"0.1.0"},'
        '"protocolVersion":1},"id":"' + message["id"] + '"}\n'
    )
    assert line.decode() == expected


@pytest.mark.parametrize(
    "script, sessions, info, auth",
    [
        ({"agent_capabilities": {"loadSession": False}}, False,
         '{"name":"fake-agent","title":null,"version":"0.1.0"}', None),
        ({"agent_capabilities": {}, "agent_info": None}, False, None, None),
        ({"agent_info": {"name": "a", "title": "T \u00e9", "version": "1"}}, True,
         '{"name":"a","title":"T \u00e9","version":"1"}', None),
        ({"auth_methods": [{"name": "Key", "id": "key", "description": None}]}, True,
         '{"name":"fake-agent","title":null,"version":"0.1.0"}',
         '[{"description":null,"id":"key","name":"Key"}]'),
        ({"auth_methods": []}, True, '{"name":"fake-agent","title":null,"version":"0.1.0"}',
         None),
    ],
    ids=["no-load-session", "bare", "titled", "auth-methods", "empty-auth-left-out"],
)
async def test_handshake_results(script, sessions, info, auth):
    client = client_for(script)
    caps = await client.connect()
    try:
        assert caps.sessions is sessions and caps.tools is True and caps.proxy is False
        assert await client.agent_info() == info
        assert await client.auth_methods() == auth
    finally:
        await client.disconnect()


async def test_initialize_error_is_protocol_error_and_reported_on_stderr(capfd):
    client = client_for({"initialize": s.error(-32603, "boom")})
    with pytest.raises(exceptions.ProtocolError) as info:
        await client.connect()
    assert str(info.value) == "protocol error: boom"
    # The connection ends with the same error and says so once.
    for _ in range(200):
        err = capfd.readouterr().err
        if "ACP background task error" in err:
            break
        await asyncio.sleep(0.02)
    assert "velnor-sdk: ACP background task error: boom\n" in err
    with pytest.raises(exceptions.ConnectionError, match="client not connected"):
        await client.capabilities()


@pytest.mark.parametrize(
    "command, kind, text, reason",
    [
        (s.agent_command({"initialize": s.exit_reply(3)}), exceptions.ConnectionError,
         "connection error: ACP background task dropped before sending capabilities", None),
        (["true"], exceptions.ConnectionError,
         "connection error: ACP background task dropped before sending capabilities", None),
        (["/nonexistent/agent-binary"], exceptions.ConnectionError,
         "connection error: failed to spawn agent: No such file or directory", "spawn_failed"),
        ([], exceptions.ConnectionError, "connection error: agent command must not be empty", None),
    ],
    ids=["exits-before-answer", "exits-at-once", "missing-program", "empty-command"],
)
async def test_connect_failures(command, kind, text, reason):
    # An agent that exits at once may end the connection before `initialize`
    # is even sent, or after: either way it reads as the connection ending.
    for _ in range(20 if command == ["true"] else 1):
        client = RustClient(ClientConfig(command, None, {}, 30))
        with pytest.raises(kind) as info:
            await client.connect()
        assert type(info.value) is kind and str(info.value) == text
        assert info.value.reason == reason
    with pytest.raises(exceptions.ConnectionError, match="client not connected"):
        await client.new_session()


def pid_gone(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return True
    return state in ("Z", "X")


async def wait_until(predicate, timeout: float = 10.0) -> None:
    for _ in range(int(timeout / 0.02)):
        if predicate():
            return
        await asyncio.sleep(0.02)
    raise AssertionError("condition never held")


async def test_connect_to_silent_agent_waits_until_cancelled_and_kills_it(tmp_path):
    pid_file = tmp_path / "pid"
    command = ["sh", "-c", f'echo $$ > "{pid_file}"; exec sleep 100']
    client = RustClient(ClientConfig(command, None, {}, 30))
    task = asyncio.ensure_future(client.connect())
    await wait_until(lambda: pid_file.exists() and pid_file.read_text().strip())
    pid = int(pid_file.read_text())
    await asyncio.sleep(0.2)
    assert not task.done() and not pid_gone(pid)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # An abandoned connect leaves no agent behind.
    await wait_until(lambda: pid_gone(pid))
    with pytest.raises(exceptions.ConnectionError, match="client not connected"):
        await client.capabilities()


async def test_reconnect_replaces_state_and_disconnect_stops_the_agent(tmp_path):
    client = client_for({"agent_info": {"name": "one", "version": "1"}}, tmp_path / "a")
    await client.connect()
    assert await client.new_session() == "sess-1"
    await client.connect()  # a second agent; the state is replaced
    (reply,) = await client.prompt("x")
    assert reply.text() == "echo: x"
    # Both agents share the record: two handshakes, and a fresh default session
    # on the second agent.
    assert len(sent(tmp_path / "a", "initialize")) == 2
    assert len(sent(tmp_path / "a", "session/new")) == 2
    await client.disconnect()
    await client.disconnect()  # twice is fine
    with pytest.raises(exceptions.ConnectionError) as info:
        await client.new_session()
    assert str(info.value) == "connection error: background task closed"
    # The handshake's results survive the disconnect.
    assert await client.agent_info() == '{"name":"one","title":null,"version":"1"}'
    assert (await client.capabilities()).sessions is True
    for call in (client.prompt("p"), client.cancel_session("s"), client.list_sessions(None)):
        with pytest.raises(exceptions.ConnectionError, match="background task closed"):
            await call


# ---- session commands -------------------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, params",
    [
        ({"cwd": "/w"}, {"cwd": "/w", "mcpServers": []}),
        ({"cwd": "/w", "meta_json": '{"k":[1,{"z":null}]}'},
         {"cwd": "/w", "mcpServers": [], "_meta": {"k": [1, {"z": None}]}}),
        ({"cwd": "/w", "meta_json": "[1]"}, {"cwd": "/w", "mcpServers": []}),
        ({"cwd": "/w", "meta_json": "{bad"}, {"cwd": "/w", "mcpServers": []}),
        ({"cwd": "/w", "mcp_servers_json": '[{"name":"m","command":"c","args":[],"env":[]}]'},
         {"cwd": "/w", "mcpServers": [{"name": "m", "command": "c", "args": [], "env": []}]}),
        ({"cwd": "/w", "mcp_servers_json": '{"name":"m"}'}, {"cwd": "/w", "mcpServers": []}),
        ({}, {"cwd": os.getcwd(), "mcpServers": []}),
    ],
    ids=["plain", "meta", "meta-array", "meta-bad", "servers", "servers-object", "default-cwd"],
)
async def test_new_session_params(tmp_path, kwargs, params):
    record = tmp_path / "rec"
    client = await connected(None, record)
    try:
        assert await client.new_session(**kwargs) == "sess-1"
    finally:
        await client.disconnect()
    (request,) = sent(record, "session/new")
    assert request["params"] == params


async def test_session_commands_wire_and_current_session(tmp_path):
    record = tmp_path / "rec"
    client = await connected({"methods": {
        "session/set_config_option": s.result({"configOptions": [{"id": "m", "b": 2}]}),
    }}, record)
    try:
        assert await client.load_session("loaded", None) == "loaded"
        (reply,) = await client.prompt("after load")
        assert (reply.text(), reply.session_id, reply.stop_reason) == (
            "echo: after load", "loaded", "EndTurn")
        assert await client.resume_session("resumed", "/r") == "resumed"
        assert await client.fork_session("resumed", None) == "sess-1"
        assert await client.set_session_mode("s1", "code") is None
        assert await client.set_config_option("s1", "model", "fast") == \
            '{"configOptions":[{"b":2,"id":"m"}]}'
        assert await client.list_sessions(None) == \
            '{"sessions":[{"cwd":"' + os.getcwd() + '","sessionId":"sess-1"}]}'
        assert await client.list_sessions("/elsewhere") == '{"sessions":[]}'
        await client.prompt("after fork")
    finally:
        await client.disconnect()
    messages = s.read_messages(record)
    params = {m["method"]: [] for m in messages if "method" in m}
    for m in messages:
        if "method" in m:
            params[m["method"]].append(m["params"])
    cwd = os.getcwd()
    assert params["session/load"] == [{"sessionId": "loaded", "cwd": cwd, "mcpServers": []}]
    # Both spellings of every member, for agents reading either.
    assert params["session/resume"] == [
        {"cwd": "/r", "sessionId": "resumed", "session_id": "resumed"}]
    assert params["session/fork"] == [{"cwd": cwd, "sessionId": "resumed", "session_id": "resumed"}]
    assert params["session/set_mode"] == [{"sessionId": "s1", "modeId": "code"}]
    assert params["session/set_config_option"] == [{
        "configId": "model", "config_id": "model", "sessionId": "s1", "session_id": "s1",
        "value": "fast"}]
    assert params["session/list"] == [{}, {"cwd": "/elsewhere"}]
    # load_session set the default session; resume replaced it; fork did not.
    assert [p["sessionId"] for p in params["session/prompt"]] == ["loaded", "resumed"]
    # Untyped requests go out with their members in key order.
    raw = [line for line in s.read_record(record) if b'"session/set_config_option"' in line][0]
    assert b'"params":{"configId":"model","config_id":"model","sessionId":"s1",' \
           b'"session_id":"s1","value":"fast"}' in raw


@pytest.mark.parametrize(
    "reply, expected",
    [
        ({"sessionId": "camel"}, "camel"),
        ({"session_id": "snake"}, "snake"),
        ({"sessionId": 5, "session_id": "snake"}, "snake"),
        ({"sessionId": "camel", "session_id": "snake"}, "camel"),
        ({"session_id": 7}, ""),
        ({}, ""),
        (["sessionId"], ""),
        (None, ""),
    ],
)
async def test_fork_reply_id(reply, expected):
    client = await connected({"methods": {"session/fork": s.result(reply)}})
    try:
        assert await client.fork_session("s", "/") == expected
    finally:
        await client.disconnect()


@pytest.mark.parametrize(
    "call, method",
    [
        (lambda c: c.new_session("/"), "session/new"),
        (lambda c: c.load_session("s", "/"), "session/load"),
        (lambda c: c.resume_session("s", "/"), "session/resume"),
        (lambda c: c.fork_session("s", "/"), "session/fork"),
        (lambda c: c.list_sessions(None), "session/list"),
        (lambda c: c.set_session_mode("s", "m"), "session/set_mode"),
        (lambda c: c.set_config_option("s", "c", "v"), "session/set_config_option"),
        (lambda c: c.prompt("p", "s"), "session/prompt"),
        (lambda c: c.authenticate("x"), "authenticate"),
    ],
)
async def test_agent_errors_become_protocol_errors_and_the_client_goes_on(call, method):
    client = await connected({"methods": {method: s.error(-32602, "bad thing", data="why")}})
    try:
        with pytest.raises(exceptions.ProtocolError) as info:
            await call(client)
        assert str(info.value) == 'protocol error: bad thing: "why"'
        if method != "session/new":
            assert await client.new_session("/") == "sess-1"
    finally:
        await client.disconnect()


async def test_result_that_does_not_fit_is_a_protocol_error():
    client = await connected({"methods": {"session/new": s.result({"id": 1})}})
    try:
        with pytest.raises(exceptions.ProtocolError) as info:
            await client.new_session("/")
        assert str(info.value) == "protocol error: Parse error"
    finally:
        await client.disconnect()


async def test_authenticate(tmp_path):
    record = tmp_path / "rec"
    client = await connected({"require_auth": True,
                              "auth_methods": [{"id": "token", "name": "Token"}]}, record)
    try:
        assert await client.auth_methods() == '[{"id":"token","name":"Token"}]'
        with pytest.raises(exceptions.ProtocolError, match="Authentication required"):
            await client.new_session("/")
        with pytest.raises(exceptions.ProtocolError, match="unknown auth method: nope"):
            await client.authenticate("nope")
        assert await client.authenticate("token") is None
        assert await client.new_session("/") == "sess-1"
    finally:
        await client.disconnect()
    assert [m["params"] for m in sent(record, "authenticate")] == [
        {"methodId": "nope"}, {"methodId": "token"}]


async def test_requests_do_not_wait_behind_a_running_turn():
    # The turn holds until it is cancelled, and it is cancelled only once
    # every request below has been answered: they were answered while it ran.
    client = await connected({"prompt": s.turn(s.text("working"), s.wait_cancel(60),
                                               s.text("never"))})
    try:
        session = await client.new_session("/")
        await client.send_prompt("go", session)
        first = await asyncio.wait_for(client.recv_update(), 10)
        assert (first.kind, first.text) == (UpdateKind.TextDelta, "working")
        during = [client.set_session_mode(session, "code"), client.new_session("/"),
                  client.set_config_option(session, "model", "m"), client.list_sessions(None),
                  client.request("session/set_mode", json.dumps({"sessionId": session,
                                                                 "modeId": "ask"}))]
        mode, other, _, _, raw = await asyncio.wait_for(asyncio.gather(*during), 10)
        assert (mode, raw) == (None, "{}")
        assert other != session
        await client.cancel_session(session)
        done = await asyncio.wait_for(client.recv_update(), 20)
        assert (done.kind, done.stop_reason) == (UpdateKind.Done, "Cancelled")
    finally:
        await client.disconnect()


async def test_commands_wait_for_room_when_the_queue_is_full():
    # More commands than the queue holds, all queued behind one slow prompt.
    client = await connected({"prompt": s.turn(s.sleep(0.5), s.text("slow"))})
    try:
        await client.new_session("/")
        tasks = [asyncio.ensure_future(client.prompt("p"))]
        await asyncio.sleep(0.05)
        # Session loads keep their place among the turns, so they queue.
        tasks += [asyncio.ensure_future(client.load_session(f"s{i}", "/")) for i in range(40)]
        results = await asyncio.wait_for(asyncio.gather(*tasks), 30)
        assert results[0][0].text() == "slow"
        assert results[1:] == [f"s{i}" for i in range(40)]
    finally:
        await client.disconnect()
