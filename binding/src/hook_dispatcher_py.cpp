// Python classes HookType and RustHookDispatcher.
#include "registries/hook_dispatcher.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/callback.hpp"
#include "py/enum.hpp"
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

DispatcherRef dispatcher_of(PyObject* self) { return py::value_of<DispatcherRef>(self); }

PyObject* dispatcher_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("RustHookDispatcher", args, kwargs, {}, 0)) return nullptr;
  return py::new_instance(std::make_shared<PyHooks>());
}

PyObject* dispatcher_register(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("register", args, kwargs, {"hook_type", "callback", "priority"}, 2);
  if (!a) return nullptr;
  auto type = py::extract_enum<HookType>((*a)[0], "hook_type");
  if (!type) return nullptr;
  std::optional<std::int32_t> priority = 0;
  if ((*a)[2] && !(priority = py::extract_i32((*a)[2], "priority"))) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([hooks = dispatcher_of(self), t = *type,
                                cb = py::make_callback((*a)[1]), p = *priority]() mutable {
      return register_body(std::move(hooks), t, std::move(cb), p);
    });
  });
}

PyObject* dispatcher_dispatch(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("dispatch", args, kwargs, {"hook_type", "context_json"}, 2);
  if (!a) return nullptr;
  auto type = py::extract_enum<HookType>((*a)[0], "hook_type");
  if (!type) return nullptr;
  auto context = py::extract_text((*a)[1], "context_json");
  if (!context) return nullptr;
  // The hooks' coroutines run on the caller's loop, under its context.
  auto lc = py::capture_loop();
  if (!lc) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([hooks = dispatcher_of(self), t = *type, c = std::move(*context),
                                l = std::move(*lc)]() mutable {
      return dispatch_body(std::move(hooks), t, std::move(c), std::move(l));
    });
  });
}

PyObject* dispatcher_clear(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("clear", args, kwargs, {"hook_type"}, 1);
  if (!a) return nullptr;
  auto type = py::extract_enum<HookType>((*a)[0], "hook_type");
  if (!type) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable(
        [hooks = dispatcher_of(self), t = *type]() mutable { return clear_body(hooks, t); });
  });
}

#define VELNOR_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef g_dispatcher_methods[] = {
    {"register", VELNOR_METHOD(dispatcher_register), METH_VARARGS | METH_KEYWORDS,
     "register($self, hook_type, callback, priority=0)\n--\n\n"
     "Register a hook callback for the given hook type."},
    {"dispatch", VELNOR_METHOD(dispatcher_dispatch), METH_VARARGS | METH_KEYWORDS,
     "dispatch($self, hook_type, context_json)\n--\n\n"
     "Dispatch all hooks of the given type with the provided context.\n\n"
     "Returns the (possibly modified) context dict after all hooks run.\n"
     "Hooks are invoked in priority order. A hook may return `None` to\n"
     "pass the context through unchanged, or return a modified dict."},
    {"clear", VELNOR_METHOD(dispatcher_clear), METH_VARARGS | METH_KEYWORDS,
     "clear($self, hook_type)\n--\n\nRemove all hooks of a given type."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_dispatcher_slots[] = {
    {Py_tp_doc, const_cast<char*>("RustHookDispatcher()\n--\n\n"
                                  "Hook dispatcher exposed to Python.")},
    {Py_tp_new, reinterpret_cast<void*>(dispatcher_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<DispatcherRef>)},
    {Py_tp_methods, g_dispatcher_methods},
    {0, nullptr},
};

PyType_Spec g_dispatcher_spec = {"RustHookDispatcher", 0, 0, Py_TPFLAGS_DEFAULT,
                                 g_dispatcher_slots};

}  // namespace

int register_hooks(PyObject* module) {
  if (py::add_type(module, "HookType", py::create_enum_type<HookType>(kHookTypeSpec)) < 0)
    return -1;
  return py::add_type(module, "RustHookDispatcher",
                      py::create_type<DispatcherRef>(&g_dispatcher_spec));
}

}  // namespace velnor
