// Python class RustToolRegistry.
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/callback.hpp"
#include "py/held.hpp"
#include "py/method.hpp"
#include "py/object.hpp"
#include "registry.hpp"
#include "registries/tool_registry.hpp"
#include "acp/values.hpp"
#include "values_py.hpp"

#include <memory>
#include <string>
#include <utility>

namespace velnor {

namespace {

using PyTools = ToolRegistry<ToolDefinition, py::Callback>;
using RegistryRef = std::shared_ptr<PyTools>;

// json.<fn>(arg), looked up on the module at each call so that a patched
// function is honoured. GIL held; null with an error set on failure.
PyObject* json_call(const char* fn, PyObject* arg) {
  static PyObject* json = nullptr;  // kept for the life of the process
  if (!json && !(json = PyImport_ImportModule("json"))) return nullptr;
  py::Ref f = py::Ref::steal(PyObject_GetAttrString(json, fn));
  return f ? py::call1(f.get(), arg) : nullptr;
}

// A str result as it is; anything else as its JSON text. GIL held.
py::PyOutcome result_text(PyObject* value) {
  if (PyUnicode_Check(value)) return {py::Ref::borrow(value), {}};
  py::Ref text = py::Ref::steal(json_call("dumps", value));
  if (!text) return py::raised();
  return {std::move(text), {}};
}

// Calls a tool with `input` (a JSON object) as its keyword arguments. GIL held.
PyObject* call_tool(PyObject* fn, const std::string& input) {
  py::Ref text = py::Ref::steal(py::to_str(input));
  py::Ref kwargs = text ? py::Ref::steal(json_call("loads", text.get())) : py::Ref{};
  if (!kwargs) return nullptr;
  // The input must be a JSON object; the tool is not called otherwise.
  if (!PyDict_Check(kwargs.get())) {
    py::raise_arg_type("input_json", "a JSON object", kwargs.get());
    return nullptr;
  }
  py::Ref no_args = py::Ref::steal(PyTuple_New(0));
  return no_args ? PyObject_Call(fn, no_args.get(), kwargs.get()) : nullptr;
}

// What invoke() hands back for the tool's outcome: its result text, or the
// exception it raised, unchanged. GIL held.
py::PyOutcome finish(const py::PyOutcome& outcome) {
  if (!outcome.ok()) return outcome;
  // A plain function works as a tool: its value is the result.
  return result_text(outcome.value.get());
}

// The result text, or the Python exception raised on the way, which reaches
// the caller unchanged.
asio::awaitable<Result<py::PyOutcome>> invoke_body(RegistryRef tools, std::string name,
                                                   std::string input, py::LoopContext lc) {
  auto found = co_await tools->find(std::move(name));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The registry is unlocked from here on: the tool may call it.
  const PyTools::ToolPtr tool = std::move(*found);
  py::PyOutcome outcome = co_await py::run_callback(
      lc, tool->callback, [&input](PyObject* fn) -> PyObject* { return call_tool(fn, input); });
  py::Gil gil;
  if (!gil) co_return std::unexpected(VelnorError::cancelled());
  if (outcome.ok() && !outcome.value) co_return std::unexpected(VelnorError::cancelled());
  py::PyOutcome out = finish(outcome);
  outcome.value.reset_with_gil();
  outcome.error.reset_with_gil();
  co_return out;
}

// A coroutine tool is run from this thread, the caller's loop, without a trip
// through the runtime: it starts at once, and when it finishes without
// suspending (most do) the result is at hand. nullopt when the tool is not a
// coroutine tool that can be found right now (the registry is busy, or no
// such tool): invoke() then takes the runtime's way. GIL held.
std::optional<PyObject*> invoke_on_loop(const RegistryRef& tools, const std::string& name,
                                        const std::string& input, const py::LoopContext& lc) {
  auto found = tools->try_find(name);
  if (!found || !*found || !(*found)->callback.coroutine_function) return std::nullopt;
  const PyTools::ToolPtr tool = std::move(*found);
  py::Started started = py::start_on_loop(
      lc, tool->callback, [&input](PyObject* fn) -> PyObject* { return call_tool(fn, input); });
  if (!started.pending) return py::finished_future(lc.loop.get(), finish(started.outcome));
  py::Ref future = py::Ref::steal(PyObject_CallMethod(lc.loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  bool added = py::on_done(started.pending.get(), [future = future](py::PyOutcome outcome) mutable {
    py::Ref done = py::Ref::steal(PyObject_CallMethod(future.get(), "done", nullptr));
    if (done && !PyObject_IsTrue(done.get())) {  // the caller may have cancelled it
      py::PyOutcome out = finish(outcome);
      py::Ref r = out.ok() ? py::Ref::steal(PyObject_CallMethod(future.get(), "set_result", "O",
                                                                out.value.get()))
                           : py::Ref::steal(PyObject_CallMethod(future.get(), "set_exception", "O",
                                                                out.error.get()));
    }
    PyErr_Clear();
  });
  if (!added) return nullptr;
  // Cancelling the invocation cancels the tool.
  added = py::on_done(future.get(), [task = started.pending](py::PyOutcome) mutable {
    py::Ref r = py::Ref::steal(PyObject_CallMethod(task.get(), "cancel", nullptr));
    PyErr_Clear();
  });
  if (!added) return nullptr;
  return future.release();
}

asio::awaitable<Result<std::monostate>> register_body(RegistryRef tools, ToolDefinition definition,
                                                      py::Callback callback) {
  co_await tools->add(std::move(definition), std::move(callback));
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> unregister_body(RegistryRef tools, std::string name) {
  co_await tools->remove(std::move(name));
  co_return std::monostate{};
}

asio::awaitable<Result<std::vector<std::string>>> list_body(RegistryRef tools) {
  co_return co_await tools->names();
}

// The Python object: the registry, and the callables its tools hold.
struct RegistryObject {
  RegistryRef tools;
  std::shared_ptr<py::Holdings> held;
};

RegistryRef registry_of(PyObject* self) { return py::value_of<RegistryObject>(self).tools; }

PyObject* registry_new() {
  return py::new_instance(
      RegistryObject{std::make_shared<PyTools>(), std::make_shared<py::Holdings>()});
}

PyObject* registry_register(PyObject* self, ToolDefinition definition, PyObject* callback) {
  return py::with_shared(self, [&] {
    return py::spawn_awaitable(
        [tools = registry_of(self), d = std::move(definition),
         cb = py::make_callback(callback, *py::value_of<RegistryObject>(self).held)]() mutable {
          return register_body(std::move(tools), std::move(d), std::move(cb));
        });
  });
}

PyObject* registry_unregister(PyObject* self, std::string name) {
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([tools = registry_of(self), n = std::move(name)]() mutable {
      return unregister_body(std::move(tools), std::move(n));
    });
  });
}

PyObject* registry_list_tools(PyObject* self) {
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([tools = registry_of(self)] { return list_body(tools); });
  });
}

PyObject* registry_invoke(PyObject* self, std::string name, std::string input) {
  // The tool's coroutine runs on the caller's loop, under its context.
  auto lc = py::capture_loop();
  if (!lc) return nullptr;
  if (auto at_once = invoke_on_loop(registry_of(self), name, input, *lc)) return *at_once;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([tools = registry_of(self), n = std::move(name),
                                i = std::move(input), l = std::move(*lc)]() mutable {
      return invoke_body(std::move(tools), std::move(n), std::move(i), std::move(l));
    });
  });
}

