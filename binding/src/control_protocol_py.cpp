// Python classes ControlMessage, ControlResponse and RustControlProtocol.
#include "control/control_message.hpp"
#include "control/control_protocol.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/held.hpp"
#include "py/method.hpp"
#include "py/object.hpp"
#include "registry.hpp"
#include "base/quote.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace velnor {

namespace {

using control::ControlMessage;
using control::ControlProtocol;
using control::ControlResponse;

// ---- ControlMessage and ControlResponse ----

template <class T>
PyObject* record_new(std::string request_id, std::string subtype, std::string data) {
  // Builds the native record by moving the three extracted strings into T's fields in declaration
  // order, then wraps it in a new Python instance of the matching type.
  return py::new_instance(T{std::move(request_id), std::move(subtype), std::move(data)});
}

// One constructor shape serves both record types: three required text arguments, request_id,
// subtype and data, in that order and by that name, passed to record_new<T>.
template <class T, py::Lit Name>
using RecordNew =
    py::Constructor<Name, record_new<T>, py::Arg<"request_id", py::extract_text>,
                    py::Arg<"subtype", py::extract_text>, py::Arg<"data", py::extract_text>>;
using MessageNew = RecordNew<ControlMessage, "ControlMessage">;
using ResponseNew = RecordNew<ControlResponse, "ControlResponse">;

// Field is a pointer to one of T's string members, so each attribute in the getset tables gets its
// own instantiation of this getter.
template <class T, std::string T::*Field>
PyObject* record_get(PyObject* self, void*) {
  // Reads the field from the native value behind self and converts it to a Python object; a failed
  // conversion comes back as null with the Python error set.
  return py::with_shared(self, [&] { return py::to_py(py::value_of<T>(self).*Field); });
}

// Shared by both record types; only the type name passed in differs.
template <class T>
PyObject* record_repr(const char* name, PyObject* self) {
  return py::with_shared(self, [&] {
    const T& v = py::value_of<T>(self);
    // Only the id and subtype appear, so a large JSON payload in data never ends up in a repr or
    // in log output.
    return py::to_str(std::string(name) + "(id=" + quoted(v.request_id) +
                      ", subtype=" + quoted(v.subtype) + ")");
  });
}

// Used for both tp_repr and tp_str, so str() and repr() of a message print the same text.
PyObject* message_repr(PyObject* self) {
  return record_repr<ControlMessage>("ControlMessage", self);
}
PyObject* response_repr(PyObject* self) {
  return record_repr<ControlResponse>("ControlResponse", self);
}

// Every entry has a null setter, so request_id, subtype and data are read-only from Python once
// the object is built.
PyGetSetDef g_message_getset[] = {
    {"request_id", record_get<ControlMessage, &ControlMessage::request_id>, nullptr,
     "Unique request identifier for correlating requests and responses.", nullptr},
    {"subtype", record_get<ControlMessage, &ControlMessage::subtype>, nullptr,
     "Message subtype (e.g. \"can_use_tool\", \"hook_callback\", \"mcp_message\").", nullptr},
    {"data", record_get<ControlMessage, &ControlMessage::data>, nullptr,
     "JSON-serialized payload.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances hold only native strings and no Python references, so this type has no traverse or
// clear slot and is not tracked by the collector.
PyType_Slot g_message_slots[] = {
    VELNOR_CONSTRUCTOR_SLOTS(MessageNew, "A control message sent between SDK and agent."),
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ControlMessage>)},
    {Py_tp_repr, reinterpret_cast<void*>(message_repr)},
    {Py_tp_str, reinterpret_cast<void*>(message_repr)},
    {Py_tp_getset, g_message_getset},
    {0, nullptr},
};

PyType_Spec g_message_spec = {"ControlMessage", 0, 0, Py_TPFLAGS_DEFAULT, g_message_slots};

// Same three read-only attributes as ControlMessage, read through ControlResponse's members.
PyGetSetDef g_response_getset[] = {
    {"request_id", record_get<ControlResponse, &ControlResponse::request_id>, nullptr,
     "Must match the ``request_id`` of the original request.", nullptr},
    {"subtype", record_get<ControlResponse, &ControlResponse::subtype>, nullptr,
     "Response subtype (mirrors the request subtype).", nullptr},
    {"data", record_get<ControlResponse, &ControlResponse::data>, nullptr,
     "JSON-serialized response payload.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_response_slots[] = {
    VELNOR_CONSTRUCTOR_SLOTS(ResponseNew, "A control response sent from SDK back to the agent."),
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ControlResponse>)},
    {Py_tp_repr, reinterpret_cast<void*>(response_repr)},
    {Py_tp_str, reinterpret_cast<void*>(response_repr)},
    {Py_tp_getset, g_response_getset},
    {0, nullptr},
};

