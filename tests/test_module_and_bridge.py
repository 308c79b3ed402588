"""The module surface, the awaitable bridge and the error mapping."""

import asyncio
import inspect
import json
import subprocess
import sys
import textwrap

import pytest

import velnor_sdk
from velnor_sdk import _velnor_sdk as native
from velnor_sdk import exceptions

CLASS_ORDER = [
    "Capabilities", "MessageRole", "ContentType", "ContentBlock", "Message", "UpdateKind",
    "SessionUpdate", "ClientConfig", "ToolDefinition", "PermissionRequest",
    "PermissionResponse", "ResultMessage", "StreamEvent", "ControlMessage", "ControlResponse",
    "RustControlProtocol", "RustClient", "RustToolRegistry", "HookType", "RustHookDispatcher",
    "ProxyConfig", "RustProxyChain",
]
STANDARD = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


# Private functions and classes the package uses (not part of the public surface).
PRIVATE = {"_set_log_level"}
PRIVATE_CLASSES = {"_ItemStream"}
# Module-level functions of the public surface.
FUNCTIONS = {"set_wait_awake", "wait_awake_enabled"}


def registered_classes():
    return [name for name in vars(native)
            if name not in STANDARD and name != "__version__" and name not in PRIVATE
            and name not in PRIVATE_CLASSES and name not in FUNCTIONS]


def test_module_functions_are_the_known_ones_and_the_package_exports_the_public_ones():
    functions = {name for name, v in vars(native).items() if inspect.isbuiltin(v)}
    assert functions == PRIVATE | FUNCTIONS
    for name in FUNCTIONS:
        assert getattr(velnor_sdk, name) is getattr(native, name)
        assert name in velnor_sdk.__all__


def test_module_attributes_are_version_and_classes_in_order():
    assert native.__version__ == "0.1.0"
    assert native.__doc__ == "The native extension module, importable as `velnor_sdk._velnor_sdk`."
    names = registered_classes()
    # Classes appear in registration order; groups still being built are absent, not reordered.
    assert names == [n for n in CLASS_ORDER if n in names]
    assert all(isinstance(getattr(native, n), type) for n in names)


def test_reimport_returns_same_module():
    import importlib

    assert importlib.import_module("velnor_sdk._velnor_sdk") is native


@pytest.mark.parametrize("name", ["ProxyConfig", "RustProxyChain"])
def test_classes_are_final_and_have_no_dict(name):
    cls = getattr(native, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)


def test_awaitable_without_running_loop_raises_runtime_error():
    chain = native.RustProxyChain()
    with pytest.raises(RuntimeError):
        chain.build()


async def test_back_to_back_calls_complete_with_their_own_results():
    chain = native.RustProxyChain()
    # Bodies run concurrently, so calls whose outcome depends on each other's
    # order are not mixed here.
    added = await asyncio.gather(
        chain.add(native.ProxyConfig("a", ["a"])), chain.add(native.ProxyConfig("b", ["b"]))
    )
    assert added == [None, None]
    first, built, second = await asyncio.gather(chain.list(), chain.build(), chain.list())
    assert built is None
    assert sorted(p.name for p in first) == sorted(p.name for p in second) == ["a", "b"]
    assert first[0] is not second[0]


async def test_cancelled_await_leaves_no_error_behind():
    loop = asyncio.get_running_loop()
    errors = []
    loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
    chain = native.RustProxyChain()
    for _ in range(200):
        fut = chain.list()
        fut.cancel()
    tasks = [asyncio.ensure_future(chain.build()) for _ in range(50)]
    await asyncio.sleep(0)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    await asyncio.sleep(0.2)  # let any late completion arrive
    assert errors == []
    assert await chain.list() == []


async def test_completion_runs_on_the_loop_thread_under_the_callers_context():
    import contextvars
    import threading

    var = contextvars.ContextVar("var", default="unset")
    var.set("caller")
    seen = []
    fut = native.RustProxyChain().list()
    fut.add_done_callback(lambda f: seen.append((threading.get_ident(), var.get())))
    await fut
    await asyncio.sleep(0)
    assert seen == [(threading.get_ident(), "caller")]


def test_exception_classes():
    names = ["ConnectionError", "SessionError", "TransportError", "ProtocolError", "ToolError",
             "HookError", "ProxyError", "TimeoutError", "PermissionError", "CancelledError"]
    for name in names:
        cls = getattr(exceptions, name)
        assert issubclass(cls, exceptions.VelnorError)
        assert str(cls("m")) == "m"
    assert issubclass(exceptions.TimeoutError, TimeoutError)
    assert issubclass(exceptions.ConnectionError, ConnectionError)
    assert issubclass(exceptions.PermissionError, PermissionError)
    assert not issubclass(exceptions.CancelledError, asyncio.CancelledError)
    assert issubclass(exceptions.VelnorError, Exception)


