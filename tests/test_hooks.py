"""HookType and RustHookDispatcher."""

import asyncio
import contextvars
import gc
import inspect
import json
import threading
import weakref

import pytest

from velnor_sdk import _velnor_sdk as native

HookType = native.HookType
pytestmark = pytest.mark.timeout(30)

MEMBERS = [
    ("PreToolUse", 0),
    ("PostToolUse", 1),
    ("PromptSubmit", 2),
    ("ResponseReceived", 3),
    ("SessionCreated", 4),
    ("SessionDestroyed", 5),
    ("Connected", 6),
    ("Disconnected", 7),
]


def bounded(aw, seconds=5):
    """Fails fast instead of hanging when something deadlocks."""
    return asyncio.wait_for(aw, seconds)


@pytest.mark.parametrize("name, value", MEMBERS)
def test_hook_type_members(name, value):
    member = getattr(HookType, name)
    assert int(member) == value
    assert repr(member) == str(member) == f"HookType.{name}"
    assert member == value and value == member and member != value + 1
    assert member == getattr(HookType, name) and member is getattr(HookType, name)


def test_hook_type_is_a_closed_unhashable_enumeration():
    assert HookType.__doc__ == "Hook types corresponding to ACP lifecycle events."
    with pytest.raises(TypeError):
        HookType()
    with pytest.raises(TypeError):
        HookType.PreToolUse < HookType.PostToolUse
    with pytest.raises(TypeError):
        hash(HookType.PreToolUse)
    assert HookType.Connected != "Connected"
    assert HookType.PreToolUse != native.MessageRole.User  # another enumeration, same ordinal
    with pytest.raises(TypeError):

        class Sub(native.RustHookDispatcher):  # noqa: F841
            pass


def test_signatures_and_docstrings():
    assert str(inspect.signature(native.RustHookDispatcher)) == "()"
    d = native.RustHookDispatcher()
    assert str(inspect.signature(d.register)) == "(hook_type, callback, priority=0)"
    assert str(inspect.signature(d.dispatch)) == "(hook_type, context_json)"
    assert str(inspect.signature(d.clear)) == "(hook_type)"
    assert inspect.getdoc(d.register) == "Register a hook callback for the given hook type."
    assert inspect.getdoc(d.clear) == "Remove all hooks of a given type."
    assert inspect.getdoc(d.dispatch).startswith(
        "Dispatch all hooks of the given type with the provided context.\n\n"
        "Returns the (possibly modified) context dict after all hooks run."
    )


async def test_priority_order_is_stable_across_types():
    d = native.RustHookDispatcher()
    ran = []

    def hook(label):
        return lambda ctx: ran.append(label)

    await d.register(HookType.Connected, hook("p5"), 5)
    await d.register(HookType.Connected, hook("first 0"))
    await d.register(HookType.Disconnected, hook("other type"), -100)
    await d.register(HookType.Connected, hook("p-1"), -1)
    await d.register(HookType.Connected, hook("second 0"), priority=0)
    await d.register(HookType.Connected, hook("max"), 2**31 - 1)
    await d.register(HookType.Connected, hook("min"), -(2**31))
    assert await d.dispatch(HookType.Connected, "{}") == "{}"
    assert ran == ["min", "p-1", "first 0", "second 0", "p5", "max"]


@pytest.mark.parametrize(
    "context, results, expected",
    [
        # nobody replaces: the text comes back byte for byte, JSON or not
        ('{"b":1,  "a":2}', [None, None], '{"b":1,  "a":2}'),
        ("not json", [{"x": 1}], "not json"),
        ("", [{"x": 1}], ""),
        # a replacement is what json.dumps writes, whatever its JSON type
        ('{"b":1}', [{"b": 2, "a": [1, None]}], '{"b": 2, "a": [1, null]}'),
        ("{}", [[1, 2]], "[1, 2]"),
        ("{}", [7.5], "7.5"),
        ("{}", ["text"], '"text"'),
        ("{}", [False], "false"),
        ("{}", [{"é": "☃"}], '{"\\u00e9": "\\u2603"}'),
        # a value json cannot encode is skipped like a failure
        ("{}", [{"a": 1}, {1, 2}, None], '{"a": 1}'),
        ("{}", [object()], "{}"),
        ('{"n": 1}', [{"n": float("nan")}], '{"n": NaN}'),
    ],
)
async def test_context_replacement(context, results, expected):
    d = native.RustHookDispatcher()
    for result in results:
        await d.register(HookType.PromptSubmit, lambda ctx, r=result: r)
    assert await d.dispatch(HookType.PromptSubmit, context) == expected


