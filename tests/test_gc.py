"""Callbacks that refer back to the native object holding them.

A closure over a registry, or a bound method of an object that owns it, makes
a reference cycle through the native object; the cycle collector must see
those references and break the cycle.
"""

import asyncio
import gc
import json
import sys
import threading
import weakref
from dataclasses import dataclass
from typing import Any, Awaitable, Callable

import pytest

from velnor_sdk import _velnor_sdk as native

pytestmark = pytest.mark.timeout(30)


class Sentinel:
    pass


@dataclass
class Case:
    make: Callable[[], Any]
    register: Callable[[Any, Callable[..., Any]], Awaitable[None]]
    # Runs the registered callback once; None when the class never calls it.
    run: Callable[[Any], Awaitable[Any]] | None = None


async def _set(setter: Callable[[Callable[..., Any]], None], cb: Callable[..., Any]) -> None:
    setter(cb)


CASES = {
    "hooks": Case(
        make=native.RustHookDispatcher,
        register=lambda o, cb: o.register(native.HookType.PreToolUse, cb),
        run=lambda o: o.dispatch(native.HookType.PreToolUse, "{}"),
    ),
    "tools": Case(
        make=native.RustToolRegistry,
        register=lambda o, cb: o.register(native.ToolDefinition("t", "d", "{}"), cb),
        run=lambda o: o.invoke("t", "{}"),
    ),
    "control-permission": Case(
        make=native.RustControlProtocol,
        register=lambda o, cb: _set(o.set_permission_callback, cb),
    ),
    "control-hook": Case(
        make=native.RustControlProtocol, register=lambda o, cb: _set(o.set_hook_callback, cb)
    ),
    "control-mcp": Case(
        make=native.RustControlProtocol, register=lambda o, cb: _set(o.set_mcp_callback, cb)
    ),
    "client-permission": Case(
        make=lambda: native.RustClient(native.ClientConfig(["true"])),
        register=lambda o, cb: _set(o.set_permission_callback, cb),
    ),
    "client-request-handler": Case(
        make=lambda: native.RustClient(native.ClientConfig(["true"])),
        register=lambda o, cb: _set(o.set_request_handler, cb),
    ),
}


def closure_over(obj: Any, keep: Any, calls: list[int] | None = None) -> Callable[..., Any]:
    # Made here so that the closure's cells belong to this finished frame, not
    # to the test's locals (deleting a local would empty a shared cell).
    def callback(*args: Any, **kwargs: Any) -> Any:
        if calls is not None:
            calls.append(1)
        return None if (obj, keep) is None else "ok"

    return callback


class Owner:
    """Owns the native object and registers its own bound method."""

    def __init__(self, case: Case) -> None:
        self.native = case.make()
        self.sentinel = Sentinel()

    def callback(self, *args: Any, **kwargs: Any) -> Any:
        return "ok"


@pytest.mark.parametrize("shape", ["closure", "bound-method"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
async def test_cycle_through_a_callback_is_collected(case, shape):
    if shape == "closure":
        obj = case.make()
        sentinel = Sentinel()
        await case.register(obj, closure_over(obj, sentinel))
    else:
        owner = Owner(case)
        sentinel = owner.sentinel
        await case.register(owner.native, owner.callback)
        del owner
        obj = None
    ref = weakref.ref(sentinel)
    del obj, sentinel
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("name", [n for n, c in CASES.items() if c.run])
async def test_callback_held_only_by_the_object_survives_collection(name):
    case = CASES[name]
    obj = case.make()
    calls: list[int] = []
    # The object holds the only reference to the callback, which refers back
    # to the object: reachable through the test's local, so not garbage.
    await case.register(obj, closure_over(obj, None, calls))
    gc.collect()
    gc.collect()
    await asyncio.wait_for(case.run(obj), 10)
    assert calls == [1]


async def test_hook_dispatch_in_flight_when_its_dispatcher_is_collected():
    started = asyncio.Event()
    release = asyncio.Event()
    later_calls: list[int] = []

    async def slow(context: Any) -> Any:
        started.set()
        await release.wait()
        return {"n": 1}

    d = native.RustHookDispatcher()
    await d.register(native.HookType.PreToolUse, slow, 0)
    sentinel = Sentinel()
    await d.register(native.HookType.PreToolUse, closure_over(d, sentinel, later_calls), 1)
    task = asyncio.ensure_future(d.dispatch(native.HookType.PreToolUse, '{"n": 0}'))
    await asyncio.wait_for(started.wait(), 10)
    ref = weakref.ref(sentinel)
    del d, sentinel
    gc.collect()
    assert ref() is None  # collected while the dispatch runs
    release.set()
    # The running hook finishes normally; the one the collector released is
    # skipped, as a failing hook would be.
    assert json.loads(await asyncio.wait_for(task, 10)) == {"n": 1}
    assert later_calls == []


@pytest.mark.parametrize(
    "name, expect",
    [("hooks", "context kept"), ("tools", "RuntimeError")],
)
async def test_call_reaching_a_callback_after_collection_fails_cleanly(name, expect):
    case = CASES[name]
    obj = case.make()
    sentinel = Sentinel()
    calls: list[int] = []
    gate = threading.Event()
    if name == "hooks":
        # dispatch() waits a moment, with the GIL released, for quick plain
        # hooks: a first hook held at a gate keeps the runtime from reaching
        # the callback until after the collection.
        await obj.register(native.HookType.PreToolUse, lambda _context: gate.wait(10) and None, -1)
    await case.register(obj, closure_over(obj, sentinel, calls))
    ref = weakref.ref(sentinel)
    # Keep the GIL on this thread from starting the call to the end of the
    # collection, so that the runtime reaches the callback only afterwards.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        pending = asyncio.ensure_future(case.run(obj))
        del obj, sentinel
        gc.collect()
        collected = ref() is None
    finally:
        sys.setswitchinterval(interval)
        gate.set()
    assert collected
    if expect == "RuntimeError":
        with pytest.raises(RuntimeError, match="the callback was released"):
            await asyncio.wait_for(pending, 10)
    else:
        assert json.loads(await asyncio.wait_for(pending, 10)) == {}
    assert calls == []
