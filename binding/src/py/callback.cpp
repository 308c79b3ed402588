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
  if (!gil) return {};
  // A reference of our own: the owner's tp_clear may drop its own during the call.
  Ref fn = cb.fn ? cb.fn->get() : Ref();
  if (!fn) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the callback was released: the object holding it was collected");
    return {raised(), {}};
  }
  Ref result = Ref::steal(call(fn.get()));
  fn.reset_with_gil();
  if (!result) return {raised(), {}};
  if (PyObject_HasAttrString(result.get(), "__await__")) return {{}, std::move(result)};
  return {PyOutcome{std::move(result), {}}, {}};
}

}  // namespace

Callback make_callback(PyObject* fn, Holdings& owner) {
  Callback cb{owner.hold(fn), false};
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  Ref answer = inspect ? Ref::steal(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O",
                                                        fn))
                       : Ref{};
  if (answer) cb.coroutine_function = PyObject_IsTrue(answer.get()) == 1;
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
    Gil gil;
    if (!gil) co_return PyOutcome{};
    loop = lc;
  }
  co_return co_await await_python(std::move(loop), std::move(called.awaitable));
}

PyOutcome raised() { return {{}, Ref::steal(PyErr_GetRaisedException())}; }

bool must_propagate(const PyOutcome& outcome) {
  if (!outcome.error) return false;
  int is_exception = PyObject_IsInstance(outcome.error.get(), PyExc_Exception);
  if (is_exception < 0) PyErr_Clear();  // cannot tell: pass it on rather than drop it
  return is_exception != 1;
}

PyObject* to_py(const PyOutcome& outcome) {
  if (outcome.error) {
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
