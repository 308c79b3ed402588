/*
 * Connects native coroutines with Python's asyncio. make_callable wraps a std::function in a
 * Python callable whose capsule owns it. capture_loop records the running event loop and a copy of
 * the current context, and call_soon_threadsafe schedules a callable on that loop. start_bridge
 * hands Python a future whose cancellation emits the op's signal on its strand, and deliver
 * resolves that future from any thread by scheduling a setter on the loop. await_python works the
 * other way: it runs a Python awaitable as an asyncio task, and a oneshot channel carries its
 * result or exception back to the awaiting coroutine.
 */
#include "py/bridge.hpp"

#include "runtime/oneshot.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <string>

namespace velnor::py {

namespace {

using Fn = std::function<PyObject*(PyObject*)>;
// Both the trampoline and the destructor fetch the pointer by this name, so it must match the name
// given at creation.
constexpr const char* kCapsuleName = "velnor_sdk.callable";

PyObject* call_trampoline(PyObject* self, PyObject* args) {
  // self is the capsule attached to the callable. On a name mismatch GetPointer returns null with
  // an exception set, and that exception propagates.
  auto* fn = static_cast<Fn*>(PyCapsule_GetPointer(self, kCapsuleName));
  if (!fn) return nullptr;
  try {
    return (*fn)(args);
  } catch (...) {
    // A C++ exception is turned into a Python exception here and never unwinds into the
    // interpreter.
    raise_panic(std::current_exception());
    return nullptr;
  }
}

void capsule_destructor(PyObject* capsule) {
  // Runs when the capsule dies, destroying the function and everything its lambda captured.
  delete static_cast<Fn*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// One shared method definition: callables differ only by the capsule passed as self, and
// METH_VARARGS makes args a tuple.
PyMethodDef g_trampoline_def = {"velnor_callback", call_trampoline, METH_VARARGS, nullptr};

// Cached attributes of the standard modules we call (GIL held). Leaked.
PyObject* cached_attr(PyObject** slot, const char* module, const char* name) {
  // Only a successful lookup fills the slot; after a failed import or attribute lookup it stays
  // null and the next call retries.
  if (!*slot) {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) return nullptr;
    *slot = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
  }
  return *slot;
}

PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
PyObject* g_ensure_future = nullptr;
PyObject* g_cancelled_error = nullptr;

PyObject* call_method0(PyObject* o, const char* name) {
  return PyObject_CallMethod(o, name, nullptr);
}

bool future_cancelled(PyObject* future) {
  PyObject* r = call_method0(future, "cancelled");
  if (!r) {
    PyErr_Clear();
    return true;  // a future we cannot ask is treated as gone
  }
  // Only a result that is definitely true counts as cancelled.
  bool c = PyObject_IsTrue(r) == 1;
  Py_DECREF(r);
  return c;
}

}  // namespace

PyObject* make_callable(std::function<PyObject*(PyObject* args)> fn) {
  auto* heap = new Fn(std::move(fn));
  PyObject* capsule = PyCapsule_New(heap, kCapsuleName, capsule_destructor);
  // No capsule means no destructor will run, so the function is freed here.
  if (!capsule) {
    delete heap;
    return nullptr;
  }
  PyObject* callable = PyCFunction_NewEx(&g_trampoline_def, capsule, nullptr);
  // The callable now holds its own reference to the capsule. If NewEx failed, this release
  // destroys the capsule and the function with it.
  Py_DECREF(capsule);
  return callable;
}

// Must run with the GIL on the loop's thread. The copied context makes callbacks scheduled later
// run with the caller's context variables.
std::optional<LoopContext> capture_loop() {
  PyObject* get_loop = cached_attr(&g_get_running_loop, "asyncio", "get_running_loop");
  if (!get_loop) return std::nullopt;
  Ref loop = Ref::steal(PyObject_CallNoArgs(get_loop));
  if (!loop) return std::nullopt;  // RuntimeError: no running event loop
  PyObject* copy = cached_attr(&g_copy_context, "contextvars", "copy_context");
  if (!copy) return std::nullopt;
  Ref ctx = Ref::steal(PyObject_CallNoArgs(copy));
  if (!ctx) return std::nullopt;
  return LoopContext{std::move(loop), std::move(ctx)};
}

bool call_soon_threadsafe(const LoopContext& lc, PyObject* fn) {
  // Calls loop.call_soon_threadsafe(fn, context=ctx). Any failure clears the error and returns
  // false.
  Ref method = Ref::steal(PyObject_GetAttrString(lc.loop.get(), "call_soon_threadsafe"));
  if (!method) {
    PyErr_Clear();
    return false;
  }
  Ref args = Ref::steal(PyTuple_Pack(1, fn));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs ||
      PyDict_SetItemString(kwargs.get(), "context", lc.context.get()) < 0) {
    PyErr_Clear();
    return false;
  }
  Ref handle = Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  if (!handle) {
    PyErr_Clear();  // loop closed: nobody is left to be told
    return false;
  }
  return true;
}

