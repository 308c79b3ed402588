// Python class RustToolRegistry.
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/callback.hpp"
#include "py/object.hpp"
#include "registry.hpp"
#include "registries/tool_registry.hpp"
#include "base/values.hpp"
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

RegistryRef registry_of(PyObject* self) { return py::value_of<RegistryRef>(self); }

PyObject* registry_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("RustToolRegistry", args, kwargs, {}, 0)) return nullptr;
  return py::new_instance(std::make_shared<PyTools>());
}

PyObject* registry_register(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("register", args, kwargs, {"definition", "callback"}, 2);
  if (!a) return nullptr;
  auto definition = extract_tool_definition((*a)[0], "definition");
  if (!definition) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([tools = registry_of(self), d = std::move(*definition),
                                cb = py::make_callback((*a)[1])]() mutable {
      return register_body(std::move(tools), std::move(d), std::move(cb));
    });
  });
}

PyObject* registry_unregister(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("unregister", args, kwargs, {"name"}, 1);
  if (!a) return nullptr;
  auto name = py::extract_text((*a)[0], "name");
  if (!name) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([tools = registry_of(self), n = std::move(*name)]() mutable {
      return unregister_body(std::move(tools), std::move(n));
    });
  });
}

PyObject* registry_list_tools(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("list_tools", args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([tools = registry_of(self)] { return list_body(tools); });
  });
}

PyObject* registry_invoke(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("invoke", args, kwargs, {"name", "input_json"}, 2);
  if (!a) return nullptr;
  auto name = py::extract_text((*a)[0], "name");
  if (!name) return nullptr;
  auto input = py::extract_text((*a)[1], "input_json");
  if (!input) return nullptr;
  // The tool's coroutine runs on the caller's loop, under its context.
  auto lc = py::capture_loop();
  if (!lc) return nullptr;
  if (auto at_once = invoke_on_loop(registry_of(self), *name, *input, *lc)) return *at_once;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([tools = registry_of(self), n = std::move(*name),
                                i = std::move(*input), l = std::move(*lc)]() mutable {
      return invoke_body(std::move(tools), std::move(n), std::move(i), std::move(l));
    });
  });
}

#define VELNOR_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef g_registry_methods[] = {
    {"register", VELNOR_METHOD(registry_register), METH_VARARGS | METH_KEYWORDS,
     "register($self, definition, callback)\n--\n\n"
     "Register a tool with its definition and Python callback."},
    {"unregister", VELNOR_METHOD(registry_unregister), METH_VARARGS | METH_KEYWORDS,
     "unregister($self, name)\n--\n\nRemove a registered tool by name."},
    {"list_tools", VELNOR_METHOD(registry_list_tools), METH_VARARGS | METH_KEYWORDS,
     "list_tools($self)\n--\n\nList all registered tool names."},
    {"invoke", VELNOR_METHOD(registry_invoke), METH_VARARGS | METH_KEYWORDS,
     "invoke($self, name, input_json)\n--\n\n"
     "Invoke a tool by name with the given JSON input string.\n\n"
     "Parses `input_json` as a dict and calls the registered async Python\n"
     "callback with keyword arguments. Returns the stringified result."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_registry_slots[] = {
    {Py_tp_doc, const_cast<char*>("RustToolRegistry()\n--\n\n"
                                  "Tool registry exposed to Python: manages tool definitions "
                                  "and their Python callbacks.")},
    {Py_tp_new, reinterpret_cast<void*>(registry_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<RegistryRef>)},
    {Py_tp_methods, g_registry_methods},
    {0, nullptr},
};

PyType_Spec g_registry_spec = {"RustToolRegistry", 0, 0, Py_TPFLAGS_DEFAULT, g_registry_slots};

}  // namespace

int register_tools(PyObject* module) {
  return py::add_type(module, "RustToolRegistry", py::create_type<RegistryRef>(&g_registry_spec));
}

}  // namespace velnor
