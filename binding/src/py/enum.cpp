/*
 * Builds the Python classes behind create_enum_type and gives them repr, equality and int
 * conversion, all reading the one ordinal byte stored in each instance. create_enum fills the type
 * slot that new_enum and enum_compare_of read, so instances can only be made after the class
 * exists.
 */
#include "py/enum.hpp"

#include <string>

namespace velnor::py::detail {

namespace {
std::uint8_t ordinal_of(PyObject* self) { return reinterpret_cast<EnumObject*>(self)->value; }
}  // namespace

PyObject* new_enum(PyTypeObject* type, std::uint8_t ordinal) {
  PyObject* self = alloc_object(type);
  if (!self) return nullptr;
  reinterpret_cast<EnumObject*>(self)->value = ordinal;
  return self;
}

PyObject* create_enum(const EnumSpec& spec, PyTypeObject** slot, PyType_Slot* slots) {
  // A later call returns the stored type with a new reference and ignores `spec` and `slots`.
  if (*slot) {
    Py_INCREF(reinterpret_cast<PyObject*>(*slot));
    return reinterpret_cast<PyObject*>(*slot);
  }
  PyType_Spec type_spec = {qualified_type_name(spec.name), static_cast<int>(sizeof(EnumObject)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // Ordinal i names spec.values[i]; if any attribute fails, the type is dropped and `*slot` stays
  // null.
  for (std::size_t i = 0; i < spec.values.size(); ++i) {
    PyObject* value = new_enum(tp, static_cast<std::uint8_t>(i));
    int rc = value ? PyObject_SetAttrString(type, spec.values[i], value) : -1;
    // Setting the attribute takes its own reference, so the local one is released in either case.
    Py_XDECREF(value);
    if (rc < 0) {
      Py_DECREF(type);
      return nullptr;
    }
  }
  // One reference stays in `*slot`, the other goes to the caller.
  Py_INCREF(type);  // kept for the life of the process
  *slot = tp;
  return type;
}

PyObject* enum_repr(const EnumSpec& spec, PyObject* self) {
  std::uint8_t ordinal = ordinal_of(self);
  std::string text = spec.name;
  text += '.';
  // An ordinal with no name prints "?", e.g. ordinal 5 of a three-name class gives "Name.?".
  text += ordinal < spec.values.size() ? spec.values[ordinal] : "?";
  return to_str(text);
}

PyObject* enum_compare(PyTypeObject* type, PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !type || !PyObject_TypeCheck(self, type))
    Py_RETURN_NOTIMPLEMENTED;
  if (PyObject_TypeCheck(other, type)) {
    bool equal = ordinal_of(self) == ordinal_of(other);
    // For `!=` the result is inverted: op Py_NE with unequal ordinals gives True.
    return PyBool_FromLong((op == Py_EQ) == equal);
  }
  // Anything with __index__ is compared as an integer, e.g. ordinal 1 equals both 1 and True.
  if (!PyIndex_Check(other)) Py_RETURN_NOTIMPLEMENTED;
  Ref index = Ref::steal(PyNumber_Index(other));
  if (!index) return nullptr;
  Ref ordinal = Ref::steal(PyLong_FromLong(ordinal_of(self)));
  if (!ordinal) return nullptr;
  return PyObject_RichCompare(ordinal.get(), index.get(), op);
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(ordinal_of(self)); }

}  // namespace velnor::py::detail