// Builds an instance of the velnor_sdk.exceptions class named for the error's kind, or
// RuntimeError(text) if that fails. Returns a new reference, or null.
PyObject* error_to_exception(const VelnorError& err) {
  std::string text = err.display();
  Ref py_text = Ref::steal(to_str(text));
  if (!py_text) {
    PyErr_Clear();
    // A message that cannot be converted becomes empty rather than aborting the report.
    py_text = Ref::steal(PyUnicode_FromString(""));
  }
  PyObject* result = nullptr;
  PyObject* module = PyImport_ImportModule("velnor_sdk.exceptions");
  if (module) {
    std::string name(VelnorError::class_name(err.kind()));
    PyObject* cls = PyObject_GetAttrString(module, name.c_str());
    Py_DECREF(module);
    if (cls) {
      result = call1(cls, py_text.get());
      Py_DECREF(cls);
    }
  }
  if (!result) {
    PyErr_Clear();  // the lookup failure is not the error being reported
    result = call1(PyExc_RuntimeError, py_text.get());
  } else if (!PyExceptionInstance_Check(result)) {
    // Not an exception: it is raised as a type, which Python refuses.
    Py_DECREF(result);
    result = PyObject_CallFunction(PyExc_TypeError, "s",
                                   "exceptions must derive from BaseException");
  }
  return result;
}

Ref error_to_exception_any_thread(const VelnorError& err) {
  Gil gil;
  // Takes the GIL itself; if it cannot be acquired, the result is an empty Ref.
  if (!gil) return {};
  return Ref::steal(error_to_exception(err));
}

namespace detail {

// Only a system_error carrying operation_aborted counts; any other exception returns false.
bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

PyObject* start_bridge(const std::shared_ptr<BridgeOp>& op) {
  Ref future = Ref::steal(call_method0(op->lc.loop.get(), "create_future"));
  if (!future) return nullptr;
  // Weak, so the callback does not keep the op alive; once the op is gone, a cancellation is
  // ignored.
  std::weak_ptr<BridgeOp> weak = op;
  Ref on_done = Ref::steal(make_callable([weak](PyObject* args) -> PyObject* {
    PyObject* fut = PyTuple_GetItem(args, 0);
    if (fut && future_cancelled(fut)) {
      if (auto op = weak.lock()) {
        // The signal is emitted on the op's strand, not on the loop thread that runs this
        // callback.
        asio::post(op->strand, [op] { op->cancel.emit(asio::cancellation_type::terminal); });
      }
    }
    Py_RETURN_NONE;
  }));
  if (!on_done) return nullptr;
  Ref r = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!r) return nullptr;
  r.reset_with_gil();
  on_done.reset_with_gil();
  // Kept so deliver can find the future; the caller receives its own new reference.
  op->future = future;  // copy under the GIL
  return future.release();
}

// May run on any thread. It returns without effect when there is no GIL, no future, or the future
// is already cancelled.
void deliver(const std::shared_ptr<BridgeOp>& op, const std::function<PyObject*()>& make,
             bool is_exception) {
  Gil gil;
  if (!gil) return;
  PyObject* future = op->future.get();
  if (!future || future_cancelled(future)) return;
  Ref value = Ref::steal(make());
  if (!value) {
    // Conversion failed: the future fails with that error instead.
    value = Ref::steal(PyErr_GetRaisedException());
    is_exception = true;
  }
  Ref fut = op->future;
  Ref setter = Ref::steal(make_callable([fut, value, is_exception](PyObject*) -> PyObject* {
    // Checked again on the loop, because the future may be cancelled between scheduling and
    // running.
    if (!future_cancelled(fut.get())) {
      PyObject* r = PyObject_CallMethod(fut.get(), is_exception ? "set_exception" : "set_result",
                                        "O", value.get());
      if (!r) {
        // The value was refused: fail the future with that refusal rather
        // than leave it pending forever.
        PyObject* refusal = PyErr_GetRaisedException();
        r = PyObject_CallMethod(fut.get(), "set_exception", "O", refusal);
        Py_XDECREF(refusal);
        if (!r) PyErr_Clear();
      }
      Py_XDECREF(r);
    }
    Py_RETURN_NONE;
  }));
  if (!setter) {
    PyErr_Clear();
    return;
  }
  // If scheduling fails, for example because the loop is closed, the outcome is dropped.
  call_soon_threadsafe(op->lc, setter.get());
}

