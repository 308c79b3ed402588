// Python callbacks the runtime runs for the registries (hooks and tools).
//
// A plain function may block for as long as it likes (sleep, file or network
// I/O), so it is called on the runtime's blocking pool, never on the threads
// that drive I/O: a few slow callbacks must not stall every client. Calling a
// coroutine function runs none of its code, so that call is made in place;
// any awaitable a callback returns is awaited on the caller's event loop.
#pragma once

#include "py/bridge.hpp"
#include "py/ref.hpp"

#include <asio/awaitable.hpp>

#include <functional>

namespace velnor::py {

struct Callback {
  Ref fn;
  bool coroutine_function = false;  // calling it only creates a coroutine
};

// The callback for `fn` (borrowed). GIL held; never fails: a callable that
// cannot be told apart is taken as plain.
Callback make_callback(PyObject* fn);

// Calls `cb` through `call` and awaits what it returns when that is
// awaitable. `call(fn)` runs with the GIL held and returns a new reference or
// null with an exception set (the callback's own, or one raised before
// calling it). The outcome holds the value or the exception; neither when the
// interpreter is finalizing.
asio::awaitable<PyOutcome> run_callback(const LoopContext& lc, const Callback& cb,
                                        std::function<PyObject*(PyObject* fn)> call);

// For a coroutine callback called from its caller's loop thread (GIL held):
// calls it through `call` and starts the coroutine it returns as a task of
// `lc.loop` under `lc.context` that runs at once up to its first suspension.
// Most such callbacks never suspend, and then the outcome is at hand without
// any trip through the runtime or the loop. Otherwise `pending` is the task,
// to be finished on the loop (on_done).
struct Started {
  PyOutcome outcome;
  Ref pending;
};
Started start_on_loop(const LoopContext& lc, const Callback& cb,
                      const std::function<PyObject*(PyObject* fn)>& call);

// The outcome of a finished task or future. GIL held.
PyOutcome outcome_of_done(PyObject* task);

// A future of `loop` that already holds the outcome. GIL held; null with an
// error set on failure.
PyObject* finished_future(PyObject* loop, const PyOutcome& outcome);

// Calls `fn(outcome)` on the loop's thread, with the GIL, once `task` is done.
// GIL held; false with an error set when the callback could not be added.
bool on_done(PyObject* task, std::function<void(PyOutcome)> fn);

// The exception being raised, taken as an outcome. GIL held.
PyOutcome raised();

// True for an exception that is not an Exception (KeyboardInterrupt,
// SystemExit, ...): a registry never swallows those. GIL held.
bool must_propagate(const PyOutcome& outcome);

// For the awaitable bridge: the value, or the exception raised as it is.
PyObject* to_py(const PyOutcome& outcome);

}  // namespace velnor::py
