/*
 * Moves call arguments between Python and C++. Args::parse binds positional and then keyword
 * arguments to parameter names, keeping borrowed references, and the extract_* functions turn each
 * bound object into a C++ value. Each extractor returns nullopt with a Python exception set on
 * failure, so callers only have to pass the failure on. The integer extractors share as_index,
 * which goes through the integer protocol and then checks the target's range. The to_py overloads
 * go the other way and return new references, or null with an error set.
 */
#include "py/args.hpp"

#include <cstring>
#include <limits>

namespace velnor::py {

// The span points into the initializer list's storage, which lives until the call returns, and
// parse copies the names before then.
std::optional<Args> Args::parse(const char* fn, PyObject* args, PyObject* kwargs,
                                std::initializer_list<const char*> names, std::size_t required,
                                std::size_t keyword_only) {
  return parse(fn, args, kwargs, std::span<const char* const>(names.begin(), names.size()),
               required, keyword_only);
}

std::optional<Args> Args::parse(const char* fn, PyObject* args, PyObject* kwargs,
                                std::span<const char* const> names, std::size_t required,
                                std::size_t keyword_only) {
  Args out;
  out.names_.assign(names.begin(), names.end());
  out.values_.assign(names.size(), nullptr);
  // A null args tuple counts as zero positional arguments.
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return std::nullopt;
  // With names {a, b, c} and keyword_only 1, two are positional; passing three raises "takes 2
  // positional arguments but 3 were given".
  const std::size_t positional = names.size() - keyword_only;
  if (static_cast<std::size_t>(npos) > positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", fn,
                 positional, npos);
    return std::nullopt;
  }
  // The stored values are borrowed from the tuple (and below, from the dict), so an Args is only
  // usable while the caller's args and kwargs live.
  for (Py_ssize_t i = 0; i < npos; ++i) out.values_[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t klen = 0;
      // Non-str keys, and str keys that cannot be encoded as UTF-8, both end up as the same
      // "keywords must be strings" TypeError; any encoding error is cleared first so it does not
      // leak.
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &klen) : nullptr;
      if (!k) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fn);
        return std::nullopt;
      }
      // Comparing the length before the bytes means a key that is only a prefix of a name, such as
      // "na" for "name", does not match.
      std::size_t i = 0;
      for (; i < out.names_.size(); ++i) {
        if (std::strlen(out.names_[i]) == static_cast<std::size_t>(klen) &&
            std::memcmp(out.names_[i], k, klen) == 0)
          break;
      }
      if (i == out.names_.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fn, k);
        return std::nullopt;
      }
      // A dict cannot repeat a key, so this only fires when a keyword names a slot already filled
      // positionally, as in f(1, a=2).
      if (out.values_[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn, k);
        return std::nullopt;
      }
      out.values_[i] = value;
    }
  }
  // Only the first `required` names are checked, so required parameters must come first; the later
  // slots stay nullptr when omitted.
  for (std::size_t i = 0; i < required; ++i) {
    if (!out.values_[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fn, out.names_[i]);
      return std::nullopt;
    }
  }
  return out;
}

void raise_arg_type(const char* name, std::string_view expected, PyObject* got) {
  // A null `got` means the argument was omitted, and the message then reads "got nothing".
  std::string tn = got ? type_name(got) : "nothing";
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %.*s, got %s", name,
               static_cast<int>(expected.size()), expected.data(), tn.c_str());
}

std::optional<std::string> extract_text(PyObject* o, const char* name) {
  // PyUnicode_Check also accepts str subclasses; an omitted argument (null) is treated as a wrong
  // type here.
  if (!o || !PyUnicode_Check(o)) {
    raise_arg_type(name, "str", o);
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': str is not valid UTF-8 (lone surrogate)", name);
    return std::nullopt;
  }
  // The explicit length keeps any embedded NUL characters in the result.
  return std::string(p, static_cast<std::size_t>(n));
}

