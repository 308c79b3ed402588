"""RustToolRegistry."""

import asyncio
import gc
import inspect
import json
import os
import threading
import weakref

import pytest

from velnor_sdk import _velnor_sdk as native
from velnor_sdk import exceptions

pytestmark = pytest.mark.timeout(30)


def tool(name, description="", schema="{}"):
    return native.ToolDefinition(name, description, schema)


def bounded(aw, seconds=5):
    """Fails fast instead of hanging when something deadlocks."""
    return asyncio.wait_for(aw, seconds)


def test_signatures_and_docstrings():
    assert str(inspect.signature(native.RustToolRegistry)) == "()"
    r = native.RustToolRegistry()
    assert str(inspect.signature(r.register)) == "(definition, callback)"
    assert str(inspect.signature(r.unregister)) == "(name)"
    assert str(inspect.signature(r.list_tools)) == "()"
    assert str(inspect.signature(r.invoke)) == "(name, input_json)"
    assert inspect.getdoc(r.register) == "Register a tool with its definition and Python callback."
    assert inspect.getdoc(r.unregister) == "Remove a registered tool by name."
    assert inspect.getdoc(r.list_tools) == "List all registered tool names."
    assert inspect.getdoc(r.invoke) == (
        "Invoke a tool by name with the given JSON input string.\n\n"
        "Parses `input_json` as a dict and calls the registered async Python\n"
        "callback with keyword arguments. Returns the stringified result."
    )
    with pytest.raises(TypeError):

        class Sub(native.RustToolRegistry):  # noqa: F841
            pass


async def test_register_replace_unregister_and_list():
    r = native.RustToolRegistry()
    assert await r.list_tools() == []
    assert await r.unregister("never registered") is None

    async def first():
        return "first"

    async def second():
        return "second"

    definition = tool("echo")
    assert await r.register(definition, first) is None
    await r.register(tool("other"), first)
    await r.register(tool("echo", "replacement"), second)
    assert sorted(await r.list_tools()) == ["echo", "other"]
    assert await r.invoke("echo", "{}") == "second"
    await r.unregister("echo")
    assert await r.list_tools() == ["other"]
    with pytest.raises(exceptions.ToolError):
        await r.invoke("echo", "{}")


@pytest.mark.parametrize("name", ["missing", "", 'with "quotes" and ☃'])
async def test_unknown_tool_is_a_tool_error_naming_it(name):
    r = native.RustToolRegistry()
    await r.register(tool("known"), lambda: "x")
    with pytest.raises(exceptions.ToolError) as info:
        await r.invoke(name, "not even json")  # looked up before the input is read
    assert info.value.args == ("tool error: tool not found: " + name,)


async def test_input_object_becomes_keyword_arguments():
    r = native.RustToolRegistry()
    calls = []

    async def record(**kwargs):
        calls.append(kwargs)
        return "ok"

    await r.register(tool("record"), record)
    assert await r.invoke("record", "{}") == "ok"
    assert await r.invoke("record", '{"path": "/tmp/x", "n": 3, "deep": {"a": [1, null]}}') == "ok"
    assert calls == [{}, {"path": "/tmp/x", "n": 3, "deep": {"a": [1, None]}}]

    async def strict(path, limit=10):
        return {"path": path, "limit": limit}

    await r.register(tool("strict"), strict)
    assert await r.invoke("strict", '{"path": "a"}') == '{"path": "a", "limit": 10}'
    with pytest.raises(TypeError):  # the callback's own argument error, unchanged
        await r.invoke("strict", '{"unknown": 1}')


@pytest.mark.parametrize("input_json", ["[]", "[1, 2]", "3", '"text"', "null", "true"])
async def test_input_that_is_not_an_object_raises_type_error_without_calling(input_json):
    r = native.RustToolRegistry()
    calls = []
    await r.register(tool("t"), lambda **kw: calls.append(kw))
    with pytest.raises(TypeError):
        await r.invoke("t", input_json)
    assert calls == []