// Tools may refer back to the registry (a closure over it, a bound method of
// its owner): the cycle is the collector's to break. An invocation still
// running then fails with the RuntimeError of a released callback.
int registry_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return py::value_of<RegistryObject>(self).held->traverse(visit, arg);
}

int registry_clear(PyObject* self) {
  py::value_of<RegistryObject>(self).held->clear();
  return 0;
}

PyMethodDef g_registry_methods[] = {
    py::method<"register", registry_register,
               py::Arg<"definition", extract_tool_definition>,
               py::Arg<"callback", py::any_object>>(
        "Register a tool with its definition and Python callback."),
    py::method<"unregister", registry_unregister, py::Arg<"name", py::extract_text>>(
        "Remove a registered tool by name."),
    py::method<"list_tools", registry_list_tools>("List all registered tool names."),
    py::method<"invoke", registry_invoke, py::Arg<"name", py::extract_text>,
               py::Arg<"input_json", py::extract_text>>(
        "Invoke a tool by name with the given JSON input string.\n\n"
        "Parses `input_json` as a dict and calls the registered async Python\n"
        "callback with keyword arguments. Returns the stringified result."),
    py::kMethodsEnd,
};

using RegistryNew = py::Constructor<"RustToolRegistry", registry_new>;

PyType_Slot g_registry_slots[] = {
    VELNOR_CONSTRUCTOR_SLOTS(RegistryNew,
                             "Tool registry exposed to Python: manages tool definitions "
                             "and their Python callbacks."),
    {Py_tp_dealloc, reinterpret_cast<void*>(py::gc_dealloc<RegistryObject, registry_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(registry_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(registry_clear)},
    {Py_tp_methods, g_registry_methods},
    {0, nullptr},
};

PyType_Spec g_registry_spec = {"RustToolRegistry", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                               g_registry_slots};

}  // namespace

int register_tools(PyObject* module) {
  return py::add_type(module, "RustToolRegistry", py::create_type<RegistryObject>(&g_registry_spec));
}

}  // namespace velnor