void deliver_error(const std::shared_ptr<BridgeOp>& op, const VelnorError& err) {
  // err is captured by reference, which stays valid because deliver calls make before returning.
  deliver(op, [&err] { return error_to_exception(err); }, true);
}

void deliver_panic(const std::shared_ptr<BridgeOp>& op, std::exception_ptr e) {
  std::string text = panic_text(e);
  deliver(op, [&text] {
    PyObject* type = task_panic_type();
    // With no panic type, null is returned, and deliver uses the raised exception instead.
    if (!type) return static_cast<PyObject*>(nullptr);
    Ref msg = Ref::steal(to_str(text));
    return call1(type, msg.get());
  }, true);
}

}  // namespace detail

// Under the GIL, builds a start callable and schedules it on the loop. On the loop, it wraps the
// awaitable with ensure_future and attaches a done callback that sends the outcome. If the sender
// is dropped without sending, the result is an asyncio.CancelledError outcome.
asio::awaitable<PyOutcome> await_python(LoopContext lc, Ref awaitable) {
  auto [tx, rx] = rt::oneshot<PyOutcome>();
  {
    Gil gil;
    if (!gil) co_return PyOutcome{};
    // Shared so that start and its done callback refer to one sender.
    auto sender = std::make_shared<rt::OneshotSender<PyOutcome>>(std::move(tx));
    Ref loop = lc.loop;
    Ref start = Ref::steal(make_callable([sender, loop, awaitable](PyObject*) -> PyObject* {
      PyObject* ensure = cached_attr(&g_ensure_future, "asyncio", "ensure_future");
      if (!ensure) return nullptr;
      Ref args = Ref::steal(PyTuple_Pack(1, awaitable.get()));
      Ref kwargs = Ref::steal(PyDict_New());
      if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "loop", loop.get()) < 0)
        return nullptr;
      Ref task = Ref::steal(PyObject_Call(ensure, args.get(), kwargs.get()));
      if (!task) {
        // Failure to create the task is reported as an exception outcome, not as an error on the
        // loop.
        sender->send(PyOutcome{{}, Ref::steal(PyErr_GetRaisedException())});
        Py_RETURN_NONE;
      }
      auto done_sender = sender;
      Ref on_done = Ref::steal(make_callable([done_sender](PyObject* a) -> PyObject* {
        PyObject* t = PyTuple_GetItem(a, 0);
        if (!t || future_cancelled(t)) {
          // Dropping the sender tells the native side the task was cancelled.
          rt::OneshotSender<PyOutcome> gone = std::move(*done_sender);
          Py_RETURN_NONE;
        }
        // exception() is asked first; None means success, and result() is read only then.
        Ref exc = Ref::steal(call_method0(t, "exception"));
        if (!exc) {
          done_sender->send(PyOutcome{{}, Ref::steal(PyErr_GetRaisedException())});
        } else if (exc.get() != Py_None) {
          done_sender->send(PyOutcome{{}, std::move(exc)});
        } else {
          Ref res = Ref::steal(call_method0(t, "result"));
          if (res) done_sender->send(PyOutcome{std::move(res), {}});
          else done_sender->send(PyOutcome{{}, Ref::steal(PyErr_GetRaisedException())});
        }
        Py_RETURN_NONE;
      }));
      if (!on_done) return nullptr;
      Ref r = Ref::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", on_done.get()));
      if (!r) return nullptr;
      Py_RETURN_NONE;
    }));
    if (!start || !call_soon_threadsafe(lc, start.get())) {
      PyErr_Clear();
      // `start` is dropped here with the sender inside: the receiver sees the end.
    }
  }
  // Empty when the sender was destroyed without sending, which is how cancellation arrives.
  std::optional<PyOutcome> outcome = co_await rx.recv();
  if (outcome) co_return std::move(*outcome);
  Gil gil;
  if (!gil) co_return PyOutcome{};
  PyObject* cancelled = cached_attr(&g_cancelled_error, "asyncio", "CancelledError");
  Ref err = cancelled ? Ref::steal(PyObject_CallNoArgs(cancelled)) : Ref{};
  // If CancelledError cannot be built, the error raised while building it is returned instead.
  if (!err) err = Ref::steal(PyErr_GetRaisedException());
  co_return PyOutcome{{}, std::move(err)};
}

}  // namespace velnor::py