async def test_each_hook_sees_the_latest_context_freshly_decoded():
    d = native.RustHookDispatcher()
    seen = []

    def mutate_in_place(ctx):
        seen.append(("mutate", json.dumps(ctx)))
        ctx["mutated"] = True  # returns None: the change is discarded

    def replace(ctx):
        seen.append(("replace", json.dumps(ctx)))
        return {**ctx, "count": ctx["count"] + 1}

    def fail(ctx):
        seen.append(("fail", json.dumps(ctx)))
        raise ValueError("hook failed")

    for hook in (mutate_in_place, replace, fail, replace, mutate_in_place):
        await d.register(HookType.PreToolUse, hook)
    result = await d.dispatch(HookType.PreToolUse, '{"count": 0}')
    assert json.loads(result) == {"count": 2}
    assert seen == [
        ("mutate", '{"count": 0}'),
        ("replace", '{"count": 0}'),
        ("fail", '{"count": 1}'),
        ("replace", '{"count": 1}'),
        ("mutate", '{"count": 2}'),
    ]


@pytest.mark.parametrize(
    "style", ["plain", "coroutine", "suspending", "plain returning an awaitable", "mixed"]
)
async def test_every_kind_of_chain_runs_each_hook_once_in_order(style):
    d = native.RustHookDispatcher()
    calls = []

    def make(i):
        def step(ctx):
            calls.append(i)
            return {**ctx, "n": ctx["n"] * 10 + i}

        async def coroutine(ctx):
            if style in ("suspending", "mixed") and i % 2:
                await asyncio.sleep(0)
            return step(ctx)

        def plain_returning_awaitable(ctx):
            return coroutine(ctx)

        kinds = [step, coroutine, plain_returning_awaitable]
        return {
            "plain": step,
            "coroutine": coroutine,
            "suspending": coroutine,
            "plain returning an awaitable": plain_returning_awaitable,
            "mixed": kinds[i % 3],
        }[style]

    for i in range(1, 7):
        await d.register(HookType.PreToolUse, make(i))
    result = await bounded(d.dispatch(HookType.PreToolUse, '{"n": 0}'))
    assert json.loads(result) == {"n": 123456}
    assert calls == [1, 2, 3, 4, 5, 6]


async def test_unusable_callbacks_are_skipped():
    d = native.RustHookDispatcher()
    await d.register(HookType.Connected, "not callable")
    await d.register(HookType.Connected, lambda: {"wrong": "arity"})
    await d.register(HookType.Connected, lambda ctx: {**ctx, "ok": True})
    assert json.loads(await d.dispatch(HookType.Connected, "{}")) == {"ok": True}


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
async def test_base_exceptions_from_plain_hooks_end_the_dispatch(error):
    # Exceptions are swallowed; a request to stop the program is not.
    d = native.RustHookDispatcher()
    ran = []
    raised = error("stop")

    def stops(ctx):
        raise raised

    await d.register(HookType.Connected, lambda ctx: ran.append("before"), -1)
    await d.register(HookType.Connected, stops)
    await d.register(HookType.Connected, lambda ctx: ran.append("after"), 1)
    with pytest.raises(error) as info:
        await bounded(d.dispatch(HookType.Connected, "{}"))
    assert info.value is raised
    assert ran == ["before"]


