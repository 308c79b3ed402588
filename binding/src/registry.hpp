// Registration of the module's class groups, in the module's class order.
#pragma once

#include "py/python.hpp"

namespace velnor {

// Each adds its classes to `module` in order; 0 on success, -1 with the
// Python error set at the first failure.
int register_value_types(PyObject* module);       // Capabilities ... StreamEvent
int register_control_protocol(PyObject* module);  // ControlMessage ... RustControlProtocol
int register_client(PyObject* module);            // RustClient
int register_tools(PyObject* module);             // RustToolRegistry
int register_hooks(PyObject* module);             // HookType, RustHookDispatcher
int register_proxy_chain(PyObject* module);       // ProxyConfig, RustProxyChain
int register_item_stream(PyObject* module);       // _ItemStream

}  // namespace velnor
