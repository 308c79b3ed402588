// Python classes ProxyConfig and RustProxyChain.
#include "registries/proxy_chain.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/method.hpp"
#include "py/object.hpp"
#include "registry.hpp"
#include "base/quote.hpp"

#include <memory>

namespace velnor {

// Builds a new Python ProxyConfig instance holding v.
PyObject* to_py(const ProxyConfig& v) { return py::new_instance<ProxyConfig>(v); }

// Used for the list of configs; on failure the partly filled list is released, and with it the
// items already placed.
PyObject* to_py(const std::vector<ProxyConfig>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_py(v[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the item's reference, so no decref follows.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

namespace {

using ChainRef = std::shared_ptr<ProxyChain>;

// ---- ProxyConfig ----

PyObject* config_new(std::string name, std::vector<std::string> command) {
  return py::new_instance(ProxyConfig{std::move(name), std::move(command)});
}

using ConfigNew = py::Constructor<"ProxyConfig", config_new, py::Arg<"name", py::extract_text>,
                                  py::Arg<"command", py::extract_text_list>>;

// Both getters read under a shared borrow of self's record and build a new Python object on each
// access.
PyObject* config_get_name(PyObject* self, void*) {
  return py::with_shared(self, [&] { return py::to_py(py::value_of<ProxyConfig>(self).name); });
}

PyObject* config_get_command(PyObject* self, void*) {
  return py::with_shared(self,
                         [&] { return py::to_py(py::value_of<ProxyConfig>(self).command); });
}

// Serves as both repr and str (see the slots); only the name is shown, quoted, and the command is
// left out.
PyObject* config_repr(PyObject* self) {
  return py::with_shared(self, [&] {
    return py::to_str("ProxyConfig(name=" + quoted(py::value_of<ProxyConfig>(self).name) + ")");
  });
}

PyGetSetDef g_config_getset[] = {
    {"name", config_get_name, nullptr, "Display name for the proxy.", nullptr},
    {"command", config_get_command, nullptr, "Shell command to spawn the proxy subprocess.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_config_slots[] = {
    VELNOR_CONSTRUCTOR_SLOTS(ConfigNew, "Configuration for a single proxy in the chain."),
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ProxyConfig>)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_str, reinterpret_cast<void*>(config_repr)},
    {Py_tp_getset, g_config_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, and without GC it is not tracked by
// the cycle collector.
PyType_Spec g_config_spec = {"ProxyConfig", 0, 0, Py_TPFLAGS_DEFAULT, g_config_slots};

// ---- RustProxyChain ----

PyObject* chain_new() { return py::new_instance(std::make_shared<ProxyChain>()); }

// Extracts the `proxy` argument as a copy of the record.
std::optional<ProxyConfig> extract_proxy(PyObject* o, const char* name) {
  // The type is checked first, so a wrong object raises a TypeError that names the parameter.
  if (!py::is_instance<ProxyConfig>(o)) {
    py::raise_arg_type(name, "ProxyConfig", o);
    return std::nullopt;
  }
  // The record is read under a shared borrow; if the borrow fails, its error is already set and
  // the argument is rejected.
  py::SharedBorrow b(o);
  if (!b.ok()) return std::nullopt;
  // The optional holds its own copy of the record, so the chain never keeps the Python object.
  return py::value_of<ProxyConfig>(o);
}

// Copies the shared_ptr, so each queued task keeps the chain alive even if the Python object is
// freed before the task runs.
ChainRef chain_of(PyObject* self) { return py::value_of<ChainRef>(self); }

// The record is moved into the task, and the awaitable resolves to whatever the chain's add
// returns.
PyObject* chain_add(PyObject* self, ProxyConfig proxy) {
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([chain = chain_of(self), p = std::move(proxy)]() mutable {
      return chain->add(std::move(p));
    });
  });
}

// Because index comes through extract_index, a negative index raises OverflowError before any task
// is spawned.
PyObject* chain_insert(PyObject* self, std::size_t index, ProxyConfig proxy) {
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([chain = chain_of(self), index, p = std::move(proxy)]() mutable {
      return chain->insert(index, std::move(p));
    });
  });
}

// The task runs the chain's list off the calling thread; the Python object is only borrowed long
// enough to copy the shared_ptr.
PyObject* chain_list(PyObject* self) {
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([chain = chain_of(self)] { return chain->list(); });
  });
}

PyObject* chain_clear(PyObject* self) {
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([chain = chain_of(self)] { return chain->clear(); });
  });
}

// Per the docstring below, an empty chain fails to build and nothing is started.
PyObject* chain_build(PyObject* self) {
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([chain = chain_of(self)] { return chain->build(); });
  });
}

using ProxyArg = py::Arg<"proxy", extract_proxy>;

PyMethodDef g_chain_methods[] = {
    py::method<"add", chain_add, ProxyArg>("Append a proxy to the end of the chain."),
    py::method<"insert", chain_insert, py::Arg<"index", py::extract_index>, ProxyArg>(
        "Insert a proxy at the specified position in the chain."),
    py::method<"list", chain_list>("Return the current chain as a list of proxy configs."),
    py::method<"clear", chain_clear>("Clear all proxies from the chain."),
    py::method<"build", chain_build>(
        "Build and activate the proxy chain.\n\n"
        "Spawns each proxy subprocess, connects them in order and performs the capability\n"
        "handshake. In this version the chain is only checked: building an empty chain\n"
        "fails, and nothing is started."),
    py::kMethodsEnd,
};

using ChainNew = py::Constructor<"RustProxyChain", chain_new>;

// The chain holds only records copied out of Python, no Python objects, so
// it takes no part in the cycle collector.
PyType_Slot g_chain_slots[] = {
    VELNOR_CONSTRUCTOR_SLOTS(ChainNew,
                             "Builder for the ordered chain of proxies that messages traverse "
                             "between client and agent."),
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ChainRef>)},
    {Py_tp_methods, g_chain_methods},
    {0, nullptr},
};

PyType_Spec g_chain_spec = {"RustProxyChain", 0, 0, Py_TPFLAGS_DEFAULT, g_chain_slots};

}  // namespace

// ProxyConfig is registered first; if that fails, RustProxyChain is never added.
int register_proxy_chain(PyObject* module) {
  if (py::add_type(module, "ProxyConfig", py::create_type<ProxyConfig>(&g_config_spec)) < 0)
    return -1;
  return py::add_type(module, "RustProxyChain", py::create_type<ChainRef>(&g_chain_spec));
}

}  // namespace velnor