@pytest.mark.parametrize("input_json", ["", "{", "{'single': 1}", "{} trailing"])
async def test_input_that_is_not_json_raises_the_decoding_error(input_json):
    r = native.RustToolRegistry()
    calls = []
    await r.register(tool("t"), lambda **kw: calls.append(kw))
    with pytest.raises(json.JSONDecodeError):
        await r.invoke("t", input_json)
    assert calls == []


class Str(str):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        ("plain text, not JSON", "plain text, not JSON"),
        ("", ""),
        ('{"already": "json"}', '{"already": "json"}'),
        (Str("subclass"), "subclass"),
        ({"b": 1, "a": [True, None]}, '{"b": 1, "a": [true, null]}'),
        ({"é": "☃"}, '{"\\u00e9": "\\u2603"}'),
        (None, "null"),
        (42, "42"),
        ([1, "x"], '[1, "x"]'),
    ],
)
@pytest.mark.parametrize("kind", ["coroutine", "plain"])
async def test_results_as_text(kind, value, expected):
    r = native.RustToolRegistry()

    async def coroutine():
        return value

    def plain():
        return value

    await r.register(tool("t"), coroutine if kind == "coroutine" else plain)
    result = await r.invoke("t", "{}")
    assert type(result) in (str, Str) and result == expected


async def test_plain_callable_result_is_not_a_cancellation():
    # A tool that is a plain function returns its value; the caller's task
    # must not see a CancelledError it did not ask for.
    r = native.RustToolRegistry()
    await r.register(tool("sync"), lambda a: {"doubled": a * 2})
    assert await r.invoke("sync", '{"a": 21}') == '{"doubled": 42}'
    assert not asyncio.current_task().cancelling()


class ToolFailure(Exception):
    pass