async def test_coroutine_hooks_run_on_the_callers_loop_with_its_context():
    d = native.RustHookDispatcher()
    var = contextvars.ContextVar("var")
    var.set("caller's value")
    loop = asyncio.get_running_loop()
    seen = {}

    def plain(ctx):
        seen["plain thread"] = threading.get_ident()
        return {**ctx, "plain": 1}

    async def coroutine(ctx):
        seen["loop"] = asyncio.get_running_loop()
        seen["var"] = var.get()
        await asyncio.sleep(0)
        return {**ctx, "coroutine": 2}

    async def failing(ctx):
        await asyncio.sleep(0)
        raise RuntimeError("inside the coroutine")

    async def keeps(ctx):
        return None

    class Awaitable:
        """Not a coroutine: only has __await__."""

        def __init__(self, ctx):
            self.ctx = ctx

        def __await__(self):
            yield from asyncio.sleep(0).__await__()
            return {**self.ctx, "awaitable": 3}

    for hook in (plain, coroutine, failing, keeps, Awaitable):
        await d.register(HookType.SessionCreated, hook)
    result = await bounded(d.dispatch(HookType.SessionCreated, "{}"))
    assert json.loads(result) == {"plain": 1, "coroutine": 2, "awaitable": 3}
    assert seen["loop"] is loop
    assert seen["var"] == "caller's value"
    assert seen["plain thread"] != threading.get_ident()  # a blocking thread, not the loop


async def test_clear_removes_one_type_only_and_releases_its_callbacks():
    d = native.RustHookDispatcher()
    ran = []

    class Hook:
        def __init__(self, label):
            self.label = label

        def __call__(self, ctx):
            ran.append(self.label)

    cleared = Hook("pre")
    alive = weakref.ref(cleared)
    await d.register(HookType.PreToolUse, cleared)
    await d.register(HookType.PostToolUse, Hook("post b"), 1)
    await d.register(HookType.PostToolUse, Hook("post a"), 0)
    del cleared
    await d.clear(HookType.PreToolUse)
    await d.clear(HookType.Connected)
    for _ in range(100):  # released on a runtime thread; bounded wait
        gc.collect()
        if alive() is None:
            break
        await asyncio.sleep(0.02)
    assert alive() is None
    await d.dispatch(HookType.PreToolUse, "{}")
    await d.dispatch(HookType.PostToolUse, "{}")
    assert ran == ["post a", "post b"]


@pytest.mark.parametrize(
    "method, args, kwargs, error",
    [
        ("register", (6, print), {}, TypeError),  # int is not a HookType
        ("register", ("Connected", print), {}, TypeError),
        ("register", (HookType.Connected, print, None), {}, TypeError),
        ("register", (HookType.Connected, print, 1.0), {}, TypeError),
        ("register", (HookType.Connected, print, 2**31), {}, OverflowError),
        ("register", (HookType.Connected, print, -(2**31) - 1), {}, OverflowError),
        ("register", (HookType.Connected,), {}, TypeError),
        ("register", (HookType.Connected, print), {"prio": 1}, TypeError),
        ("dispatch", (HookType.Connected, b"{}"), {}, TypeError),
        ("dispatch", (HookType.Connected, {}), {}, TypeError),
        ("dispatch", (0, "{}"), {}, TypeError),
        ("dispatch", (HookType.Connected,), {}, TypeError),
        ("clear", (None,), {}, TypeError),
        ("clear", (), {}, TypeError),
    ],
)
def test_argument_errors_raise_at_the_call(method, args, kwargs, error):
    # No event loop runs here: argument errors come before the loop is needed.
    d = native.RustHookDispatcher()
    with pytest.raises(error):
        getattr(d, method)(*args, **kwargs)


def test_keyword_arguments_and_missing_loop():
    d = native.RustHookDispatcher()
    with pytest.raises(RuntimeError):
        d.register(hook_type=HookType.Connected, callback=print, priority=3)
    with pytest.raises(RuntimeError):
        d.dispatch(context_json="{}", hook_type=HookType.Connected)