PyType_Spec g_response_spec = {"ControlResponse", 0, 0, Py_TPFLAGS_DEFAULT, g_response_slots};

// ---- RustControlProtocol ----

// The callbacks are Python objects stored by the setters. Nothing in the
// engine calls them; each is kept (strongly) until replaced or until the
// engine object goes away.
struct ProtocolObject {
  // Held through a shared_ptr so that the awaitables spawned below can keep the engine alive after
  // the Python object is gone.
  std::shared_ptr<ControlProtocol> engine;
  // Each callback sits in its own slot with its own mutex, so setting one callback never waits on
  // another.
  std::shared_ptr<py::HeldSlot> permission_callback;
  std::shared_ptr<py::HeldSlot> hook_callback;
  std::shared_ptr<py::HeldSlot> mcp_callback;
};

PyObject* protocol_new() {
  // Each protocol object gets a new engine and three empty callback slots; nothing is shared
  // between instances.
  return py::new_instance(ProtocolObject{
      std::make_shared<ControlProtocol>(), std::make_shared<py::HeldSlot>(),
      std::make_shared<py::HeldSlot>(), std::make_shared<py::HeldSlot>()});
}

std::shared_ptr<ControlProtocol> engine_of(PyObject* self) {
  // Returns a copy of the shared_ptr; a caller that keeps it keeps the engine alive.
  return py::value_of<ProtocolObject>(self).engine;
}

// The engine's awaitable calls run on the worker its loops run on.
template <class Body>
PyObject* engine_awaitable(PyObject* self, Body body) {
  // The body runs on the engine's worker, and the Python caller gets back an awaitable that
  // completes with the body's result.
  return py::spawn_awaitable(std::move(body), &engine_of(self)->worker());
}


// A descriptor argument: any int that fits in 64 signed bits; its low 32 bits
// are the descriptor.
std::optional<int> extract_fd(PyObject* o, const char* name) {
  // A float is rejected even though it is a number, and any object without __index__ is rejected;
  // both raise a type error that names the argument.
  if (!o || PyFloat_Check(o) || !PyIndex_Check(o)) {
    py::raise_arg_type(name, "int", o);
    return std::nullopt;
  }
  // Converts objects that implement __index__, such as bool or int subclasses, to an exact int;
  // null means the error is already set.
  PyObject* i = PyNumber_Index(o);
  if (!i) return std::nullopt;
  long long v = PyLong_AsLongLong(i);
  Py_DECREF(i);
  // -1 alone is a valid descriptor, so only -1 together with a pending error signals failure; that
  // error is replaced with an OverflowError naming the argument.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range (-2**63 to 2**63-1)",
                 name);
    return std::nullopt;
  }
  // Keeps only the low 32 bits: 4294967297 (2**32 + 1) becomes 1, and -1 stays -1 because its low
  // 32 bits are all ones.
  return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}

PyObject* protocol_start(PyObject* self, int stdin_fd, int stdout_fd) {
  return py::with_shared(self, [&] {
    // The engine and both descriptors are captured by value, because the lambda runs later on the
    // worker, after this call has returned.
    return engine_awaitable(self, [engine = engine_of(self), in = stdin_fd, out = stdout_fd] {
      return engine->start(in, out);
    });
  });
}