async def test_exceptions_reach_the_caller_unchanged():
    r = native.RustToolRegistry()
    error = ToolFailure("the same object")

    async def raises_in_coroutine():
        await asyncio.sleep(0)
        raise error

    def raises_when_called():
        raise error

    async def unencodable():
        return {"set": {1}}

    await r.register(tool("coroutine"), raises_in_coroutine)
    await r.register(tool("call"), raises_when_called)
    await r.register(tool("unencodable"), unencodable)
    await r.register(tool("not callable"), "just a string")
    for name in ("coroutine", "call"):
        with pytest.raises(ToolFailure) as info:
            await r.invoke(name, "{}")
        assert info.value is error
    with pytest.raises(TypeError, match="not JSON serializable"):
        await r.invoke("unencodable", "{}")
    with pytest.raises(TypeError):
        await r.invoke("not callable", "{}")
    assert sorted(await r.list_tools()) == ["call", "coroutine", "not callable", "unencodable"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
async def test_base_exceptions_from_plain_tools_reach_the_caller(error):
    r = native.RustToolRegistry()
    raised = error("stop")

    def stops():
        raise raised

    await r.register(tool("stops"), stops)
    with pytest.raises(error) as info:
        await bounded(r.invoke("stops", "{}"))
    assert info.value is raised


@pytest.mark.parametrize("kind", ["tool", "hook"])
async def test_blocking_plain_callbacks_leave_the_runtime_free(kind):
    # More blocking callbacks than the runtime has threads driving I/O.
    n = (os.cpu_count() or 1) + 1
    entered = threading.Semaphore(0)
    release = threading.Event()

    def blocks(*args, **kwargs):
        entered.release()
        release.wait(30)
        return "done"

    if kind == "tool":
        r = native.RustToolRegistry()
        await r.register(tool("blocks"), blocks)
        calls = [asyncio.ensure_future(r.invoke("blocks", "{}")) for _ in range(n)]
    else:
        d = native.RustHookDispatcher()
        await d.register(native.HookType.Connected, blocks)
        calls = [
            asyncio.ensure_future(d.dispatch(native.HookType.Connected, "{}")) for _ in range(n)
        ]
    try:
        # All of them block at the same time...
        for _ in range(n):
            assert await asyncio.to_thread(entered.acquire, timeout=5)

        # ...and unrelated work still gets through.
        async def quick():
            return "quick"

        other = native.RustToolRegistry()
        await bounded(other.register(tool("quick"), quick))
        assert await bounded(other.invoke("quick", "{}")) == "quick"
    finally:
        release.set()
    assert len(await bounded(asyncio.gather(*calls))) == n


@pytest.mark.parametrize(
    "method, args, param",
    [
        ("register", ("not a definition", print), "definition"),
        ("register", (None, print), "definition"),
        ("register", (tool("t"),), "callback"),
        ("unregister", (1,), "name"),
        ("invoke", (b"t", "{}"), "name"),
        ("invoke", ("t", {"a": 1}), "input_json"),
        ("invoke", ("t",), "input_json"),
        ("list_tools", (1,), "list_tools"),
    ],
)
def test_argument_errors_raise_at_the_call(method, args, param):
    # No event loop runs here: argument errors come before the loop is needed.
    r = native.RustToolRegistry()
    with pytest.raises(TypeError, match=param):
        getattr(r, method)(*args)


def test_missing_loop_raises_runtime_error():
    r = native.RustToolRegistry()
    with pytest.raises(RuntimeError):
        r.invoke(name="t", input_json="{}")


async def test_definition_is_copied_and_callbacks_released_on_replace():
    r = native.RustToolRegistry()

    class Tool:
        async def __call__(self):
            return "old"

    old = Tool()
    alive = weakref.ref(old)
    await r.register(tool("t"), old)
    del old
    await r.register(tool("t"), lambda: "new")
    for _ in range(100):  # released on a runtime thread; bounded wait
        gc.collect()
        if alive() is None:
            break
        await asyncio.sleep(0.02)
    assert alive() is None
    assert await r.invoke("t", "{}") == "new"


async def test_tools_may_use_the_registry_they_run_in():
    r = native.RustToolRegistry()

    async def admin(action, name):
        if action == "register":
            await r.register(tool(name), lambda **kw: kw)
        elif action == "unregister":
            await r.unregister(name)
        return sorted(await r.list_tools())

    async def nested(name, input):
        return await r.invoke(name, json.dumps(input))

    await r.register(tool("admin"), admin)
    await r.register(tool("nested"), nested)
    assert await bounded(r.invoke("admin", '{"action": "register", "name": "echo"}')) == (
        '["admin", "echo", "nested"]'
    )
    assert await bounded(r.invoke("nested", '{"name": "echo", "input": {"x": 1}}')) == (
        '{"x": 1}'
    )
    # a tool may even unregister itself while it runs
    assert await bounded(r.invoke("admin", '{"action": "unregister", "name": "admin"}')) == (
        '["echo", "nested"]'
    )


async def test_concurrent_invocations_run_independently():
    r = native.RustToolRegistry()
    started = 0
    all_started = asyncio.Event()

    async def meet(n):
        # Every call waits for all the others: they must run at the same time.
        nonlocal started
        started += 1
        if started == 10:
            all_started.set()
        await all_started.wait()
        return {"n": n}

    await r.register(tool("meet"), meet)
    results = await bounded(
        asyncio.gather(*(r.invoke("meet", json.dumps({"n": n})) for n in range(10)))
    )
    assert [json.loads(x)["n"] for x in results] == list(range(10))


async def test_cancelling_an_invocation_cancels_the_tool_and_leaves_the_registry_usable():
    r = native.RustToolRegistry()
    entered = asyncio.Event()
    seen: list[str] = []

    async def waits():
        entered.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    await r.register(tool("waits"), waits)
    task = asyncio.ensure_future(r.invoke("waits", "{}"))
    await bounded(entered.wait())
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(100):
        if seen:
            break
        await asyncio.sleep(0.01)
    assert seen == ["cancelled"]
    await r.register(tool("quick"), lambda: "quick")
    assert await bounded(r.invoke("quick", "{}")) == "quick"