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

// Runs one hook over `context`: the replacement context, or nullopt to keep
// it. An Exception from the hook is swallowed (the hook then leaves the
// context as it was); anything else ends the dispatch in `stop`.
asio::awaitable<std::optional<std::string>> run_hook(const py::LoopContext& lc,
                                                     const py::Callback& hook,
                                                     const std::string& context,
                                                     py::PyOutcome& stop) {
  py::PyOutcome outcome =
      co_await py::run_callback(lc, hook, [&context](PyObject* fn) -> PyObject* {
        py::Ref text = py::Ref::steal(py::to_str(context));
        py::Ref decoded = text ? py::Ref::steal(json_call("loads", text.get())) : py::Ref{};
        return decoded ? py::call1(fn, decoded.get()) : nullptr;
      });
  py::Gil gil;
  if (!gil) co_return std::nullopt;
  std::optional<std::string> out;
  if (py::must_propagate(outcome)) {
    stop = std::move(outcome);
  } else if (outcome.ok() && outcome.value) {
    out = replacement(outcome.value.get());
  }
  outcome.value.reset_with_gil();
  outcome.error.reset_with_gil();
  co_return out;
}

// The final context as a str, or the exception a hook ended the dispatch with.
asio::awaitable<Result<py::PyOutcome>> dispatch_body(DispatcherRef hooks, HookType type,
                                                     std::string context, py::LoopContext lc) {
  py::PyOutcome stop;
  auto snapshot = co_await hooks->snapshot(type);
  for (const PyHooks::CallbackPtr& hook : snapshot) {
    std::optional<std::string> replaced = co_await run_hook(lc, *hook, context, stop);
    if (stop.error) co_return std::move(stop);
    if (replaced) context = std::move(*replaced);
  }
  py::Gil gil;
  if (!gil) co_return std::unexpected(VelnorError::cancelled());
  py::Ref text = py::Ref::steal(py::to_str(context));
  if (!text) co_return py::raised();
  co_return py::PyOutcome{std::move(text), {}};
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
