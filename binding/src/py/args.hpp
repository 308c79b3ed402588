// Argument extraction and conversions from Python values.
//
// Every failure raises with the Python error set and returns false/nullopt;
// TypeError messages name the parameter, an out-of-range integer raises
// OverflowError.
#pragma once

#include "py/ref.hpp"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::py {

// Binds positional and keyword arguments to parameter names.
class Args {
 public:
  // `names` in declaration order; the first `required` of them must be given.
  // `fn` is the callable's name for messages. The last `keyword_only` names
  // can be given by keyword only.
  static std::optional<Args> parse(const char* fn, PyObject* args, PyObject* kwargs,
                                   std::initializer_list<const char*> names, std::size_t required,
                                   std::size_t keyword_only = 0);
  static std::optional<Args> parse(const char* fn, PyObject* args, PyObject* kwargs,
                                   std::span<const char* const> names, std::size_t required,
                                   std::size_t keyword_only = 0);

  // The argument bound to parameter `i` (borrowed), or nullptr if omitted.
  PyObject* operator[](std::size_t i) const { return values_[i]; }
  const char* name(std::size_t i) const { return names_[i]; }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<PyObject*> values_;
  std::vector<const char*> names_;
};

// Sets TypeError "argument 'name': expected <what>, got <type>".
void raise_arg_type(const char* name, std::string_view expected, PyObject* got);

// Conversions by declared type. `name` is the parameter (or field) name.
std::optional<std::string> extract_text(PyObject* o, const char* name);
// None (or nullptr = omitted) gives an empty optional inside a successful result.
std::optional<std::optional<std::string>> extract_opt_text(PyObject* o, const char* name);
std::optional<bool> extract_flag(PyObject* o, const char* name);
std::optional<std::uint64_t> extract_u64(PyObject* o, const char* name);
std::optional<std::uint32_t> extract_u32(PyObject* o, const char* name);
std::optional<std::int32_t> extract_i32(PyObject* o, const char* name);
std::optional<std::size_t> extract_index(PyObject* o, const char* name);
std::optional<std::optional<double>> extract_opt_float(PyObject* o, const char* name);
std::optional<std::vector<std::string>> extract_text_list(PyObject* o, const char* name);
std::optional<std::map<std::string, std::string>> extract_text_map(PyObject* o,
                                                                    const char* name);
// A sequence that is not a str; items are borrowed from a fast sequence kept
// alive by `holder`.
bool is_non_str_sequence(PyObject* o);

// Conversions to Python (new references; null with an error set on failure).
PyObject* to_py(bool v);
PyObject* to_py(std::uint64_t v);
PyObject* to_py(std::uint32_t v);
PyObject* to_py(double v);
PyObject* to_py(const std::string& v);
PyObject* to_py(const std::optional<std::string>& v);
PyObject* to_py(const std::optional<double>& v);
PyObject* to_py(const std::vector<std::string>& v);
PyObject* to_py(const std::map<std::string, std::string>& v);

}  // namespace velnor::py