PyObject* protocol_stop(PyObject* self) {
  return py::with_shared(self, [&] {
    // Even stop is asynchronous; the loops are shut down on the worker, not on the calling thread.
    return engine_awaitable(self, [engine = engine_of(self)] { return engine->stop(); });
  });
}

PyObject* protocol_is_running(PyObject* self) {
  return py::with_shared(self, [&] {
    // The answer is computed on the worker, so Python must await it even though it is a plain
    // flag.
    return engine_awaitable(self, [engine = engine_of(self)] { return engine->is_running(); });
  });
}

PyObject* protocol_recv_message(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    auto engine = engine_of(self);
    // A line already queued is handed out at once: a round trip through the
    // runtime per line would cap how fast Python can drain the conversation.
    // The loop is checked first so that a call without one loses no line.
    py::Ref loop = py::Ref::steal(py::running_loop());
    if (!loop) return nullptr;
    // A non-blocking check: it yields a value only when a line is already waiting in the queue.
    if (auto ready = engine->try_recv_message()) {
      py::Ref value = py::Ref::steal(py::to_py(*ready));
      // The queued line is wrapped in an already-completed future on the running loop, so awaiting
      // it returns without a trip through the worker.
      return value ? py::ready_future(loop.get(), value.get()) : nullptr;
    }
    // With nothing queued, the call waits on the worker for the next line; per the method's
    // docstring it yields None once the channel is closed.
    return engine_awaitable(self, [engine] { return engine->recv_message(); });
  });
}

PyObject* protocol_send_control_request(PyObject* self, std::string subtype, std::string data) {
  return py::with_shared(self, [&] {
    return engine_awaitable(self, 
        [engine = engine_of(self), s = std::move(subtype), d = std::move(data)]() mutable {
          return engine->send_control_request(std::move(s), std::move(d));
        });
  });
}

PyObject* protocol_send_control_response(PyObject* self, std::string request_id,
                                         std::string subtype, std::string data) {
  return py::with_shared(self, [&] {
    return engine_awaitable(self, [engine = engine_of(self), r = std::move(request_id),
                                s = std::move(subtype), d = std::move(data)]() mutable {
      return engine->send_control_response(std::move(r), std::move(s), std::move(d));
    });
  });
}

// Slot picks which of the three callback members this instantiation updates, so one function body
// serves all three setters.
template <std::shared_ptr<py::HeldSlot> ProtocolObject::*Slot>
PyObject* protocol_set_callback(PyObject* self, PyObject* callback) {
  return py::with_shared(self, [&]() -> PyObject* {
    py::HeldSlot& slot = *(py::value_of<ProtocolObject>(self).*Slot);
    // previous starts as a new reference to the new callback; the swap below installs it and
    // leaves the old callback in previous.
    py::Ref previous = py::Ref::borrow(callback);
    {
      // The slot's mutex guards only the exchange of the stored object.
      std::lock_guard lock(slot.mutex);
      std::swap(slot.object, previous);
    }
    // Dropped outside the lock: its finalizer may run Python code that sets
    // this slot again.
    previous.reset_with_gil();
    Py_RETURN_NONE;
  });
}

// The callbacks may refer back to the protocol object (a bound method, a
// closure over it): the cycle is the collector's to break.
int protocol_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type hold a reference to their type, so the type has to be visited as
  // well.
  Py_VISIT(Py_TYPE(self));
  const auto& p = py::value_of<ProtocolObject>(self);
  // Only the callback slots are visited, because the engine holds no Python references that are
  // visible here.
  return py::traverse_slots(
      {p.permission_callback.get(), p.hook_callback.get(), p.mcp_callback.get()}, visit, arg);
}

int protocol_clear(PyObject* self) {
  auto& p = py::value_of<ProtocolObject>(self);
  // Drops the three callbacks and leaves the engine as it is; dealloc calls this too, so callbacks
  // are released before the native value is destroyed.
  py::clear_slots({p.permission_callback.get(), p.hook_callback.get(), p.mcp_callback.get()});
  return 0;
}

