// Python classes ProxyConfig and RustProxyChain.
#include "registries/proxy_chain.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/object.hpp"
#include "registry.hpp"
#include "base/quote.hpp"

#include <memory>

namespace velnor {

PyObject* to_py(const ProxyConfig& v) { return py::new_instance<ProxyConfig>(v); }

PyObject* to_py(const std::vector<ProxyConfig>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_py(v[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

namespace {

using ChainRef = std::shared_ptr<ProxyChain>;

// ---- ProxyConfig ----

PyObject* config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("ProxyConfig", args, kwargs, {"name", "command"}, 2);
  if (!a) return nullptr;
  auto name = py::extract_text((*a)[0], "name");
  if (!name) return nullptr;
  auto command = py::extract_text_list((*a)[1], "command");
  if (!command) return nullptr;
  return py::new_instance(ProxyConfig{std::move(*name), std::move(*command)});
}

PyObject* config_get_name(PyObject* self, void*) {
  return py::with_shared(self, [&] { return py::to_py(py::value_of<ProxyConfig>(self).name); });
}

PyObject* config_get_command(PyObject* self, void*) {
  return py::with_shared(self,
                         [&] { return py::to_py(py::value_of<ProxyConfig>(self).command); });
}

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
    {Py_tp_doc, const_cast<char*>("ProxyConfig(name, command)\n--\n\n"
                                  "Configuration for a single proxy in the chain.")},
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ProxyConfig>)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_str, reinterpret_cast<void*>(config_repr)},
    {Py_tp_getset, g_config_getset},
    {0, nullptr},
};

PyType_Spec g_config_spec = {"ProxyConfig", 0, 0, Py_TPFLAGS_DEFAULT, g_config_slots};

// ---- RustProxyChain ----

PyObject* chain_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("RustProxyChain", args, kwargs, {}, 0);
  if (!a) return nullptr;
  return py::new_instance(std::make_shared<ProxyChain>());
}

// Extracts the `proxy` argument as a copy of the record.
std::optional<ProxyConfig> extract_proxy(PyObject* o) {
  if (!py::is_instance<ProxyConfig>(o)) {
    py::raise_arg_type("proxy", "ProxyConfig", o);
    return std::nullopt;
  }
  py::SharedBorrow b(o);
  if (!b.ok()) return std::nullopt;
  return py::value_of<ProxyConfig>(o);
}

ChainRef chain_of(PyObject* self) { return py::value_of<ChainRef>(self); }

PyObject* chain_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("add", args, kwargs, {"proxy"}, 1);
  if (!a) return nullptr;
  auto proxy = extract_proxy((*a)[0]);
  if (!proxy) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([chain = chain_of(self), p = std::move(*proxy)]() mutable {
      return chain->add(std::move(p));
    });
  });
}

PyObject* chain_insert(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("insert", args, kwargs, {"index", "proxy"}, 2);
  if (!a) return nullptr;
  auto index = py::extract_index((*a)[0], "index");
  if (!index) return nullptr;
  auto proxy = extract_proxy((*a)[1]);
  if (!proxy) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([chain = chain_of(self), i = *index, p = std::move(*proxy)]() mutable {
      return chain->insert(i, std::move(p));
    });
  });
}

PyObject* chain_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("list", args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([chain = chain_of(self)] { return chain->list(); });
  });
}

PyObject* chain_clear(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("clear", args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([chain = chain_of(self)] { return chain->clear(); });
  });
}

PyObject* chain_build(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("build", args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([chain = chain_of(self)] { return chain->build(); });
  });
}

#define VELNOR_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef g_chain_methods[] = {
    {"add", VELNOR_METHOD(chain_add), METH_VARARGS | METH_KEYWORDS,
     "add($self, proxy)\n--\n\nAppend a proxy to the end of the chain."},
    {"insert", VELNOR_METHOD(chain_insert), METH_VARARGS | METH_KEYWORDS,
     "insert($self, index, proxy)\n--\n\nInsert a proxy at the specified position in the chain."},
    {"list", VELNOR_METHOD(chain_list), METH_VARARGS | METH_KEYWORDS,
     "list($self)\n--\n\nReturn the current chain as a list of proxy configs."},
    {"clear", VELNOR_METHOD(chain_clear), METH_VARARGS | METH_KEYWORDS,
     "clear($self)\n--\n\nClear all proxies from the chain."},
    {"build", VELNOR_METHOD(chain_build), METH_VARARGS | METH_KEYWORDS,
     "build($self)\n--\n\nBuild and activate the proxy chain.\n\n"
     "Spawns each proxy subprocess, connects them in order and performs the capability\n"
     "handshake. In this version the chain is only checked: building an empty chain\n"
     "fails, and nothing is started."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_chain_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "RustProxyChain()\n--\n\n"
                    "Builder for the ordered chain of proxies that messages traverse between "
                    "client and agent.")},
    {Py_tp_new, reinterpret_cast<void*>(chain_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ChainRef>)},
    {Py_tp_methods, g_chain_methods},
    {0, nullptr},
};

PyType_Spec g_chain_spec = {"RustProxyChain", 0, 0, Py_TPFLAGS_DEFAULT, g_chain_slots};

}  // namespace

int register_proxy_chain(PyObject* module) {
  if (py::add_type(module, "ProxyConfig", py::create_type<ProxyConfig>(&g_config_spec)) < 0)
    return -1;
  return py::add_type(module, "RustProxyChain", py::create_type<ChainRef>(&g_chain_spec));
}

}  // namespace velnor
