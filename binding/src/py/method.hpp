// Methods and constructors declared once: the parameters (name, converter,
// default) are written next to the C++ function, and the method-table entry,
// the argument binding and the text signature are all made from that list.
//
//   PyObject* chain_insert(PyObject* self, std::size_t index, ProxyConfig proxy);
//   ...
//   py::method<"insert", chain_insert, py::Arg<"index", py::extract_index>,
//              py::Arg<"proxy", extract_proxy>>("Insert a proxy ...")
//
// gives the entry for "insert($self, index, proxy)\n--\n\nInsert a proxy ...".
//
// A converter is a function `std::optional<T>(PyObject* o, const char* name)`
// that sets a Python error and returns nullopt on failure; `o` is null only
// for an omitted optional parameter. Arguments are converted in parameter
// order and the first failure ends the call, so messages are those of
// `Args::parse` and of the converters, naming the function and parameter.
#pragma once

#include "py/args.hpp"
#include "py/object.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velnor::py {

// A string literal usable as a template argument.
template <std::size_t N>
struct Lit {
  char text[N]{};
  constexpr Lit(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
  constexpr bool empty() const { return N == 1; }
};

enum class Pass : unsigned char { Any, KeywordOnly };

// A parameter: its name, how its argument converts, and the default shown
// in the signature ("" for a required parameter). An optional parameter's
// converter decides what an omitted argument gives (see the adapters below).
template <Lit Name, auto Convert, Lit Default = "", Pass How = Pass::Any>
struct Arg {
  static constexpr std::string_view name = Name.view();
  static constexpr const char* c_name = Name.text;
  static constexpr std::string_view default_text = Default.view();
  static constexpr bool required = Default.empty();
  static constexpr bool keyword_only = How == Pass::KeywordOnly;
  using type = typename std::invoke_result_t<decltype(Convert), PyObject*, const char*>::value_type;
  static std::optional<type> convert(PyObject* o) { return Convert(o, c_name); }
};

// A keyword-only optional parameter.
template <Lit Name, auto Convert, Lit Default>
using KwArg = Arg<Name, Convert, Default, Pass::KeywordOnly>;

// ---- converters and adapters for optional parameters ----

// Any object, borrowed (null when an optional parameter is omitted).
inline std::optional<PyObject*> any_object(PyObject* o, const char*) { return o; }

// An omitted argument gives `Value`.
template <auto Convert, auto Value>
auto or_value(PyObject* o, const char* name) -> decltype(Convert(o, name)) {
  if (!o) return std::make_optional<typename decltype(Convert(o, name))::value_type>(Value);
  return Convert(o, name);
}

// An omitted argument gives an empty (value-initialised) value.
template <auto Convert>
auto or_empty(PyObject* o, const char* name) -> decltype(Convert(o, name)) {
  if (!o) return std::make_optional<typename decltype(Convert(o, name))::value_type>();
  return Convert(o, name);
}

// An omitted argument gives an empty std::optional, so that the function
// keeps its own default.
template <auto Convert>
auto if_given(PyObject* o, const char* name)
    -> std::optional<std::optional<typename decltype(Convert(o, name))::value_type>> {
  using T = typename decltype(Convert(o, name))::value_type;
  if (!o) return std::optional<T>();
  auto v = Convert(o, name);
  if (!v) return std::nullopt;
  return std::optional<T>(std::move(*v));
}

// None, like an omitted argument, gives an empty (value-initialised) value.
template <auto Convert>
auto none_or_empty(PyObject* o, const char* name) -> decltype(Convert(o, name)) {
  if (!o || o == Py_None) {
    return std::make_optional<typename decltype(Convert(o, name))::value_type>();
  }
  return Convert(o, name);
}

// A callable, or None given as null.
inline std::optional<PyObject*> callable_or_none(PyObject* o, const char* name) {
  if (!o || o == Py_None) return std::optional<PyObject*>(nullptr);
  if (!PyCallable_Check(o)) {
    raise_arg_type(name, "a callable or None", o);
    return std::nullopt;
  }
  return o;
}

// A converted value that `Ok` refuses raises ValueError `Message`.
template <auto Convert, auto Ok, Lit Message>
auto checked(PyObject* o, const char* name) -> decltype(Convert(o, name)) {
  auto v = Convert(o, name);
  if (v && !Ok(*v)) {
    PyErr_SetString(PyExc_ValueError, Message.text);
    return std::nullopt;
  }
  return v;
}

namespace detail {

template <class... A>
inline constexpr std::size_t kRequired = (std::size_t{0} + ... + (A::required ? 1 : 0));
template <class... A>
inline constexpr std::size_t kKeywordOnly = (std::size_t{0} + ... + (A::keyword_only ? 1 : 0));

// Required parameters come first and keyword-only ones last, as the
// argument binding expects.
template <class... A>
consteval bool well_ordered() {
  constexpr bool req[] = {A::required..., false};
  constexpr bool kw[] = {A::keyword_only..., true};
  for (std::size_t i = 0; i + 1 < sizeof...(A); ++i) {
    if (!req[i] && req[i + 1]) return false;
    if (kw[i] && !kw[i + 1]) return false;
  }
  for (std::size_t i = 0; i < sizeof...(A); ++i) {
    if (req[i] && kw[i]) return false;
  }
  return true;
}

// "name(" + "$self, "? + parameters + ")": Python's text-signature form.
template <Lit Name, bool Self, class... A>
struct Signature {
  static constexpr std::size_t size() {
    std::size_t n = Name.view().size() + 2;  // "(" ")"
    std::size_t count = 0;
    [[maybe_unused]] bool star = false;
    auto add = [&](std::size_t len) {
      n += (count++ ? 2 : 0) + len;
    };
    if (Self) add(5);
    (
        [&] {
          if (A::keyword_only && !star) {
            add(1);
            star = true;
          }
          add(A::name.size() + (A::required ? 0 : 1 + A::default_text.size()));
        }(),
        ...);
    return n;
  }
  static constexpr std::array<char, size() + 1> make() {
    std::array<char, size() + 1> out{};
    std::size_t at = 0;
    std::size_t count = 0;
    [[maybe_unused]] bool star = false;
    auto put = [&](std::string_view s) {
      for (char c : s) out[at++] = c;
    };
    auto item = [&](std::string_view s) {
      if (count++) put(", ");
      put(s);
    };
    put(Name.view());
    put("(");
    if (Self) item("$self");
    (
        [&] {
          if (A::keyword_only && !star) {
            item("*");
            star = true;
          }
          item(A::name);
          if (!A::required) {
            put("=");
            put(A::default_text);
          }
        }(),
        ...);
    put(")");
    out[at] = '\0';
    return out;
  }
  static constexpr std::array<char, size() + 1> text = make();
};

// The docstring: the text signature, the separator Python looks for, then
// `body`. Kept for the life of the process, as the method tables are.
const char* docstring(std::string_view signature, const char* body);

// Binds and converts the arguments, then calls `fn(lead..., converted...)`.
template <Lit Name, auto Fn, class... A, class... Lead>
PyObject* bind_and_call(PyObject* args, PyObject* kwargs, Lead... lead) {
  static_assert(well_ordered<A...>(), "required parameters first, keyword-only ones last");
  static constexpr std::array<const char*, sizeof...(A)> kNames{A::c_name...};
  auto bound = Args::parse(Name.text, args, kwargs, kNames, kRequired<A...>, kKeywordOnly<A...>);
  if (!bound) return nullptr;
  std::tuple<std::optional<typename A::type>...> values;
  auto convert_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    // && folds left to right and stops at the first failure.
    return ((std::get<I>(values) = A::convert((*bound)[I]), std::get<I>(values).has_value()) &&
            ...);
  };
  if (!convert_all(std::index_sequence_for<A...>{})) return nullptr;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::invoke(Fn, lead..., std::move(*std::get<I>(values))...);
  }(std::index_sequence_for<A...>{});
}