async def test_error_maps_to_package_class_with_display_text():
    with pytest.raises(exceptions.ProxyError) as info:
        await native.RustProxyChain().build()
    assert info.value.args == ("proxy error: proxy chain is empty",)


async def test_error_falls_back_to_runtime_error_without_exceptions_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "velnor_sdk.exceptions", None)  # import now fails
    with pytest.raises(RuntimeError) as info:
        await native.RustProxyChain().build()
    assert type(info.value) is RuntimeError
    assert info.value.args == ("proxy error: proxy chain is empty",)


@pytest.mark.parametrize(
    "replacement, expected",
    [
        (lambda text: "not an exception", TypeError),  # a non-exception is raised as a type
        (None, RuntimeError),  # the class is missing
    ],
)
async def test_broken_exception_class(monkeypatch, replacement, expected):
    if replacement is None:
        monkeypatch.delattr(exceptions, "ProxyError")
    else:
        monkeypatch.setattr(exceptions, "ProxyError", replacement)
    with pytest.raises(expected):
        await native.RustProxyChain().build()


def test_signatures_and_docs():
    assert str(inspect.signature(native.ProxyConfig)) == "(name, command)"
    assert str(inspect.signature(native.RustProxyChain)) == "()"
    assert str(inspect.signature(native.RustProxyChain.insert)) == "(self, /, index, proxy)"
    assert native.RustProxyChain.add.__doc__ == "Append a proxy to the end of the chain."
    assert native.ProxyConfig.name.__doc__ == "Display name for the proxy."


EXIT_SCRIPTS = {
    "sys.exit with operations in flight": """
        import asyncio, sys
        from velnor_sdk import _velnor_sdk as native
        async def main():
            chain = native.RustProxyChain()
            futs = [chain.list() for _ in range(1000)]
            sys.exit(3)
        asyncio.run(main())
    """,
    "loop thread still running at exit": """
        import asyncio, threading
        from velnor_sdk import _velnor_sdk as native
        async def spin():
            chain = native.RustProxyChain()
            while True:
                await chain.add(native.ProxyConfig("p", ["x"]))
                await chain.clear()
        def run():
            asyncio.run(spin())
        threading.Thread(target=run, daemon=True).start()
        import time; time.sleep(0.3)
        raise SystemExit(3)
    """,
    "Python callbacks running on workers at exit": """
        import asyncio, threading, time
        from velnor_sdk import _velnor_sdk as native
        async def spin():
            tools = native.RustToolRegistry()
            hooks = native.RustHookDispatcher()
            async def tool(**kw):
                return kw
            await tools.register(native.ToolDefinition("t", "d", "{}"), tool)
            await hooks.register(native.HookType.PreToolUse, lambda ctx: ctx)
            while True:
                await asyncio.gather(*(tools.invoke("t", '{"a": 1}') for _ in range(8)),
                                     hooks.dispatch(native.HookType.PreToolUse, "{}"))
        def run():
            try:
                asyncio.run(spin())
            except Exception:
                pass  # calls still in flight fail once the interpreter finalizes
        threading.Thread(target=run, daemon=True).start()
        time.sleep(0.5)
        raise SystemExit(3)
    """,
}


@pytest.mark.parametrize("script", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_interpreter_exit_with_work_in_flight_neither_crashes_nor_hangs(script):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=30
    )
    assert proc.returncode == 3, proc.stderr
    assert "Fatal" not in proc.stderr and "Traceback" not in proc.stderr


def test_package_exports_version():
    assert velnor_sdk.__version__ == "0.1.0"


@pytest.mark.parametrize("isolated", [False, True])
def test_second_interpreter_cannot_import(isolated):
    interpreters = pytest.importorskip("_xxsubinterpreters")
    iid = interpreters.create(isolated=isolated)
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError"):
            interpreters.run_string(iid, "import velnor_sdk._velnor_sdk")
    finally:
        interpreters.destroy(iid)


def test_call_without_loop_does_not_start_the_runtime():
    script = """
import os
from velnor_sdk import _velnor_sdk as native
tasks = len(os.listdir('/proc/self/task'))
try:
    native.RustProxyChain().build()
except RuntimeError:
    pass
print(len(os.listdir('/proc/self/task')) - tasks)
"""
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "0"  # no runtime threads were started


