// Python classes HookType and RustHookDispatcher.
#include "registries/hook_dispatcher.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/callback.hpp"
#include "py/enum.hpp"
#include "py/held.hpp"
#include "py/method.hpp"
#include "py/object.hpp"
#include "registry.hpp"

#include "runtime/runtime.hpp"

#include <asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velnor {

namespace {

using PyHooks = HookDispatcher<py::Callback>;
using DispatcherRef = std::shared_ptr<PyHooks>;

const py::EnumSpec kHookTypeSpec{"HookType", "Hook types corresponding to ACP lifecycle events.",
                                 kHookTypeNames};

// json.<fn>(arg), looked up on the module at each call so that a patched
// function is honoured. GIL held; null with an error set on failure.
PyObject* json_call(const char* fn, PyObject* arg) {
  static PyObject* json = nullptr;  // kept for the life of the process
  if (!json && !(json = PyImport_ImportModule("json"))) return nullptr;
  py::Ref f = py::Ref::steal(PyObject_GetAttrString(json, fn));
  return f ? py::call1(f.get(), arg) : nullptr;
}

// The context text a hook's value stands for: nullopt keeps the current
// context (None, or a value that cannot be encoded). GIL held; clears errors.
std::optional<std::string> replacement(PyObject* value) {
  if (value == Py_None) return std::nullopt;
  py::Ref text = py::Ref::steal(json_call("dumps", value));
  Py_ssize_t n = 0;
  const char* p = text && PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8AndSize(text.get(), &n)
                                                      : nullptr;
  if (!p) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(p, static_cast<std::size_t>(n));
}

// Calls a hook with the decoded context. GIL held.
PyObject* call_hook(PyObject* fn, const std::string& context) {
  py::Ref text = py::Ref::steal(py::to_str(context));
  py::Ref decoded = text ? py::Ref::steal(json_call("loads", text.get())) : py::Ref{};
  return decoded ? py::call1(fn, decoded.get()) : nullptr;
}

// What a hook's outcome does: the replacement context, or nullopt to keep it.
// An Exception from the hook is swallowed (the hook then leaves the context as
// it was); anything else ends the dispatch in `stop`. GIL held.
std::optional<std::string> apply(py::PyOutcome& outcome, py::PyOutcome& stop) {
  std::optional<std::string> out;
  if (py::must_propagate(outcome)) {
    stop = std::move(outcome);
  } else if (outcome.ok() && outcome.value) {
    out = replacement(outcome.value.get());
  }
  outcome.value.reset_with_gil();
  outcome.error.reset_with_gil();
  return out;
}

// Runs one hook over `context` (see apply).
asio::awaitable<std::optional<std::string>> run_hook(const py::LoopContext& lc,
                                                     const py::Callback& hook,
                                                     const std::string& context,
                                                     py::PyOutcome& stop) {
  py::PyOutcome outcome = co_await py::run_callback(
      lc, hook, [&context](PyObject* fn) -> PyObject* { return call_hook(fn, context); });
  py::Gil gil;
  if (!gil) co_return std::nullopt;
  co_return apply(outcome, stop);
}

// A dispatch over coroutine hooks only, run from the caller's loop thread
// without a trip through the runtime: each hook starts at once, and a hook
// that suspends is finished on the loop before the next one starts.
struct LoopDispatch : std::enable_shared_from_this<LoopDispatch> {
  std::vector<PyHooks::CallbackPtr> hooks;
  std::size_t next = 0;
  std::string context;
  py::LoopContext lc;
  py::Ref future;   // what dispatch() returned
  py::Ref pending;  // the task of the hook that suspended

  // Runs hooks until one suspends or all are done. GIL held, loop thread.
  void advance() {
    py::PyOutcome stop;
    while (next < hooks.size()) {
      py::Started started = py::start_on_loop(
          lc, *hooks[next], [this](PyObject* fn) -> PyObject* { return call_hook(fn, context); });
      if (started.pending) {
        pending = std::move(started.pending);
        bool added = py::on_done(pending.get(), [self = shared_from_this()](py::PyOutcome o) {
          self->pending.reset_with_gil();
          self->finish_hook(o);
        });
        if (!added) complete(py::raised());
        return;
      }
      if (!finish_hook(started.outcome, /*go_on=*/false)) return;
    }
    py::Ref text = py::Ref::steal(py::to_str(context));
    complete(text ? py::PyOutcome{std::move(text), {}} : py::raised());
  }