template <Lit Name, auto Fn, class... A>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bind_and_call<Name, Fn, A...>(args, kwargs, self);
}

template <Lit Name, auto Fn, class... A>
PyObject* constructor_entry(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return bind_and_call<Name, Fn, A...>(args, kwargs);
}

}  // namespace detail

// The method-table entry of `Fn(PyObject* self, converted arguments...)`,
// returning a new reference or null with an error set.
template <Lit Name, auto Fn, class... A>
PyMethodDef method(const char* doc) {
  using F = PyObject* (*)(PyObject*, PyObject*, PyObject*);
  F entry = detail::method_entry<Name, Fn, A...>;
  return {Name.text, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
          METH_VARARGS | METH_KEYWORDS,
          detail::docstring(detail::Signature<Name, true, A...>::text.data(), doc)};
}

// A class's constructor `Fn(converted arguments...)`: its tp_new and its
// tp_doc (the class's text signature, then `doc`).
template <Lit Name, auto Fn, class... A>
struct Constructor {
  static void* new_slot() {
    newfunc f = detail::constructor_entry<Name, Fn, A...>;
    return reinterpret_cast<void*>(f);
  }
  static char* doc_slot(const char* doc) {
    return const_cast<char*>(
        detail::docstring(detail::Signature<Name, false, A...>::text.data(), doc));
  }
};

// The Py_tp_doc and Py_tp_new slots of a class built by `Ctor`.
#define VELNOR_CONSTRUCTOR_SLOTS(Ctor, doc) \
  {Py_tp_doc, Ctor::doc_slot(doc)}, { Py_tp_new, Ctor::new_slot() }

inline constexpr PyMethodDef kMethodsEnd{nullptr, nullptr, 0, nullptr};

}  // namespace velnor::py