HOOK_BODIES = {
    "sleeps": "time.sleep(20)",
    "spins": "while True:\n        pass",
    "naps in a loop": "while True:\n        time.sleep(0.001)",
}


@pytest.mark.parametrize("body", HOOK_BODIES.values(), ids=HOOK_BODIES.keys())
def test_exit_does_not_wait_for_a_callback_still_running(body):
    # A plain hook runs on a runtime thread; the main thread ends while it runs.
    script = textwrap.dedent(
        """
        import asyncio, sys, threading, time
        from velnor_sdk import _velnor_sdk as native

        started = threading.Event()

        def hook(ctx):
            started.set()
            BODY
            return ctx

        async def main():
            d = native.RustHookDispatcher()
            await d.register(native.HookType.Connected, hook)
            task = asyncio.ensure_future(d.dispatch(native.HookType.Connected, "{}"))
            if not await asyncio.to_thread(started.wait, 10):
                sys.exit("the hook never started")
            print("hook running", flush=True)
            task.cancel()

        asyncio.run(main())
        """
    ).replace("BODY", body)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=15)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "hook running\n"
    assert "Fatal" not in proc.stderr and "terminate" not in proc.stderr


def test_forked_child_gets_a_working_runtime():
    agents = str(__import__("pathlib").Path(__file__).resolve().parent)
    script = textwrap.dedent(
        f"""
        import asyncio, os, sys, warnings
        sys.path.insert(0, {agents!r})
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        from agents import script as s
        from velnor_sdk import _velnor_sdk as native

        async def chain_names(name):
            chain = native.RustProxyChain()
            await asyncio.wait_for(chain.add(native.ProxyConfig(name, [name])), 10)
            return [p.name for p in await asyncio.wait_for(chain.list(), 10)]

        async def client_session():
            client = native.RustClient(native.ClientConfig(s.agent_command(), None, {{}}, 30))
            await asyncio.wait_for(client.connect(), 10)
            try:
                return await asyncio.wait_for(client.new_session(), 10)
            finally:
                await asyncio.wait_for(client.disconnect(), 10)

        print("parent", asyncio.run(chain_names("p")), flush=True)
        pid = os.fork()
        if pid == 0:
            try:
                print("child", asyncio.run(chain_names("c")), asyncio.run(client_session()), flush=True)
            except BaseException as error:
                print("child failed:", type(error).__name__, error, flush=True)
                sys.exit(1)
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("child exit", os.waitstatus_to_exitcode(status), flush=True)
        print("parent", asyncio.run(chain_names("p2")), asyncio.run(client_session()), flush=True)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines() == [
        "parent ['p']", "child ['c'] sess-1", "child exit 0", "parent ['p2'] sess-1",
    ], proc.stderr


# What importing the package leaves unloaded until first used.
LAZY = ["velnor_sdk.acp", "velnor_sdk.client", "velnor_sdk.services", "velnor_sdk.fleet",
        "velnor_sdk._json", "asyncio", "json", "inspect", "dataclasses", "typing"]


def test_importing_the_package_loads_the_client_and_its_types_on_first_use():
    script = textwrap.dedent(f"""
        import json, sys
        before = set(sys.modules)
        import velnor_sdk
        loaded = sorted(set({LAZY!r}) & (set(sys.modules) - before))
        from velnor_sdk import *
        names = {{name: type(globals()[name]).__name__ for name in velnor_sdk.__all__}}
        from velnor_sdk import TurnResult, acp as typed
        from velnor_sdk.client import Client as direct
        print(json.dumps({{
            "loaded": loaded,
            "names": names,
            "same": velnor_sdk.Client is direct and velnor_sdk.acp is typed,
            "fields": list(TurnResult.__dataclass_fields__),
            "services": velnor_sdk.services.__name__,
            "listed": sorted(set(velnor_sdk.__all__) - set(dir(velnor_sdk))),
            # What only serving files needs (ctypes) or nothing needs (hashlib).
            "heavy": sorted({{"ctypes", "hashlib", "secrets"}} & set(sys.modules)),
        }}))
        try:
            velnor_sdk.no_such_name
        except AttributeError as error:
            print(error)
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.splitlines()
    report = json.loads(first)
    assert report["loaded"] == []
    assert set(report["names"]) == set(velnor_sdk.__all__)
    assert report["names"]["Client"] == "type" and report["names"]["acp"] == "module"
    assert report["same"] is True
    assert report["fields"][-1] == "updates"
    assert report["services"] == "velnor_sdk.services"
    assert report["listed"] == []
    assert report["heavy"] == []
    assert second == "module 'velnor_sdk' has no attribute 'no_such_name'"
