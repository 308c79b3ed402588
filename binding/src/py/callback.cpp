/*
 * Runs Python callbacks for native code and turns what they give back into PyOutcome values.
 * make_callback records whether calling the function only creates a coroutine. run_callback uses
 * that flag to call in place or on the blocking pool, then awaits any returned awaitable on the
 * caller's loop through await_python. start_on_loop is the loop-thread path: it starts a returned
 * coroutine as an eagerly started task, so a callback that never suspends yields its outcome at
 * once. A task that stays pending is finished through on_done, which reads it with
 * outcome_of_done; the remaining helpers move outcomes between Python's raised-exception state and
 * futures, with the GIL held.
 */
#include "py/callback.hpp"

#include "runtime/runtime.hpp"

#include <utility>

namespace velnor::py {

namespace {

// What the call step hands back: the outcome, or the awaitable to await.
struct Called {
  PyOutcome outcome;
  Ref awaitable;
};

// Calls and sorts the result. Takes the GIL.
Called call_now(const Callback& cb, const std::function<PyObject*(PyObject*)>& call) {
  Gil gil;
  // During finalization this returns an empty Called: an outcome with neither value nor error, and
  // no awaitable, which run_callback hands back unchanged.
  if (!gil) return {};
  Ref result = Ref::steal(call(cb.fn.get()));
  if (!result) return {raised(), {}};
  // Any result with an `__await__` attribute counts as awaitable, not only coroutine objects.
  if (PyObject_HasAttrString(result.get(), "__await__")) return {{}, std::move(result)};
  return {PyOutcome{std::move(result), {}}, {}};
}

}  // namespace

Callback make_callback(PyObject* fn) {
  Callback cb{Ref::borrow(fn), false};
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  Ref answer = inspect ? Ref::steal(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O",
                                                        fn))
                       : Ref{};
  if (answer) cb.coroutine_function = PyObject_IsTrue(answer.get()) == 1;
  // Clears any error from the import or the check; when there is no answer, the flag stays false
  // and the callable is treated as plain.
  PyErr_Clear();
  return cb;
}

asio::awaitable<PyOutcome> run_callback(const LoopContext& lc, const Callback& cb,
                                        std::function<PyObject*(PyObject* fn)> call) {
  Called called;
  if (cb.coroutine_function) {
    called = call_now(cb, call);
  } else {
    called = co_await rt::run_blocking([&cb, &call] { return call_now(cb, call); });
  }
  if (!called.awaitable) co_return std::move(called.outcome);
  LoopContext loop;
  {
    // Copying the LoopContext changes the reference counts of its Refs, so the copy is made under
    // the GIL and then moved into await_python.
    Gil gil;
    if (!gil) co_return PyOutcome{};
    loop = lc;
  }
  co_return co_await await_python(std::move(loop), std::move(called.awaitable));
}

Started start_on_loop(const LoopContext& lc, const Callback& cb,
                      const std::function<PyObject*(PyObject* fn)>& call) {
  Ref result = Ref::steal(call(cb.fn.get()));
  if (!result) return {raised(), {}};
  static PyObject* asyncio = nullptr;  // kept for the life of the process
  // A failed import leaves the cached pointer null, so the import is tried again on the next call.
  if (!asyncio && !(asyncio = PyImport_ImportModule("asyncio"))) return {raised(), {}};
  Ref is_coroutine = Ref::steal(PyObject_CallMethod(asyncio, "iscoroutine", "O", result.get()));
  if (!is_coroutine) return {raised(), {}};
  if (!PyObject_IsTrue(is_coroutine.get())) {
    // Another kind of awaitable is awaited the usual way; a plain value is the outcome.
    if (PyObject_HasAttrString(result.get(), "__await__")) {
      // Passing the loop ties the wrapping task to lc.loop; such a task is not started eagerly and
      // is returned as pending.
      Ref task = Ref::steal(PyObject_CallMethod(asyncio, "ensure_future", "OO", result.get(),
                                                lc.loop.get()));
      if (!task) return {raised(), {}};
      return {{}, std::move(task)};
    }
    return {PyOutcome{std::move(result), {}}, {}};
  }
  Ref task_type = Ref::steal(PyObject_GetAttrString(asyncio, "Task"));
  Ref args = task_type ? Ref::steal(PyTuple_Pack(1, result.get())) : Ref{};
  Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref{};
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "loop", lc.loop.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "context", lc.context.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "eager_start", Py_True) < 0) {
    return {raised(), {}};
  }
  Ref task = Ref::steal(PyObject_Call(task_type.get(), args.get(), kwargs.get()));
  if (!task) return {raised(), {}};
  Ref done = Ref::steal(PyObject_CallMethod(task.get(), "done", nullptr));
  if (!done) return {raised(), {}};
  if (PyObject_IsTrue(done.get())) return {outcome_of_done(task.get()), {}};
  return {{}, std::move(task)};
}

