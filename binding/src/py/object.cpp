/*
 * Shared runtime for the module's classes: lazily created panic exception types, exception-to-text
 * conversion, qualified type names, allocation and module registration. alloc_object allocates
 * through the type's own tp_alloc slot and resets the borrow flag that SharedBorrow and
 * ExclusiveBorrow read.
 */
#include "py/object.hpp"

#include <cstring>
#include <stdexcept>

namespace velnor::py {

namespace {
PyObject* g_panic = nullptr;
PyObject* g_task_panic = nullptr;
}  // namespace

PyObject* panic_exception_type() {
  // Created on first use and cached; if creation fails the global stays null and the next call
  // tries again.
  if (!g_panic) {
    g_panic = PyErr_NewExceptionWithDoc(
        "velnor_sdk._velnor_sdk.PanicException",
        "An unexpected internal failure of the native module.", PyExc_BaseException, nullptr);
  }
  return g_panic;
}

PyObject* task_panic_type() {
  if (!g_task_panic) {
    g_task_panic = PyErr_NewExceptionWithDoc(
        "velnor_sdk._velnor_sdk.TaskPanicError",
        "An awaitable operation failed with an unexpected internal failure.", PyExc_Exception,
        nullptr);
  }
  return g_task_panic;
}

std::string panic_text(std::exception_ptr e) {
  try {
    // A null pointer, a non-std exception or an empty what() all end in "unknown error".
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    if (ex.what() && *ex.what()) return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

void raise_panic(std::exception_ptr e) {
  std::string text = panic_text(e);
  PyObject* type = panic_exception_type();
  // If the exception type cannot be created, the error from that attempt stays set instead.
  if (!type) return;
  PyErr_SetString(type, text.c_str());
}

const char* qualified_type_name(const char* name) {
  // A name already containing a dot is used unchanged; otherwise the joined string is kept for the
  // life of the process.
  if (std::strchr(name, '.')) return name;
  auto* full = new std::string("velnor_sdk._velnor_sdk.");
  full->append(name);
  return full->c_str();
}

PyObject* alloc_object(PyTypeObject* type) {
  if (!type) {
    PyErr_SetString(PyExc_RuntimeError, "class is not registered");
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  // `borrow` follows the header at the same offset whatever T is, so Instance<char> reaches it for
  // every class.
  if (self) reinterpret_cast<Instance<char>*>(self)->borrow = 0;
  return self;
}

int add_type(PyObject* module, const char* name, PyObject* type) {
  if (!type) return -1;
  int rc = PyModule_AddObjectRef(module, name, type);
  // The module takes its own reference, so the caller's is consumed on success and failure alike.
  Py_DECREF(type);
  return rc;
}

int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

}  // namespace velnor::py
