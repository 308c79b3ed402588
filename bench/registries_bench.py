"""Throughput of the hook dispatcher and the tool registry.

Prints calls per second for RustHookDispatcher.dispatch (1 and 10 hooks, plain
and coroutine hooks) and RustToolRegistry.invoke, each next to a pure-Python
baseline doing the same calls with json.loads/json.dumps in a plain coroutine,
the native rate as a fraction of the Python one, the CPU time of this process
per call (all its threads) for both, and, for scale, what one trip to another
thread and back costs in pure Python. Figures only; nothing here asserts on
time.

    PYTHONPATH=build/<dir>/pkg python bench/registries_bench.py [--seconds 1.0]
"""

import argparse
import asyncio
import concurrent.futures
import inspect
import json
import resource
import time

from velnor_sdk import _velnor_sdk as native

CONTEXT = json.dumps({"tool": "read_file", "input": {"path": "/tmp/x", "limit": 100}, "n": 0})
INPUT = json.dumps({"path": "/tmp/x", "limit": 100})


def plain_hook(ctx):
    ctx["n"] += 1
    return ctx


async def coroutine_hook(ctx):
    ctx["n"] += 1
    return ctx


async def tool(path, limit):
    return {"path": path, "limit": limit, "lines": ["a", "b"]}


async def py_dispatch(hooks, context_json):
    """The dispatch loop in Python: decode, call, await, encode."""
    for hook in hooks:
        try:
            value = hook(json.loads(context_json))
            if inspect.isawaitable(value):
                value = await value
            if value is not None:
                context_json = json.dumps(value)
        except Exception:
            pass
    return context_json


async def py_invoke(tools, name, input_json):
    value = await tools[name](**json.loads(input_json))
    return value if isinstance(value, str) else json.dumps(value)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def rate(call, seconds):
    """Sequential awaits per second over about `seconds`, and CPU µs per call."""
    for _ in range(50):  # warm-up (starts the runtime, fills caches)
        await call()
    n = 0
    start, cpu = time.perf_counter(), cpu_seconds()
    deadline = start + seconds
    while True:
        for _ in range(50):
            await call()
        n += 50
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start), (cpu_seconds() - cpu) * 1e6 / n


async def concurrent_rate(call, seconds, width=64):
    """Calls per second with `width` calls in flight at a time, and CPU µs per call."""
    await asyncio.gather(*(call() for _ in range(width)))
    n = 0
    start, cpu = time.perf_counter(), cpu_seconds()
    deadline = start + seconds
    while True:
        await asyncio.gather(*(call() for _ in range(width)))
        n += width
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start), (cpu_seconds() - cpu) * 1e6 / n


async def main(seconds):
    rows = []
    for label, hook in (("plain", plain_hook), ("coroutine", coroutine_hook)):
        for count in (1, 10):
            d = native.RustHookDispatcher()
            for _ in range(count):
                await d.register(native.HookType.PreToolUse, hook)
            hooks = [hook] * count
            assert json.loads(await d.dispatch(native.HookType.PreToolUse, CONTEXT))["n"] == count
            native_rate = await rate(
                lambda: d.dispatch(native.HookType.PreToolUse, CONTEXT), seconds
            )
            python_rate = await rate(lambda: py_dispatch(hooks, CONTEXT), seconds)
            rows.append((f"dispatch, {count} {label} hook(s)", native_rate, python_rate))

    r = native.RustToolRegistry()
    await r.register(native.ToolDefinition("read", "reads", "{}"), tool)
    tools = {"read": tool}
    assert await r.invoke("read", INPUT) == await py_invoke(tools, "read", INPUT)
    rows.append(
        (
            "invoke, coroutine tool",
            await rate(lambda: r.invoke("read", INPUT), seconds),
            await rate(lambda: py_invoke(tools, "read", INPUT), seconds),
        )
    )
    rows.append(
        (
            "invoke, 64 in flight",
            await concurrent_rate(lambda: r.invoke("read", INPUT), seconds),
            await concurrent_rate(lambda: py_invoke(tools, "read", INPUT), seconds),
        )
    )

    # For scale: a plain hook has to run on another thread than the caller's
    # loop; this is what one trip to a thread and back costs in pure Python.
    loop = asyncio.get_running_loop()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        def chain_on_thread():
            context_json = CONTEXT
            value = plain_hook(json.loads(context_json))
            return json.dumps(value)

        threaded_rate, _ = await rate(lambda: loop.run_in_executor(pool, chain_on_thread), seconds)

    print(f"{'operation':<32}{'native/s':>12}{'python/s':>12}{'native/python':>15}"
          f"{'CPU µs/call native':>20}{'python':>8}")
    for name, (native_rate, native_cpu), (python_rate, python_cpu) in rows:
        print(f"{name:<32}{native_rate:>12,.0f}{python_rate:>12,.0f}"
              f"{native_rate / python_rate:>14.2f}x{native_cpu:>20.1f}{python_cpu:>8.1f}")
    print(f"for scale, 1 plain hook on another thread in pure Python (run_in_executor): "
          f"{threaded_rate:,.0f}/s")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement")
    asyncio.run(main(parser.parse_args().seconds))