  // Applies a hook's outcome; then either goes on with the next hook (from
  // a done-callback) or returns whether the caller may. GIL held.
  bool finish_hook(py::PyOutcome& outcome, bool go_on = true) {
    if (is_done()) return false;  // the caller cancelled the dispatch
    py::PyOutcome stop;
    std::optional<std::string> replaced = apply(outcome, stop);
    if (stop.error) {
      complete(stop);
      return false;
    }
    if (replaced) context = std::move(*replaced);
    ++next;
    if (go_on) advance();
    return true;
  }

  bool is_done() {
    py::Ref done = py::Ref::steal(PyObject_CallMethod(future.get(), "done", nullptr));
    PyErr_Clear();
    return !done || PyObject_IsTrue(done.get());
  }

  void complete(const py::PyOutcome& outcome) {
    if (is_done()) return;
    py::Ref r = outcome.ok() ? py::Ref::steal(PyObject_CallMethod(future.get(), "set_result", "O",
                                                                  outcome.value.get()))
                             : py::Ref::steal(PyObject_CallMethod(future.get(), "set_exception",
                                                                  "O", outcome.error.get()));
    PyErr_Clear();
  }
};

// dispatch() from the caller's loop when every hook of the snapshot is a
// coroutine function and the list is free right now; nullopt otherwise (plain
// hooks run on the runtime's blocking pool). GIL held.
PyObject* dispatch_plain(std::vector<PyHooks::CallbackPtr> snapshot, std::string context,
                         const py::LoopContext& lc);

std::optional<PyObject*> dispatch_on_loop(const DispatcherRef& hooks, HookType type,
                                          std::string context, const py::LoopContext& lc) {
  auto snapshot = hooks->try_snapshot(type);
  if (!snapshot) return std::nullopt;
  std::size_t plain = 0;
  for (const auto& hook : *snapshot) plain += hook->coroutine_function ? 0 : 1;
  if (plain == snapshot->size() && plain > 0) {
    return dispatch_plain(std::move(*snapshot), std::move(context), lc);
  }
  if (plain > 0) return std::nullopt;
  auto run = std::make_shared<LoopDispatch>();
  run->hooks = std::move(*snapshot);
  run->context = std::move(context);
  run->lc = lc;
  run->future = py::Ref::steal(PyObject_CallMethod(lc.loop.get(), "create_future", nullptr));
  if (!run->future) return nullptr;
  // Cancelling the dispatch cancels the hook that is running.
  bool added = py::on_done(run->future.get(), [weak = std::weak_ptr<LoopDispatch>(run)](py::PyOutcome) {
    if (auto self = weak.lock(); self && self->pending) {
      py::Ref r = py::Ref::steal(PyObject_CallMethod(self->pending.get(), "cancel", nullptr));
      PyErr_Clear();
    }
  });
  if (!added) return nullptr;
  py::Ref future = run->future;
  run->advance();
  return future.release();
}

using Snapshot = std::vector<PyHooks::CallbackPtr>;

// Runs the plain hooks from `i` on, in this thread, up to the first
// coroutine hook, the first hook whose value must be awaited (left in
// `awaitable`, for the loop) or the end; returns where it stopped. GIL held.
std::size_t run_plain(const Snapshot& hooks, std::size_t i, std::string& context,
                      py::PyOutcome& stop, py::Ref& awaitable) {
  for (; i < hooks.size() && !hooks[i]->coroutine_function; ++i) {
    py::Ref value = py::Ref::steal(
        py::call_held(*hooks[i], [&context](PyObject* fn) { return call_hook(fn, context); }));
    if (value && PyObject_HasAttrString(value.get(), "__await__")) {
      awaitable = std::move(value);
      return i;
    }
    py::PyOutcome outcome = value ? py::PyOutcome{std::move(value), {}} : py::raised();
    std::optional<std::string> replaced = apply(outcome, stop);
    if (stop.error) return i;
    if (replaced) context = std::move(*replaced);
  }
  return i;
}

// The final context as a str, or the exception a hook ended the dispatch
// with: the hooks from `i` on, after awaiting `awaitable` (what hook i
// returned) when there is one.
asio::awaitable<Result<py::PyOutcome>> dispatch_from(Snapshot snapshot, std::size_t i,
                                                     py::Ref awaitable, std::string context,
                                                     py::LoopContext lc) {
  py::PyOutcome stop;
  while (i < snapshot.size() || awaitable) {
    if (awaitable) {
      py::LoopContext loop;
      {
        py::Gil gil;
        if (!gil) co_return std::unexpected(VelnorError::cancelled());
        loop = lc;
      }
      py::PyOutcome outcome = co_await py::await_python(std::move(loop), std::move(awaitable));
      py::Gil gil;
      if (!gil) co_return std::unexpected(VelnorError::cancelled());
      std::optional<std::string> replaced = apply(outcome, stop);
      if (stop.error) co_return std::move(stop);
      if (replaced) context = std::move(*replaced);
      ++i;
    } else if (snapshot[i]->coroutine_function) {
      std::optional<std::string> replaced = co_await run_hook(lc, *snapshot[i], context, stop);
      if (stop.error) co_return std::move(stop);
      if (replaced) context = std::move(*replaced);
      ++i;
    } else {
      // A run of plain hooks goes to the blocking pool in one visit that
      // takes the GIL once, instead of one round trip per hook.
      i = co_await rt::run_blocking([&snapshot, i, &context, &stop, &awaitable] {
        py::Gil gil;
        if (!gil) return snapshot.size();
        return run_plain(snapshot, i, context, stop, awaitable);
      });
      if (stop.error) co_return std::move(stop);
    }
  }
  py::Gil gil;
  if (!gil) co_return std::unexpected(VelnorError::cancelled());
  py::Ref text = py::Ref::steal(py::to_str(context));
  if (!text) co_return py::raised();
  co_return py::PyOutcome{std::move(text), {}};
}

asio::awaitable<Result<py::PyOutcome>> dispatch_body(DispatcherRef hooks, HookType type,
                                                     std::string context, py::LoopContext lc) {
  Snapshot snapshot = co_await hooks->snapshot(type);
  co_return co_await dispatch_from(std::move(snapshot), 0, py::Ref{}, std::move(context),
                                   std::move(lc));
}

// Sets `future` (on its loop's thread) to the outcome, unless it is done
// already (cancelled by its caller). GIL held.
void settle(PyObject* future, const Result<py::PyOutcome>& outcome) {
  py::Ref done = py::Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done || PyObject_IsTrue(done.get())) {
    PyErr_Clear();
    return;
  }
  py::Ref error;
  if (!outcome) error = py::Ref::steal(py::error_to_exception(outcome.error()));
  else if (outcome->error) error = outcome->error;
  py::Ref r = error ? py::Ref::steal(PyObject_CallMethod(future, "set_exception", "O", error.get()))
                    : py::Ref::steal(PyObject_CallMethod(future, "set_result", "O",
                                                         outcome->value.get()));
  PyErr_Clear();
}