std::optional<std::optional<std::string>> extract_opt_text(PyObject* o, const char* name) {
  // Both None and an omitted argument give a successful result holding an empty optional; only a
  // wrong type gives nullopt.
  if (!o || o == Py_None) return std::optional<std::string>();
  if (!PyUnicode_Check(o)) {
    raise_arg_type(name, "str or None", o);
    return std::nullopt;
  }
  auto s = extract_text(o, name);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

std::optional<bool> extract_flag(PyObject* o, const char* name) {
  // Only True and False are accepted; the ints 0 and 1 raise TypeError.
  if (!o || !PyBool_Check(o)) {
    raise_arg_type(name, "bool", o);
    return std::nullopt;
  }
  return o == Py_True;
}

namespace {
// The object as a Python int through the integer protocol, or TypeError.
PyObject* as_index(PyObject* o, const char* name) {
  // Floats are refused outright, so 2.0 raises TypeError rather than being truncated. Objects with
  // __index__ pass, and so does bool, since it is an int subclass: True becomes 1.
  if (!o || PyFloat_Check(o) || !PyIndex_Check(o)) {
    raise_arg_type(name, "int", o);
    return nullptr;
  }
  return PyNumber_Index(o);
}

void raise_overflow(const char* name, const char* range) {
  PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range (%s)", name, range);
}
}  // namespace

std::optional<std::uint64_t> extract_u64(PyObject* o, const char* name) {
  PyObject* i = as_index(o, name);
  if (!i) return std::nullopt;
  // A negative int or one above 2**64-1 makes the conversion fail; that error is replaced by an
  // OverflowError that names the parameter and the range.
  unsigned long long v = PyLong_AsUnsignedLongLong(i);
  Py_DECREF(i);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_overflow(name, "0 to 2**64-1");
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

std::optional<std::uint32_t> extract_u32(PyObject* o, const char* name) {
  PyObject* i = as_index(o, name);
  if (!i) return std::nullopt;
  // The value is read as 64 bits and then range-checked, so 2**32 (4294967296) passes the
  // conversion but fails the comparison. PyErr_Clear does nothing when only the range check
  // failed.
  unsigned long long v = PyLong_AsUnsignedLongLong(i);
  Py_DECREF(i);
  if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) ||
      v > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_Clear();
    raise_overflow(name, "0 to 2**32-1");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::int32_t> extract_i32(PyObject* o, const char* name) {
  PyObject* i = as_index(o, name);
  if (!i) return std::nullopt;
  // For example, -2**31-1 converts as a long long but falls below the minimum, which raises
  // OverflowError.
  long long v = PyLong_AsLongLong(i);
  Py_DECREF(i);
  if ((v == -1 && PyErr_Occurred()) || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_Clear();
    raise_overflow(name, "-2**31 to 2**31-1");
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

std::optional<std::size_t> extract_index(PyObject* o, const char* name) {
  PyObject* i = as_index(o, name);
  if (!i) return std::nullopt;
  // PyLong_AsSize_t refuses negative values, so an index of -1 raises OverflowError and not
  // TypeError.
  std::size_t v = PyLong_AsSize_t(i);
  Py_DECREF(i);
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_overflow(name, "a non-negative machine-sized int");
    return std::nullopt;
  }
  return v;
}

std::optional<std::optional<double>> extract_opt_float(PyObject* o, const char* name) {
  if (!o || o == Py_None) return std::optional<double>();
  // Ints and objects with __float__ are accepted, so 3 gives 3.0. Only a TypeError is reworded;
  // other errors, such as OverflowError for a huge int, pass through unchanged.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_arg_type(name, "float or None", o);
    }
    return std::nullopt;
  }
  return std::optional<double>(v);
}

bool is_non_str_sequence(PyObject* o) {
  // str, bytes and bytearray are excluded so that "abc" is not taken as a list of one-character
  // strings.
  return o && !PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) &&
         PySequence_Check(o);
}

std::optional<std::vector<std::string>> extract_text_list(PyObject* o, const char* name) {
  if (!is_non_str_sequence(o)) {
    raise_arg_type(name, "a sequence of str", o);
    return std::nullopt;
  }
  // A failure while sizing the sequence, or one raised by its __getitem__, is passed on as it
  // stands.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return std::nullopt;
    // The TypeError for a non-str item names the type of the whole sequence, not the item's.
    if (!PyUnicode_Check(item.get())) {
      raise_arg_type(name, "a sequence of str", o);
      return std::nullopt;
    }
    auto s = extract_text(item.get(), name);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> extract_text_map(PyObject* o,
                                                                    const char* name) {
  if (!o || !PyDict_Check(o)) {
    raise_arg_type(name, "dict[str, str]", o);
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // std::map sorts its keys, so the dict's insertion order is lost; converting back with to_py
  // gives the keys in sorted order.
  while (PyDict_Next(o, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      raise_arg_type(name, "dict[str, str]", o);
      return std::nullopt;
    }
    auto k = extract_text(key, name);
    if (!k) return std::nullopt;
    auto v = extract_text(value, name);
    if (!v) return std::nullopt;
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(const std::string& v) { return to_str(v); }
PyObject* to_py(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return to_str(*v);
}
PyObject* to_py(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}
PyObject* to_py(const std::vector<std::string>& v) {
  // Slots not yet filled are null, which the list's deallocation tolerates, so dropping the list
  // early is enough cleanup.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* s = to_str(v[i]);
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to `s`.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}
// Unlike PyList_SetItem, PyDict_SetItem keeps its own references, so the Refs release the local
// ones on every path.
PyObject* to_py(const std::map<std::string, std::string>& v) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [k, val] : v) {
    Ref key = Ref::steal(to_str(k));
    Ref value = Ref::steal(to_str(val));
    if (!key || !value || PyDict_SetItem(dict, key.get(), value.get()) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

}  // namespace velnor::py
