// Closed enumerations as Python classes, built from a small description.
//
// Every value is a class attribute created once with the class; the class has
// no constructor, `int(x)` gives the ordinal, `==`/`!=` compare with the same
// class or with anything that has `__index__`, ordering is refused and the
// instances are unhashable. The class has no `__index__` itself, so a value of
// one enumeration never equals a value of another.
//
// Declaring one (the C++ enum is Python-free and lives with its subsystem):
//
//   enum class HookType : std::uint8_t { PreToolUse, PostToolUse };
//   inline constexpr const char* kHookTypeNames[] = {"PreToolUse", "PostToolUse"};
//
//   // in the _py.cpp file:
//   const py::EnumSpec kHookTypeSpec{"HookType", "Hook event types.", kHookTypeNames};
//   int register_hooks(PyObject* m) {
//     return py::add_type(m, "HookType", py::create_enum_type<HookType>(kHookTypeSpec));
//   }
//   PyObject* to_py(HookType v) { return py::new_enum_instance(v); }  // a new instance
//   auto t = py::extract_enum<HookType>(arg, "hook_type");  // nullopt + TypeError
//
// The names are indexed by ordinal, so the enum's values must be 0, 1, 2, ...
#pragma once

#include "py/args.hpp"
#include "py/object.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace velnor::py {

struct EnumSpec {
  const char* name;                     // class name, also the repr prefix
  const char* doc;                      // class docstring (no text signature)
  std::span<const char* const> values;  // value names by ordinal
};

namespace detail {

// Every enumeration instance has this layout: the ordinal in one byte.
using EnumObject = Instance<std::uint8_t>;

// Builds the type (no instantiation, no subclassing), stores it in `*slot`
// and adds one instance per value as a class attribute. New reference.
PyObject* create_enum(const EnumSpec& spec, PyTypeObject** slot, PyType_Slot* slots);
PyObject* new_enum(PyTypeObject* type, std::uint8_t ordinal);
PyObject* enum_repr(const EnumSpec& spec, PyObject* self);
PyObject* enum_compare(PyTypeObject* type, PyObject* self, PyObject* other, int op);
PyObject* enum_int(PyObject* self);

template <class E>
struct EnumInfo {
  static inline const EnumSpec* spec = nullptr;
};

template <class E>
PyObject* enum_repr_of(PyObject* self) {
  return enum_repr(*EnumInfo<E>::spec, self);
}

template <class E>
PyObject* enum_compare_of(PyObject* self, PyObject* other, int op) {
  return enum_compare(TypeSlot<E>::type, self, other, op);
}

template <class E>
void check_enum_layout() {
  static_assert(std::is_enum_v<E> && sizeof(E) == 1, "enumerations are stored in one byte");
  static_assert(sizeof(Instance<E>) == sizeof(EnumObject) &&
                offsetof(Instance<E>, value) == offsetof(EnumObject, value));
}

}  // namespace detail

// Creates the class for E once (later calls return the same type) and keeps
// `spec` for the life of the process. New reference, or null with an error.
template <class E>
PyObject* create_enum_type(const EnumSpec& spec) {
  detail::check_enum_layout<E>();
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<E>)},
      {Py_tp_repr, reinterpret_cast<void*>(detail::enum_repr_of<E>)},
      {Py_tp_str, reinterpret_cast<void*>(detail::enum_repr_of<E>)},
      {Py_tp_richcompare, reinterpret_cast<void*>(detail::enum_compare_of<E>)},
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
      {Py_nb_int, reinterpret_cast<void*>(detail::enum_int)},
      {0, nullptr},
  };
  detail::EnumInfo<E>::spec = &spec;
  return detail::create_enum(spec, &TypeSlot<E>::type, slots);
}

// A new instance of E's class (equal to, but not the same object as, the
// class attribute). Null with an error set if the class is not registered.
template <class E>
PyObject* new_enum_instance(E value) {
  detail::check_enum_layout<E>();
  return detail::new_enum(TypeSlot<E>::type, static_cast<std::uint8_t>(value));
}

// The value of an instance of E's class; anything else (an int included)
// raises TypeError naming the parameter.
template <class E>
std::optional<E> extract_enum(PyObject* o, const char* name) {
  detail::check_enum_layout<E>();
  if (!is_instance<E>(o)) {
    const EnumSpec* spec = detail::EnumInfo<E>::spec;
    raise_arg_type(name, spec ? spec->name : "enumeration value", o);
    return std::nullopt;
  }
  return value_of<E>(o);
}

}  // namespace velnor::py