// dispatch() of plain hooks waits for them right where it was called, with
// the GIL released, for up to rt::wait::kHookAnswer (as the wait policy
// allows) before it returns a pending future. Hooks that finish in that time
// cost no wake-up of the caller's thread (on a virtual machine an idle CPU's
// wake-up costs several times a short hook's work); the loop is held up by
// at most this much, where calling the hook inline would hold it up for all
// of the hook's time. The blocking thread watches as long for the next
// dispatch.

// The outcome of a plain-hook job, between the job and dispatch(): left
// here while dispatch() still waits for it, posted to the caller's loop once
// dispatch() has returned.
struct Handoff {
  enum State : int { Waiting, Done, Elsewhere };
  std::atomic<int> state{Waiting};
  Result<py::PyOutcome> outcome = std::unexpected(VelnorError::cancelled());

  // The job's side. True when the waiting caller takes `result`; false (and
  // `result` untouched) when the caller has gone on.
  bool leave(Result<py::PyOutcome>& result) {
    outcome = std::move(result);
    int expected = Waiting;
    if (state.compare_exchange_strong(expected, Done, std::memory_order_acq_rel)) return true;
    result = std::move(outcome);
    return false;
  }
  // Either side: the outcome will reach the loop another way.
  void elsewhere() {
    int expected = Waiting;
    state.compare_exchange_strong(expected, Elsewhere, std::memory_order_acq_rel);
  }
  // dispatch()'s side, GIL held: waits (with it released) for up to
  // rt::wait::kHookAnswer, then settles `future` if the outcome came.
  void wait_and_settle(PyObject* future) {
    py::without_gil([this] {
      rt::spin_for(rt::wait::kHookAnswer,
                   [this] { return state.load(std::memory_order_acquire) != Waiting; });
    });
    int expected = Waiting;
    if (state.compare_exchange_strong(expected, Elsewhere, std::memory_order_acq_rel) ||
        expected != Done) {
      return;
    }
    settle(future, outcome);
    outcome = std::unexpected(VelnorError::cancelled());  // its references go with the GIL held
  }
};