async def test_hooks_may_use_the_dispatcher_they_run_in():
    d = native.RustHookDispatcher()
    ran = []

    async def registers(ctx):
        ran.append("registers")
        await d.register(HookType.Connected, lambda c: ran.append("late"), -1)
        return {**ctx, "registered": True}

    async def clears(ctx):
        ran.append("clears")
        await d.clear(HookType.Disconnected)
        return None

    async def nests(ctx):
        ran.append("nests")
        inner = await d.dispatch(HookType.PreToolUse, json.dumps(ctx))
        return json.loads(inner)

    await d.register(HookType.Connected, registers)
    await d.register(HookType.Connected, clears)
    await d.register(HookType.Connected, nests)
    await d.register(HookType.Disconnected, lambda c: ran.append("disconnected"))
    await d.register(HookType.PreToolUse, lambda c: {**c, "nested": True})

    first = await bounded(d.dispatch(HookType.Connected, "{}"))
    assert json.loads(first) == {"registered": True, "nested": True}
    assert ran == ["registers", "clears", "nests"]  # "late" is not in the snapshot
    ran.clear()
    await bounded(d.dispatch(HookType.Connected, "{}"))
    await bounded(d.dispatch(HookType.Disconnected, "{}"))
    assert ran == ["late", "registers", "clears", "nests"]


async def test_concurrent_dispatches_keep_their_own_context():
    d = native.RustHookDispatcher()

    async def bump(ctx):
        await asyncio.sleep(0)
        return {"n": ctx["n"] + 1}

    for _ in range(3):
        await d.register(HookType.ResponseReceived, bump)
    results = await bounded(
        asyncio.gather(
            *(d.dispatch(HookType.ResponseReceived, json.dumps({"n": n})) for n in range(20))
        )
    )
    assert [json.loads(r)["n"] for r in results] == [n + 3 for n in range(20)]


async def test_cancelling_a_dispatch_leaves_the_dispatcher_usable():
    d = native.RustHookDispatcher()
    entered = asyncio.Event()
    release = asyncio.Event()

    async def waits(ctx):
        entered.set()
        await release.wait()
        return {"late": True}

    await d.register(HookType.Connected, waits)
    task = asyncio.ensure_future(d.dispatch(HookType.Connected, "{}"))
    await bounded(entered.wait())
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    release.set()
    await d.clear(HookType.Connected)
    await d.register(HookType.Connected, lambda c: {"after": True})
    assert await bounded(d.dispatch(HookType.Connected, "{}")) == '{"after": true}'


THREAD_STATES_SCRIPT = r"""
import asyncio, ctypes, json, threading, time
from velnor_sdk import _velnor_sdk as native

api = ctypes.pythonapi
api.PyInterpreterState_Get.restype = ctypes.c_void_p
api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
api.PyThreadState_Next.restype = ctypes.c_void_p
api.PyThreadState_Next.argtypes = [ctypes.c_void_p]

def thread_states():
    n, t = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Get())
    while t:
        n, t = n + 1, api.PyThreadState_Next(t)
    return n

async def main():
    d = native.RustHookDispatcher()
    seen = []
    await d.register(native.HookType.PreToolUse, lambda ctx: seen.append(threading.get_ident()))
    before = thread_states()
    for _ in range(50):
        await d.dispatch(native.HookType.PreToolUse, "{}")
    during = thread_states()
    deadline = time.monotonic() + 20
    while thread_states() > before and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    after = thread_states()
    await d.dispatch(native.HookType.PreToolUse, "{}")
    print(json.dumps([before, during, after, len(set(seen[:50]))]))

asyncio.run(main())
"""


@pytest.mark.timeout(60)
def test_a_hook_threads_python_state_lives_as_long_as_the_thread():
    # Plain hooks one after another run on one blocking thread that keeps its
    # Python thread state; once the idle thread retires, the state is gone
    # and later dispatches still work.
    import subprocess
    import sys

    proc = subprocess.run([sys.executable, "-c", THREAD_STATES_SCRIPT], capture_output=True,
                          text=True, timeout=50)
    assert proc.returncode == 0, proc.stderr
    before, during, after, threads = json.loads(proc.stdout)
    assert (during, after, threads) == (before + 1, before, 1)
