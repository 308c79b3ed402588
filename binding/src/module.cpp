// The module's entry point: creates the module and registers its classes.
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/log_sink.hpp"
#include "py/object.hpp"
#include "py/ref.hpp"
#include "registry.hpp"

#include "runtime/wait_policy.hpp"

namespace {

// PyLong_AsLong reports failure as -1 with an error set, so a genuine -1 argument still gets
// through; non-int arguments raise TypeError.
PyObject* set_log_level(PyObject*, PyObject* arg) {
  long level = PyLong_AsLong(arg);
  if (level == -1 && PyErr_Occurred()) return nullptr;
  velnor::py::set_log_level(static_cast<int>(level));
  Py_RETURN_NONE;
}

// Any object is accepted through its truth value; a negative result means its __bool__ raised.
PyObject* set_wait_awake(PyObject*, PyObject* arg) {
  int enabled = PyObject_IsTrue(arg);
  if (enabled < 0) return nullptr;
  velnor::rt::set_wait_awake(enabled != 0);
  Py_RETURN_NONE;
}

PyObject* wait_awake_enabled(PyObject*, PyObject*) {
  return PyBool_FromLong(velnor::rt::wait_awake_enabled() ? 1 : 0);
}

PyMethodDef g_functions[] = {
    {"_set_log_level", set_log_level, METH_O,
     "_set_log_level(level, /)\n--\n\n"
     "Pass native diagnostics at this logging level and above to the `velnor_sdk` loggers\n"
     "(0 turns them off). The package calls it from its logging configuration."},
    {"set_wait_awake", set_wait_awake, METH_O,
     "set_wait_awake(enabled, /)\n--\n\n"
     "Let threads wait awake (poll) for a reply or a hook's answer expected within\n"
     "microseconds, or (False) always sleep until it comes: less CPU spent waiting, at\n"
     "the cost of a thread's wake-up in each round trip. Takes effect at once, before or\n"
     "after the runtime starts. On unless the environment sets VELNOR_WAIT_AWAKE=0."},
    {"wait_awake_enabled", wait_awake_enabled, METH_NOARGS,
     "wait_awake_enabled()\n--\n\n"
     "Whether threads may wait awake (see set_wait_awake)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_velnor_sdk",
    "The native extension module, importable as `velnor_sdk._velnor_sdk`.",
    0,  // no per-module state; 0 (not -1) makes each interpreter run the initialiser
    g_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Stays -1 until the first successful initialisation and then records the interpreter that owns
// the module, so later imports from any other interpreter are refused.
std::int64_t g_interpreter_id = -1;

// Runs at interpreter exit, before finalization: from here on runtime threads
// leave Python alone.
int register_exit_hook() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (!atexit) return -1;
  // Exit hooks run before the gate closes, so they may still use Python; once the gate is closed,
  // runtime threads stay out of Python.
  PyObject* hook = velnor::py::make_callable([](PyObject*) -> PyObject* {
    velnor::py::run_exit_hooks();
    velnor::py::close_gate();
    Py_RETURN_NONE;
  });
  if (!hook) {
    Py_DECREF(atexit);
    return -1;
  }
  // atexit keeps its own reference to the hook, so both local references are dropped right after
  // registering.
  PyObject* r = PyObject_CallMethod(atexit, "register", "O", hook);
  Py_DECREF(hook);
  Py_DECREF(atexit);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__velnor_sdk() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  // Say the first import ran in interpreter 0: importing again in interpreter 0 succeeds, while an
  // import from interpreter 1 raises ImportError.
  if (g_interpreter_id >= 0 && g_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "velnor_sdk._velnor_sdk cannot be loaded in more than one interpreter");
    return nullptr;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (!module) return nullptr;
  // The && chain stops at the first registration that fails; the module is then released together
  // with the types already added to it.
  bool ok = PyModule_AddStringConstant(module, "__version__", "0.1.0") == 0 &&
            velnor::register_value_types(module) == 0 &&
            velnor::register_control_protocol(module) == 0 &&
            velnor::register_client(module) == 0 && velnor::register_tools(module) == 0 &&
            velnor::register_hooks(module) == 0 && velnor::register_proxy_chain(module) == 0 &&
            velnor::register_item_stream(module) == 0;
  // The exit hook is registered only on the first successful initialisation, so importing again in
  // the same interpreter does not register it twice.
  if (!ok || (g_interpreter_id < 0 && register_exit_hook() < 0)) {
    Py_DECREF(module);
    return nullptr;
  }
  // The id is recorded only after everything has succeeded, so a failed first import leaves -1 and
  // a retry can come from any interpreter.
  g_interpreter_id = id;
  return module;
}