PyObject* dispatch_plain(Snapshot snapshot, std::string context, const py::LoopContext& lc) {
  rt::Runtime* runtime = rt::Runtime::get();
  if (!runtime) return nullptr;
  py::Ref future = py::Ref::steal(PyObject_CallMethod(lc.loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  auto handoff = std::make_shared<Handoff>();
  runtime->spawn_blocking([snapshot = std::move(snapshot), context = std::move(context),
                           lc = py::LoopContext(lc), future, handoff]() mutable {
    // Every Python reference of this job is used and dropped under one hold
    // of the GIL: taking it again later, only to change a reference count,
    // would wait for the loop's thread, which is running by then.
    py::LoopPort::Job deliver;
    std::shared_ptr<py::LoopPort> port = lc.port;
    {
      py::Gil gil;
      if (!gil) return;
      py::PyOutcome stop;
      py::Ref awaitable;
      Result<py::PyOutcome> outcome = std::unexpected(VelnorError::cancelled());
      std::size_t i = run_plain(snapshot, 0, context, stop, awaitable);
      if (stop.error) {
        outcome = std::move(stop);
      } else if (i >= snapshot.size() && !awaitable) {
        py::Ref text = py::Ref::steal(py::to_str(context));
        outcome = text ? py::PyOutcome{std::move(text), {}} : py::raised();
      }
      if (awaitable) {
        // Rare: a plain hook handed back an awaitable. The rest goes the
        // runtime's way, then back to the loop.
        handoff->elsewhere();
        asio::co_spawn(rt::Runtime::get()->executor(),
                       dispatch_from(std::move(snapshot), i, std::move(awaitable),
                                     std::move(context), lc),
                       [lc, future](std::exception_ptr, Result<py::PyOutcome> r) mutable {
                         auto shared = std::make_shared<Result<py::PyOutcome>>(std::move(r));
                         py::run_on_loop(lc, [future, shared] { settle(future.get(), *shared); });
                       });
      } else if (handoff->leave(outcome)) {
        rt::linger_after_job(rt::wait::kHookAnswer);
      } else {
        auto shared = std::make_shared<Result<py::PyOutcome>>(std::move(outcome));
        deliver = [future = std::move(future), shared] { settle(future.get(), *shared); };
        if (!port) py::run_on_loop(lc, std::move(deliver));
      }
      lc.loop.reset_with_gil();
      lc.context.reset_with_gil();
      future.reset_with_gil();
    }
    // Posted with the GIL released, so that the loop's thread finds it free,
    // and with this thread idle, so that the loop's next dispatch finds it.
    if (deliver && port) {
      rt::after_blocking_job([port = std::move(port), deliver = std::move(deliver)]() mutable {
        port->post(std::move(deliver));
      });
    }
  });
  handoff->wait_and_settle(future.get());
  return future.release();
}

asio::awaitable<Result<std::monostate>> register_body(DispatcherRef hooks, HookType type,
                                                      py::Callback callback,
                                                      std::int32_t priority) {
  co_await hooks->add(type, std::move(callback), priority);
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> clear_body(DispatcherRef hooks, HookType type) {
  co_await hooks->clear(type);
  co_return std::monostate{};
}

// The Python object: the dispatcher, and the callables its hooks hold.
struct DispatcherObject {
  DispatcherRef hooks;
  std::shared_ptr<py::Holdings> held;
};

DispatcherRef dispatcher_of(PyObject* self) { return py::value_of<DispatcherObject>(self).hooks; }

PyObject* dispatcher_new() {
  return py::new_instance(
      DispatcherObject{std::make_shared<PyHooks>(), std::make_shared<py::Holdings>()});
}

PyObject* dispatcher_register(PyObject* self, HookType type, PyObject* callback,
                              std::int32_t priority) {
  return py::with_shared(self, [&] {
    return py::spawn_awaitable(
        [hooks = dispatcher_of(self), type,
         cb = py::make_callback(callback, *py::value_of<DispatcherObject>(self).held),
         priority]() mutable { return register_body(std::move(hooks), type, std::move(cb), priority); });
  });
}

PyObject* dispatcher_dispatch(PyObject* self, HookType type, std::string context) {
  // The hooks' coroutines run on the caller's loop, under its context.
  auto lc = py::capture_loop();
  if (!lc) return nullptr;
  if (auto at_once = dispatch_on_loop(dispatcher_of(self), type, context, *lc)) return *at_once;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([hooks = dispatcher_of(self), type, c = std::move(context),
                                l = std::move(*lc)]() mutable {
      return dispatch_body(std::move(hooks), type, std::move(c), std::move(l));
    });
  });
}

PyObject* dispatcher_clear(PyObject* self, HookType type) {
  return py::with_shared(self, [&] {
    return py::spawn_awaitable(
        [hooks = dispatcher_of(self), type]() mutable { return clear_body(hooks, type); });
  });
}

// Hooks may refer back to the dispatcher (a closure over it, a bound method
// of its owner): the cycle is the collector's to break. A dispatch still
// running then skips the hooks it has not reached.
int dispatcher_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return py::value_of<DispatcherObject>(self).held->traverse(visit, arg);
}

