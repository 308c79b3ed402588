// Instances of the module's classes: a C++ value behind a PyObject header,
// with a per-instance borrow flag, built as heap types from PyType_Spec.
#pragma once

#include "py/ref.hpp"

#include <exception>
#include <new>
#include <string>
#include <utility>

namespace velnor::py {

template <class T>
struct Instance {
  PyObject_HEAD
  int borrow;  // > 0: shared borrows, -1: exclusive borrow
  T value;
};

// The type object of each class, created once at registration and kept for
// the life of the process.
template <class T>
struct TypeSlot {
  static inline PyTypeObject* type = nullptr;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

template <class T>
bool is_instance(PyObject* o) {
  return TypeSlot<T>::type && o && PyObject_TypeCheck(o, TypeSlot<T>::type);
}

// A fresh object of a registered class with its borrow flag cleared (its
// value is left for the caller to construct), or null with an error set.
PyObject* alloc_object(PyTypeObject* type);

// A new instance holding `value` (null with an error set on failure).
template <class T>
PyObject* new_instance(T value) {
  PyObject* self = alloc_object(TypeSlot<T>::type);
  if (!self) return nullptr;
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  new (&inst->value) T(std::move(value));
  return self;
}

template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Instance<T>*>(self)->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Borrow guards; `ok()` is false with RuntimeError set on a conflict.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* self) : flag_(&reinterpret_cast<Instance<char>*>(self)->borrow) {
    if (*flag_ < 0) {
      PyErr_SetString(PyExc_RuntimeError, "already mutably borrowed");
      flag_ = nullptr;
    } else {
      ++*flag_;
    }
  }
  ~SharedBorrow() {
    if (flag_) --*flag_;
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  bool ok() const { return flag_ != nullptr; }

 private:
  int* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyObject* self)
      : flag_(&reinterpret_cast<Instance<char>*>(self)->borrow) {
    if (*flag_ != 0) {
      PyErr_SetString(PyExc_RuntimeError, "already borrowed");
      flag_ = nullptr;
    } else {
      *flag_ = -1;
    }
  }
  ~ExclusiveBorrow() {
    if (flag_) *flag_ = 0;
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const { return flag_ != nullptr; }

 private:
  int* flag_;
};

// The binding layer's panic exception (derives from BaseException), raised
// when a synchronous method fails unexpectedly.
PyObject* panic_exception_type();
// The bridge's panic exception (derives from Exception), failing an
// awaitable whose body failed unexpectedly.
PyObject* task_panic_type();
// Sets the panic exception for the exception being handled.
void raise_panic(std::exception_ptr e);
std::string panic_text(std::exception_ptr e);

// Runs `fn` (returning a new reference or null) with a shared borrow of
// `self` held, turning a C++ exception into the panic exception.
template <class Fn>
PyObject* with_shared(PyObject* self, Fn&& fn) {
  SharedBorrow b(self);
  if (!b.ok()) return nullptr;
  try {
    return fn();
  } catch (...) {
    raise_panic(std::current_exception());
    return nullptr;
  }
}

template <class Fn>
int with_exclusive(PyObject* self, Fn&& fn) {
  ExclusiveBorrow b(self);
  if (!b.ok()) return -1;
  try {
    return fn();
  } catch (...) {
    raise_panic(std::current_exception());
    return -1;
  }
}

// "velnor_sdk._velnor_sdk." + name (kept for the life of the process), so that
// __module__ names the module while __name__ stays the bare class name.
const char* qualified_type_name(const char* name);

// Creates a heap type from `spec` (no subclassing, no __dict__, no weakrefs)
// and stores it for T. Returns a new reference to the type.
template <class T>
PyObject* create_type(PyType_Spec* spec) {
  if (TypeSlot<T>::type) {
    Py_INCREF(reinterpret_cast<PyObject*>(TypeSlot<T>::type));
    return reinterpret_cast<PyObject*>(TypeSlot<T>::type);
  }
  spec->basicsize = static_cast<int>(sizeof(Instance<T>));
  spec->name = qualified_type_name(spec->name);
  PyObject* type = PyType_FromSpec(spec);
  if (!type) return nullptr;
  Py_INCREF(type);  // kept for the life of the process
  TypeSlot<T>::type = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

// Adds `type` to `module` under its name (consumes the reference).
int add_type(PyObject* module, const char* name, PyObject* type);

// Argument-error helper for setters: deleting is refused.
int refuse_delete();

}  // namespace velnor::py