PyOutcome outcome_of_done(PyObject* task) {
  Ref cancelled = Ref::steal(PyObject_CallMethod(task, "cancelled", nullptr));
  if (!cancelled) return raised();
  if (PyObject_IsTrue(cancelled.get())) {
    // result() raises the CancelledError, which becomes the outcome.
    Ref none = Ref::steal(PyObject_CallMethod(task, "result", nullptr));
    return raised();
  }
  Ref exc = Ref::steal(PyObject_CallMethod(task, "exception", nullptr));
  if (!exc) return raised();
  if (exc.get() != Py_None) return {{}, std::move(exc)};
  Ref res = Ref::steal(PyObject_CallMethod(task, "result", nullptr));
  if (!res) return raised();
  return {std::move(res), {}};
}

PyObject* finished_future(PyObject* loop, const PyOutcome& outcome) {
  // An empty outcome, as produced during finalization, gives a future that holds None.
  if (!outcome.error) return ready_future(loop, outcome.value ? outcome.value.get() : Py_None);
  Ref future = Ref::steal(PyObject_CallMethod(loop, "create_future", nullptr));
  if (!future) return nullptr;
  Ref r = Ref::steal(PyObject_CallMethod(future.get(), "set_exception", "O", outcome.error.get()));
  if (!r) return nullptr;
  return future.release();
}

bool on_done(PyObject* task, std::function<void(PyOutcome)> fn) {
  Ref callback = Ref::steal(make_callable([fn = std::move(fn)](PyObject* args) -> PyObject* {
    PyObject* t = PyTuple_GetItem(args, 0);
    if (!t) return nullptr;
    fn(outcome_of_done(t));
    Py_RETURN_NONE;
  }));
  if (!callback) return false;
  Ref r = Ref::steal(PyObject_CallMethod(task, "add_done_callback", "O", callback.get()));
  return static_cast<bool>(r);
}

PyOutcome raised() { return {{}, Ref::steal(PyErr_GetRaisedException())}; }

bool must_propagate(const PyOutcome& outcome) {
  if (!outcome.error) return false;
  int is_exception = PyObject_IsInstance(outcome.error.get(), PyExc_Exception);
  // Worked cases: ValueError gives 1 and so false; KeyboardInterrupt gives 0 and so true; a failed
  // check gives -1 and so true.
  if (is_exception < 0) PyErr_Clear();  // cannot tell: pass it on rather than drop it
  return is_exception != 1;
}

PyObject* to_py(const PyOutcome& outcome) {
  if (outcome.error) {
    // new_ref is needed because PyErr_SetRaisedException steals its argument while the outcome
    // keeps its own reference.
    PyErr_SetRaisedException(outcome.error.new_ref());
    return nullptr;
  }
  if (!outcome.value) {
    PyErr_SetString(PyExc_RuntimeError, "the callback produced no result");
    return nullptr;
  }
  return outcome.value.new_ref();
}

}  // namespace velnor::py