int dispatcher_clear_refs(PyObject* self) {
  py::value_of<DispatcherObject>(self).held->clear();
  return 0;
}

using HookTypeArg = py::Arg<"hook_type", py::extract_enum<HookType>>;

PyMethodDef g_dispatcher_methods[] = {
    py::method<"register", dispatcher_register, HookTypeArg,
               py::Arg<"callback", py::any_object>,
               py::Arg<"priority", py::or_value<py::extract_i32, 0>, "0">>(
        "Register a hook callback for the given hook type."),
    py::method<"dispatch", dispatcher_dispatch, HookTypeArg,
               py::Arg<"context_json", py::extract_text>>(
        "Dispatch all hooks of the given type with the provided context.\n\n"
        "Returns the (possibly modified) context dict after all hooks run.\n"
        "Hooks are invoked in priority order. A hook may return `None` to\n"
        "pass the context through unchanged, or return a modified dict."),
    py::method<"clear", dispatcher_clear, HookTypeArg>("Remove all hooks of a given type."),
    py::kMethodsEnd,
};

using DispatcherNew = py::Constructor<"RustHookDispatcher", dispatcher_new>;

PyType_Slot g_dispatcher_slots[] = {
    VELNOR_CONSTRUCTOR_SLOTS(DispatcherNew, "Hook dispatcher exposed to Python."),
    {Py_tp_dealloc,
     reinterpret_cast<void*>(py::gc_dealloc<DispatcherObject, dispatcher_clear_refs>)},
    {Py_tp_traverse, reinterpret_cast<void*>(dispatcher_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dispatcher_clear_refs)},
    {Py_tp_methods, g_dispatcher_methods},
    {0, nullptr},
};

PyType_Spec g_dispatcher_spec = {"RustHookDispatcher", 0, 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_dispatcher_slots};

}  // namespace

int register_hooks(PyObject* module) {
  if (py::add_type(module, "HookType", py::create_enum_type<HookType>(kHookTypeSpec)) < 0)
    return -1;
  return py::add_type(module, "RustHookDispatcher",
                      py::create_type<DispatcherObject>(&g_dispatcher_spec));
}

}  // namespace velnor