using CallbackArg = py::Arg<"callback", py::any_object>;

// The descriptor arguments go through extract_fd, and the three setters accept any object as their
// callback.
PyMethodDef g_protocol_methods[] = {
    py::method<"start", protocol_start, py::Arg<"stdin_fd", extract_fd>,
               py::Arg<"stdout_fd", extract_fd>>(
        "Start the control protocol read/write loops.\n\n"
        "Takes ownership of the agent's stdin and stdout streams.\n\n"
        "Both descriptors belong to the protocol from the call on: it moves them\n"
        "to descriptors of its own and closes the numbers passed in, so the\n"
        "caller must not read, write or close those numbers afterwards (they may\n"
        "already name something else). ``stop()`` closes only the protocol's own\n"
        "descriptors. Calling ``start`` again stops the earlier loops first."),
    py::method<"stop", protocol_stop>("Shut down the control protocol read/write loops."),
    py::method<"is_running", protocol_is_running>("Whether the protocol is currently running."),
    py::method<"recv_message", protocol_recv_message>(
        "Receive the next message from the conversation channel.\n\n"
        "Returns ``None`` if the channel is closed."),
    py::method<"send_control_request", protocol_send_control_request,
               py::Arg<"subtype", py::extract_text>, py::Arg<"data", py::extract_text>>(
        "Send a control request from the SDK to the agent.\n\n"
        "Returns the JSON response data from the agent."),
    py::method<"send_control_response", protocol_send_control_response,
               py::Arg<"request_id", py::extract_text>, py::Arg<"subtype", py::extract_text>,
               py::Arg<"data", py::extract_text>>(
        "Send a control response from the SDK back to the agent."),
    py::method<"set_permission_callback",
               protocol_set_callback<&ProtocolObject::permission_callback>, CallbackArg>(
        "Register the permission check callback."),
    py::method<"set_hook_callback", protocol_set_callback<&ProtocolObject::hook_callback>,
               CallbackArg>("Register the hook dispatch callback."),
    py::method<"set_mcp_callback", protocol_set_callback<&ProtocolObject::mcp_callback>,
               CallbackArg>("Register the MCP tool request callback."),
    py::kMethodsEnd,
};

using ProtocolNew = py::Constructor<"RustControlProtocol", protocol_new>;

// Dealloc is the GC-aware variant, which calls protocol_clear before it frees the object.
PyType_Slot g_protocol_slots[] = {
    VELNOR_CONSTRUCTOR_SLOTS(
        ProtocolNew,
        "Bidirectional control protocol handler.\n\n"
        "Reads JSON messages from agent stdout in a background task, classifies\n"
        "them as control requests or conversation messages, and routes accordingly.\n"
        "Control requests are dispatched to registered Python callbacks."),
    {Py_tp_dealloc, reinterpret_cast<void*>(py::gc_dealloc<ProtocolObject, protocol_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(protocol_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(protocol_clear)},
    {Py_tp_methods, g_protocol_methods},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC is what makes the interpreter use the traverse and clear slots registered
// above.
PyType_Spec g_protocol_spec = {"RustControlProtocol", 0, 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_protocol_slots};

}  // namespace

int register_control_protocol(PyObject* module) {
  // Types are added in order and the function stops at the first failure with -1; types added
  // before the failure stay in the module.
  if (py::add_type(module, "ControlMessage", py::create_type<ControlMessage>(&g_message_spec)) < 0)
    return -1;
  if (py::add_type(module, "ControlResponse",
                   py::create_type<ControlResponse>(&g_response_spec)) < 0)
    return -1;
  // The result of the last add_type is passed on unchanged: negative on failure.
  return py::add_type(module, "RustControlProtocol",
                      py::create_type<ProtocolObject>(&g_protocol_spec));
}

}  // namespace velnor
