// Python class RustClient: argument checks and copies, and its method table;
// the work is done by client::ClientCore on the runtime, its callbacks are
// adapted in rust_client_callbacks_py.cpp.
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/held.hpp"
#include "py/method.hpp"
#include "py/object.hpp"
#include "registry.hpp"
#include "rust_client_callbacks.hpp"
#include "acp/values.hpp"
#include "values_py.hpp"

#include "acp/client_core.hpp"

#include "base/json.hpp"
#include "runtime/wait_policy.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velnor {

// Results of the awaitable methods, found by the bridge.
static PyObject* to_py(const std::optional<SessionUpdate>& v) {
  // An empty optional becomes Python None; otherwise the conversion of the held SessionUpdate,
  // found by overload, builds the Python value.
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

// Same rule as the SessionUpdate overload above: no capabilities yet gives None, present ones
// convert through their own to_py.
static PyObject* to_py(const std::optional<Capabilities>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

// A full-mode event: a SessionUpdate, or a notification's JSON text.
static PyObject* to_py(const client::Event& e) {
  // client::Event holds either a SessionUpdate or a std::string; anything that is not the update
  // is taken as the notification's JSON text and handed out as a str.
  if (auto* u = std::get_if<SessionUpdate>(&e)) return to_py(*u);
  return py::to_str(std::get<std::string>(e));
}

static PyObject* to_py(const std::vector<client::Event>& events) {
  // The list is created at its final length and filled by index, so a conversion that fails
  // part-way returns null and the Ref drops the half-filled list with the error still set.
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    PyObject* item = to_py(events[i]);
    if (!item) return nullptr;
    // PyList_SetItem takes over `item`'s reference, so no decref follows; the list owns each
    // element from here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

// Used for load_session_history: the agent's answer JSON text as the tuple's first item and the
// replayed events list as its second.
static PyObject* to_py(const std::pair<std::string, std::vector<client::Event>>& v) {
  py::Ref first = py::Ref::steal(py::to_str(v.first));
  py::Ref second = py::Ref::steal(to_py(v.second));
  // Both halves are converted before checking, so either failure returns null; the Refs release
  // whichever one was built.
  if (!first || !second) return nullptr;
  // PyTuple_Pack adds its own references to both items, and the Refs then drop theirs on return,
  // leaving the tuple as the only owner.
  return PyTuple_Pack(2, first.get(), second.get());
}

// A piece of a command's output, handed to Python as bytes.
struct ByteChunk {
  std::string data;
};

// None marks the end of the output stream; a present chunk is copied into a new bytes object of
// exactly its size, including any zero bytes it holds.
static PyObject* to_py(const std::optional<ByteChunk>& v) {
  if (!v) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(v->data.data(), static_cast<Py_ssize_t>(v->data.size()));
}

namespace {

// The package's typed text chunks, built without calling their classes: a
// streamed turn builds one per update, and a dataclass's generated __init__
// costs more than the rest of the hand-over. An instance is allocated as
// object.__new__ would and each of its slots is written through its
// descriptor, which writes a frozen class's slots too.
class SlotBuilder {
 public:
  // Null with TypeError set when `cls` is not a class whose `names` are all
  // slots. GIL held.
  static std::optional<SlotBuilder> of(PyObject* cls, std::initializer_list<const char*> names) {
    // Checked first because PyType_GetSlot and the reinterpret_cast below are only meaningful on a
    // type object.
    if (!PyType_Check(cls)) {
      PyErr_Format(PyExc_TypeError, "expected a class, got %s", py::type_name(cls).c_str());
      return std::nullopt;
    }
    // Looked up once per process and its reference never released, so every later call skips the
    // import of `types`.
    static PyObject* member_type = nullptr;  // types.MemberDescriptorType, kept for good
    if (!member_type) {
      py::Ref types = py::Ref::steal(PyImport_ImportModule("types"));
      // A failed import or lookup returns with that error set, not with TypeError; member_type
      // stays null, so a later call tries again.
      if (!types || !(member_type = PyObject_GetAttrString(types.get(), "MemberDescriptorType"))) {
        return std::nullopt;
      }
    }
    SlotBuilder b;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // The builder holds a reference to the class so the class and its descriptors outlive any use
    // of the builder.
    b.cls_ = py::Ref::borrow(cls);
    // tp_alloc is what object.__new__ uses to allocate an instance; taking it from the slot table
    // also covers classes with their own allocator.
    b.alloc_ = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    for (const char* name : names) {
      py::Ref d = py::Ref::steal(PyObject_GetAttrString(cls, name));
      // A missing attribute (d null) and a failing isinstance check both end up as -1; the pending
      // error is cleared here and replaced below by one naming the slot.
      int member = d ? PyObject_IsInstance(d.get(), member_type) : -1;
      if (member < 0) PyErr_Clear();
      // Only a member descriptor (a __slots__ entry) yields a setter; a property, method or plain
      // class attribute leaves `set` null and the class is refused.
      auto set = member == 1 ? reinterpret_cast<descrsetfunc>(
                                   PyType_GetSlot(Py_TYPE(d.get()), Py_tp_descr_set))
                             : nullptr;
      // For example a dataclass without slots=True has no member descriptor for `content`, so
      // set_chunk_types raises "X has no slot named 'content'".
      if (!set || !b.alloc_) {
        py::Ref class_name = py::Ref::steal(PyType_GetName(type));
        // When the class name cannot be read, the message falls back to "the class"; the error
        // from that lookup is cleared next so only the TypeError remains.
        std::string shown = class_name ? py::str_of(class_name.get()) : "the class";
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s has no slot named '%s'", shown.c_str(), name);
        return std::nullopt;
      }
      // Slots are kept in the order of `names`, which is the order build() expects its values in.
      b.slots_.push_back({std::move(d), set});
    }
    return b;
  }

  // A new instance with its slots set to `values` (borrowed, in the order of
  // the names), or null with an error set. GIL held.
  PyObject* build(std::initializer_list<PyObject*> values) const {
    // The instance is allocated with no items, as for a fixed-size object; its slots are unset
    // until the setters below run.
    PyObject* o = alloc_(reinterpret_cast<PyTypeObject*>(cls_.get()), 0);
    if (!o) return nullptr;
    std::size_t i = 0;
    // `values` is paired with slots_ by position and must not be longer than the names given to
    // of(); each setter adds its own reference to the value, so the caller keeps its borrowed
    // ones.
    for (PyObject* v : values) {
      if (slots_[i].set(slots_[i].descr.get(), o, v) < 0) {
        // A setter failure drops the half-built instance; its error is left set for the caller.
        Py_DECREF(o);
        return nullptr;
      }
      ++i;
    }
    return o;
  }

 private:
  // A slot's member descriptor and that descriptor type's tp_descr_set, called directly to store a
  // value into an instance.
  struct Slot {
    py::Ref descr;
    descrsetfunc set;
  };
  py::Ref cls_;
  allocfunc alloc_ = nullptr;
  std::vector<Slot> slots_;
};

// The three builders set_chunk_types makes; their slot orders are the ones event_to_py and
// chunk_to_py pass values in.
struct ChunkTypes {
  SlotBuilder message;  // content, message_id, meta, session_id
  SlotBuilder thought;
  SlotBuilder text;  // text, annotations, meta
};

// The session id the last routed chunk carried, as one str: a turn's chunks
// all carry the same id, and sharing it spares a str per chunk, and its hash
// where the reader looks the session up. Read and set with the GIL held.
class SessionName {
 public:
  // A new reference to `session` as a str, or null with an error set.
  PyObject* of(const std::string& session) {
    // A new str is made only when the session id differs from the last one; a run of chunks of one
    // session gets the same str object each time.
    if (!name_ || session != text_) {
      name_ = py::Ref::steal(py::to_str(session));
      // On failure the cached text is cleared as well as the str, so the next call builds again
      // instead of matching a stale id.
      if (!name_) {
        text_.clear();
        return nullptr;
      }
      text_ = session;
    }
    // The caller gets its own reference; the cache keeps one for the next chunk.
    return name_.new_ref();
  }

 private:
  std::string text_;
  py::Ref name_;
};

// What recv_events hands out: its events, with text and thought deltas
// built as typed chunks of `session` when `types` is set.
struct TypedEvents {
  // An empty optional means the connection is gone and converts to None; a present vector converts
  // to a list.
  std::optional<std::vector<client::Event>> events;
  std::shared_ptr<const ChunkTypes> types;
  // The typed_session str given to recv_events, set on every typed chunk built from these events.
  py::Ref session;
};

// Per-instance state of a RustClient, reached through state_of; the callback slots are shared with
// the adapters that connect() makes, so replacing a callback later reaches a running connection.
struct RustClientState {
  std::shared_ptr<client::ClientCore> core;
  // The permission callback, behind the slot's own mutex because the adapters read it off the GIL.
  std::shared_ptr<CallbackSlot> callback;
  // The handler for the agent's other requests, guarded the same way as the permission callback.
  std::shared_ptr<CallbackSlot> request_handler;
  // Null until set_chunk_types succeeds; recv_events with typed_session, recv_routed and
  // read_available refuse to run without it.
  std::shared_ptr<const ChunkTypes> chunk_types;  // set and read with the GIL held
  // The port of the loop that reads the agent's output (take_over_reading),
  // when it has one; GIL held.
  std::shared_ptr<py::LoopPort> reading_port;
  std::thread::id reading_thread;  // that loop's thread
  // What serves the agent's requests read on that loop; set by connect().
  std::shared_ptr<const ServedCallbacks> served;
  std::shared_ptr<SessionName> session_name = std::make_shared<SessionName>();  // GIL held
};

// One event as recv_events hands it out, its texts moved. GIL held.
PyObject* event_to_py(client::Event& event, const TypedEvents& how) {
  // A notification's JSON text needs no typed chunk and is returned as a str.
  auto* u = std::get_if<SessionUpdate>(&event);
  if (!u) return py::to_str(std::get<std::string>(event));
  // Only a text or thought delta that carries text becomes a typed chunk, and only when
  // recv_events was given a typed_session; everything else becomes a SessionUpdate instance.
  if (how.types && u->text &&
      (u->kind == UpdateKind::TextDelta || u->kind == UpdateKind::ThoughtDelta)) {
    // Plain references, dropped with the GIL held: this runs once per update.
    PyObject* text = py::to_str(*u->text);
    if (!text) return nullptr;
    // The content values follow the text builder's slot order: text, annotations, meta;
    // annotations and meta are None.
    PyObject* content = how.types->text.build({text, Py_None, Py_None});
    Py_DECREF(text);
    if (!content) return nullptr;
    const SlotBuilder& chunk =
        u->kind == UpdateKind::TextDelta ? how.types->message : how.types->thought;
    // The chunk values follow the order content, message_id, meta, session_id; `how.session` is
    // borrowed and the setter takes its own reference.
    PyObject* built = chunk.build({content, Py_None, Py_None, how.session.get()});
    Py_DECREF(content);
    return built;
  }
  // The update is moved into the new instance, so `event` is left moved-from; each event is
  // converted once.
  return py::new_instance(std::move(*u));
}

PyObject* to_py(TypedEvents& v) {
  // None when the connection has ended, as recv_events documents.
  if (!v.events) Py_RETURN_NONE;
  auto& events = *v.events;
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Events are passed by non-const reference because event_to_py moves their text out.
    PyObject* item = event_to_py(events[i], v);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

// What recv_routed hands out, converted with the GIL: chunks as typed
// chunks of their own session, notifications as JSON text, answers as
// (number, result JSON text) or (number, exception).
struct RoutedEvents {
  // Same meaning as in TypedEvents: empty means the connection is gone.
  std::optional<std::vector<client::StreamEvent>> events;
  std::shared_ptr<const ChunkTypes> types;
  // Null before connect(), in which case served requests are handed out as None.
  std::shared_ptr<const ServedCallbacks> served;
  // The shared per-client session-name cache, so consecutive calls reuse one str for a session's
  // id.
  std::shared_ptr<SessionName> session;
};

// Builds the content first, then the chunk; each new reference is dropped as soon as the slot
// setter holds its own, so every failure path returns null without leaking.
PyObject* chunk_to_py(const ChunkTypes& types, bool thought, const std::string& text,
                      const std::string& session, SessionName& names) {
  PyObject* t = py::to_str(text);
  if (!t) return nullptr;
  PyObject* content = types.text.build({t, Py_None, Py_None});
  Py_DECREF(t);
  if (!content) return nullptr;
  // A new reference, possibly the cached str from the previous chunk of the same session.
  PyObject* sid = names.of(session);
  if (!sid) {
    Py_DECREF(content);
    return nullptr;
  }
  PyObject* built = (thought ? types.thought : types.message).build({content, Py_None, Py_None, sid});
  Py_DECREF(content);
  Py_DECREF(sid);
  return built;
}

PyObject* routed_to_py(client::StreamEvent& event, const RoutedEvents& how) {
  namespace ev = client::ev;
  // Callers check how.types before any event is converted, so this dereference is never of null.
  const ChunkTypes& types = *how.types;
  // Deltas are tested first because they make up most of a streamed turn.
  if (auto* t = std::get_if<ev::TextDelta>(&event)) {
    return chunk_to_py(types, false, t->text, t->session_id, *how.session);
  }
  if (auto* t = std::get_if<ev::ThoughtDelta>(&event)) {
    return chunk_to_py(types, true, t->text, t->session_id, *how.session);
  }
  if (auto* raw = std::get_if<ev::Raw>(&event)) return py::to_str(raw->message_json);
  // A start_in_order request's number, marking where it was written among the updates.
  if (auto* sent = std::get_if<ev::Sent>(&event)) return PyLong_FromUnsignedLongLong(sent->number);
  if (auto* served = std::get_if<ev::Served>(&event)) {
    // A request no callback can serve here is answered when it is dropped.
    if (!how.served) Py_RETURN_NONE;
    // The request is moved into the callable that served_to_py builds, to be run later on the loop
    // that connected.
    return served_to_py(std::move(served->request), how.served);
  }
  if (auto* a = std::get_if<ev::Answer>(&event)) {
    py::Ref number = py::Ref::steal(PyLong_FromUnsignedLongLong(a->number));
    // A successful answer carries its result as JSON text; a failed one carries an exception
    // object, not raised, so the reader can raise or inspect it itself.
    py::Ref value = py::Ref::steal(a->result ? py::to_str(*a->result)
                                             : py::error_to_exception(a->result.error()));
    if (!number || !value) return nullptr;
    return PyTuple_Pack(2, number.get(), value.get());
  }
  // Every other stream event is turned into a SessionUpdate and handed out as its instance.
  return py::new_instance(client::to_session_update(std::move(event)));
}

PyObject* to_py(RoutedEvents& v) {
  // None once the connection is gone; otherwise one list item per event, in arrival order.
  if (!v.events) Py_RETURN_NONE;
  auto& events = *v.events;
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    PyObject* item = routed_to_py(events[i], v);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

using CorePtr = std::shared_ptr<client::ClientCore>;

// The RustClientState stored in the Python object; it is valid as long as `self` is.
RustClientState& state_of(PyObject* self) { return py::value_of<RustClientState>(self); }
// Returns a copy of the shared pointer, so a lambda capturing it keeps the core alive while its
// awaitable runs, even if the Python object goes away first.
CorePtr core_of(PyObject* self) { return state_of(self).core; }

// A client's awaitable calls run on the worker its connection runs on: a
// reply or an update reaches the waiting call without changing threads.
template <class Body>
PyObject* client_awaitable(PyObject* self, Body body) {
  // `body` is moved into the awaitable; its captures must therefore own what they use, not refer
  // to the caller's frame.
  return py::spawn_awaitable(std::move(body), &state_of(self).core->worker());
}

using OptText = std::optional<std::string>;
using py::Arg;
using py::KwArg;

// Each method below is followed by its method-table entry: its parameters,
// their conversions and its docstring. g_client_methods lists the entries
// in the order Python shows them.

template <py::Lit Name>
using TextArg = Arg<Name, py::extract_text>;
// Where the Python argument is omitted it is shown as None in the signature and passed to the
// method as an empty optional.
template <py::Lit Name>
using OptTextArg = Arg<Name, py::extract_opt_text, "None">;

// Whether `text` could hold a number JSON cannot: the words NaN or Infinity,
// an exponent of three digits or more, or a long run of digits. Anything else
// is let through unparsed (the core reads it once, later).
bool may_hold_non_finite(std::string_view text) {
  // These words are not valid JSON literals, but a match may also be inside a string; the parse in
  // finite_json_or_raise settles which.
  if (text.find("NaN") != std::string_view::npos ||
      text.find("Infinity") != std::string_view::npos) {
    return true;
  }
  std::size_t run = 0;  // digits in a row
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      // A run of 200 digits in a row can hold a value past a double's range, for example an
      // integer of 400 digits; the run restarts at any non-digit.
      if (++run >= 200) return true;
      continue;
    }
    run = 0;
    // An exponent counts only right after a digit, so a word like "type" is not read as one.
    if ((c == 'e' || c == 'E') && i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') {
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
      std::size_t digits = 0;
      while (j + digits < text.size() && text[j + digits] >= '0' && text[j + digits] <= '9') {
        ++digits;
      }
      // Three exponent digits can leave a double's range: "1e308" has digits 308 and is sent to
      // the parser, "1e10" has two and passes without parsing.
      if (digits >= 3) return true;
    }
  }
  return false;
}

// JSON text a strict peer could not read is refused at the call, naming the
// argument and the place: NaN, Infinity and numbers too large for a double
// have no JSON form. Other text that is not JSON keeps each method's own rule.
bool finite_json_or_raise(const std::string& text, const char* name) {
  // Most text has none of these signs and is accepted without being parsed here.
  if (!may_hold_non_finite(text)) return true;
  auto parsed = velnor::parse_json(text);
  // Text that parses, or fails for a reason other than a non-finite number, passes; only a
  // non-finite failure is refused here.
  if (parsed || !parsed.error().non_finite) return true;
  // The message names the argument and carries the parser's detail, for example "params_json: ..."
  // as a ValueError.
  PyErr_Format(PyExc_ValueError, "%s: %s", name, parsed.error().detail.c_str());
  return false;
}

std::optional<std::string> extract_json_text(PyObject* o, const char* name) {
  // An empty optional means extract_text has raised; it is returned as is.
  auto text = py::extract_text(o, name);
  if (text && !finite_json_or_raise(*text, name)) return std::nullopt;
  return text;
}

std::optional<std::optional<std::string>> extract_opt_json_text(PyObject* o, const char* name) {
  auto text = py::extract_opt_text(o, name);
  // The outer optional empty means an error was raised; the inner one empty means Python passed
  // None, which is never parsed.
  if (text && *text && !finite_json_or_raise(**text, name)) return std::nullopt;
  return text;
}

template <py::Lit Name>
using JsonArg = Arg<Name, extract_json_text>;
template <py::Lit Name>
using OptJsonArg = Arg<Name, extract_opt_json_text, "None">;
using HandleArg = Arg<"handle", py::extract_u64>;
// `max` takes Default when omitted, and Shown is how the signature displays that default; for
// example MaxArg<256, "256"> makes recv_events(max=256).
template <std::size_t Default, py::Lit Shown>
using MaxArg = Arg<"max", py::or_value<py::extract_index, Default>, Shown>;

PyObject* client_new(ClientConfig config) {
  // The aggregate lists the fields in declaration order: no chunk types, no reading port, a
  // default thread id and no served callbacks; session_name gets its own member initializer.
  return py::new_instance(RustClientState{std::make_shared<client::ClientCore>(std::move(config)),
                                          std::make_shared<CallbackSlot>(),
                                          std::make_shared<CallbackSlot>(), nullptr, nullptr, {}, {}});
}

using ClientNew = py::Constructor<"RustClient", client_new, Arg<"config", extract_client_config>>;

PyObject* client_set_permission_callback(PyObject* self, PyObject* callback, bool with_request) {
  return py::with_shared(self, [&]() -> PyObject* {
    py::Ref previous;
    {
      // The slot is reached through the shared pointer that connect()'s adapter also holds, so the
      // change reaches a running connection.
      auto& slot = *state_of(self).callback;
      std::lock_guard lock(slot.mutex);
      // None clears the slot: no callback, so requests are allowed.
      PyObject* given = callback == Py_None ? nullptr : callback;
      // The old callback is taken out under the lock but kept alive in `previous`, so no Python
      // object is released while the mutex is held.
      previous = std::exchange(slot.object, given ? py::Ref::borrow(given) : py::Ref());
      slot.with_request = with_request;
    }
    // reset_with_gil releases the old callback with the GIL held, and any __del__ it triggers
    // cannot deadlock on the slot's mutex.
    previous.reset_with_gil();  // released outside the lock: it may run Python code
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_set_permission_callback =
    py::method<"set_permission_callback", client_set_permission_callback,
               Arg<"callback", py::any_object>,
               KwArg<"with_request", py::or_value<py::extract_flag, false>, "False">>(
        "Store a Python permission callback to be invoked for tool use requests.\n\n"
        "Must be called before `connect()`. The callback signature is\n"
        "`async def callback(tool_name: str, tool_input: str, context) -> PermissionResult`.");

PyObject* client_connect(PyObject* self) {
  // The loop is captured before anything else, so a call with no usable loop fails before the
  // served callbacks are replaced.
  auto lc = py::capture_loop();
  if (!lc) return nullptr;
  return py::with_shared(self, [&] {
    // Replaced on each connect(), bound to that call's loop; recv_routed and read_available then
    // serve requests on it.
    state_of(self).served = std::make_shared<const ServedCallbacks>(
        ServedCallbacks{state_of(self).callback, state_of(self).request_handler, *lc});
    // The asker copies the loop before the answerer takes it by move on the next line, so this
    // order must be kept.
    auto asker = python_permission_asker(state_of(self).callback, *lc);
    auto answerer = python_request_answerer(state_of(self).request_handler, std::move(*lc));
    // The adapters are moved into the core's connect coroutine, which runs on the connection's
    // worker.
    return client_awaitable(self, [core = core_of(self), asker, answerer]() mutable {
      return core->connect(std::move(asker), std::move(answerer));
    });
  });
}

const PyMethodDef k_connect = py::method<"connect", client_connect>(
    "Spawn the agent subprocess and perform the ACP initialize handshake.\n\n"
    "Returns the agent's advertised [`Capabilities`].");

PyObject* client_new_session(PyObject* self, OptText cwd, OptText meta, OptText servers) {
  return py::with_shared(self, [&] {
    // start_now starts the request on this call and returns its awaitable; the body receives the
    // completion `done` to hand to the core.
    return py::start_now<std::string>([&](client::Done<std::string> done) {
      core_of(self)->start_new_session(std::move(cwd), std::move(meta), std::move(servers),
                                       std::move(done));
    });
  });
}

const PyMethodDef k_new_session =
    py::method<"new_session", client_new_session, OptTextArg<"cwd">, OptJsonArg<"meta_json">,
               OptJsonArg<"mcp_servers_json">>("Create a new ACP session and return its ID.");

// The methods taking a session id and a working directory (None for the
// host's).
template <auto Method>
PyObject* session_and_cwd(PyObject* self, std::string id, OptText cwd) {
  return py::with_shared(self, [&] {
    // The session id and cwd are moved into the lambda, because the awaitable runs later on the
    // worker, after this frame is gone.
    return client_awaitable(self, 
        [core = core_of(self), i = std::move(id), c = std::move(cwd)]() mutable {
          // Method is a member pointer chosen by the method-table entry, load_session or
          // load_session_history, each taking the id and cwd.
          return ((*core).*Method)(std::move(i), std::move(c));
        });
  });
}

const PyMethodDef k_load_session =
    py::method<"load_session", session_and_cwd<&client::ClientCore::load_session>,
               TextArg<"session_id">, Arg<"cwd", py::extract_opt_text>>(
        "Resume an existing session by ID.");

const PyMethodDef k_load_session_history =
    py::method<"load_session_history", session_and_cwd<&client::ClientCore::load_session_history>,
               TextArg<"session_id">, OptTextArg<"cwd">>(
        "Load an existing session and return the updates the agent replayed while loading it.\n\n"
        "Like `load_session()`, but returns the agent's answer as JSON text together with the\n"
        "replayed conversation, a list of [`SessionUpdate`] (and, with full updates on,\n"
        "notification JSON texts), instead of leaving it for `recv_update()`.");

// The same, for the requests started at once (see py::start_now).
template <auto Method>
PyObject* session_and_cwd_now(PyObject* self, std::string id, OptText cwd) {
  return py::with_shared(self, [&] {
    // This body captures by reference; it is the form used for the start_ methods of the core,
    // which take the completion directly.
    return py::start_now<std::string>([&](client::Done<std::string> done) {
      ((*core_of(self)).*Method)(std::move(id), std::move(cwd), std::move(done));
    });
  });
}

const PyMethodDef k_fork_session =
    py::method<"fork_session", session_and_cwd_now<&client::ClientCore::start_fork_session>,
               TextArg<"session_id">, Arg<"cwd", py::extract_opt_text>>(
        "Fork a session, creating a new session with shared history.");

const PyMethodDef k_resume_session =
    py::method<"resume_session", session_and_cwd_now<&client::ClientCore::start_resume_session>,
               TextArg<"session_id">, Arg<"cwd", py::extract_opt_text>>(
        "Resume an existing agent-side session.");

PyObject* client_set_session_mode(PyObject* self, std::string id, std::string mode) {
  return py::with_shared(self, [&] {
    // std::monostate is the value of a call whose only result is success, given to Python as None.
    return py::start_now<std::monostate>([&](client::Done<std::monostate> done) {
      core_of(self)->start_set_session_mode(std::move(id), std::move(mode), std::move(done));
    });
  });
}

const PyMethodDef k_set_session_mode =
    py::method<"set_session_mode", client_set_session_mode, TextArg<"session_id">,
               TextArg<"mode_id">>(
        "Set the agent mode for a session (e.g. \"ask\", \"code\", \"architect\").");

PyObject* client_set_config_option(PyObject* self, std::string id, std::string config_id,
                                   std::string value) {
  return py::with_shared(self, [&] {
    return py::start_now<std::string>([&](client::Done<std::string> done) {
      core_of(self)->start_set_config_option(std::move(id), std::move(config_id),
                                             std::move(value), std::move(done));
    });
  });
}

const PyMethodDef k_set_config_option =
    py::method<"set_config_option", client_set_config_option, TextArg<"session_id">,
               TextArg<"config_id">, TextArg<"value">>(
        "Set a config option on a session (replaces set_mode/set_model).");

PyObject* client_cancel_session(PyObject* self, std::string id) {
  return py::with_shared(self, [&] {
    return client_awaitable(self, [core = core_of(self), i = std::move(id)]() mutable {
      return core->cancel_session(std::move(i));
    });
  });
}

const PyMethodDef k_cancel_session =
    py::method<"cancel_session", client_cancel_session, TextArg<"session_id">>(
        "Cancel (interrupt) a running prompt in a session.");

PyObject* client_list_sessions(PyObject* self, OptText cwd) {
  return py::with_shared(self, [&] {
    return py::start_now<std::string>([&](client::Done<std::string> done) {
      core_of(self)->start_list_sessions(std::move(cwd), std::move(done));
    });
  });
}

const PyMethodDef k_list_sessions =
    py::method<"list_sessions", client_list_sessions, Arg<"cwd", py::extract_opt_text>>(
        "List available sessions. Returns JSON array.");

// prompt and send_prompt share their parameters.
template <auto Method>
PyObject* prompt_like(PyObject* self, std::string text, OptText id, OptText content) {
  return py::with_shared(self, [&] {
    // All three arguments are moved into the lambda, so the text and JSON content live as long as
    // the request's awaitable.
    return client_awaitable(self, [core = core_of(self), t = std::move(text), i = std::move(id),
                                c = std::move(content)]() mutable {
      return ((*core).*Method)(std::move(t), std::move(i), std::move(c));
    });
  });
}

template <py::Lit Name, auto Method>
PyMethodDef prompt_method(const char* doc) {
  // content_json goes through the JSON check, so a NaN or out-of-range number in it raises
  // ValueError before anything is sent.
  return py::method<Name, prompt_like<Method>, TextArg<"text">, OptTextArg<"session_id">,
                    OptJsonArg<"content_json">>(doc);
}

const PyMethodDef k_prompt = prompt_method<"prompt", &client::ClientCore::prompt>(
    "Send a prompt to the agent within the given (or default) session.\n\n"
    "Returns a list of [`Message`] objects. Streaming is handled at the Python layer\n"
    "by wrapping this in an async iterator.");

const PyMethodDef k_send_prompt = prompt_method<"send_prompt", &client::ClientCore::send_prompt>(
    "Send a prompt without waiting for completion.\n\n"
    "Use with [`recv_update`] for real-time streaming. The prompt is sent to the\n"
    "background ACP task and streaming events can be polled via `recv_update()`\n"
    "until `None` is returned.");

// The awaitable methods without parameters.
template <auto Method>
PyObject* awaiting(PyObject* self) {
  return py::with_shared(self, [&] {
    // The lambda holds only the core; Method is called with no arguments on the worker.
    return client_awaitable(self, [core = core_of(self)] { return ((*core).*Method)(); });
  });
}

PyObject* client_recv_update(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    auto core = core_of(self);
    // An update already queued is handed out at once: a round trip through
    // the runtime per update would cap how fast a turn can be streamed. The
    // loop is checked first so that a call without one loses no update.
    // References are dropped with the GIL this call holds (a Ref's own
    // reset would take it again, through the exit gate, once per update).
    PyObject* loop = py::running_loop();
    // Without a running loop no future can be made; the error from running_loop is returned before
    // any update is taken off the queue.
    if (!loop) return nullptr;
    std::optional<SessionUpdate> ready = core->try_recv_update();
    if (!ready) {
      Py_DECREF(loop);
      // Nothing is queued: the loop reference is dropped and the call waits for the next update on
      // the worker.
      return client_awaitable(self, [core] { return core->recv_update(); });
    }
    PyObject* value = py::new_instance(std::move(*ready));
    // If the update cannot be converted, no future is made and the conversion error is returned;
    // the update itself is already taken off the queue.
    PyObject* future = value ? py::ready_future(loop, value) : nullptr;
    // ready_future has its own reference to the value, so this call's reference is dropped;
    // Py_XDECREF also covers a failed conversion.
    Py_XDECREF(value);
    Py_DECREF(loop);
    return future;
  });
}

const PyMethodDef k_recv_update = py::method<"recv_update", client_recv_update>(
    "Receive the next streaming update from the agent.\n\n"
    "Returns a [`SessionUpdate`] for each chunk (text, thought, tool use, mode change,\n"
    "plan, config, commands, usage, session info), or `None` when the prompt is complete.");

PyObject* client_abandon_turn(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    // A plain synchronous call; it returns None at once, whether or not a turn was running.
    core_of(self)->abandon_turn();
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_abandon_turn = py::method<"abandon_turn", client_abandon_turn>(
    "Give up the turn started by the last `send_prompt()` if it has not ended.\n\n"
    "The agent is sent `session/cancel` for the turn's session at once, and the\n"
    "turn's remaining updates are discarded in the background, so that they never\n"
    "reach a later turn. Does nothing when the turn has ended. Never waits.");

const PyMethodDef k_capabilities =
    py::method<"capabilities", awaiting<&client::ClientCore::capabilities>>(
        "Return the capabilities received during the initialize handshake.");

const PyMethodDef k_agent_info = py::method<"agent_info", awaiting<&client::ClientCore::agent_info>>(
    "Return agent info as a JSON string (name, version, title).");

PyObject* client_authenticate(PyObject* self, std::string id) {
  return py::with_shared(self, [&] {
    return py::start_now<std::monostate>([&](client::Done<std::monostate> done) {
      core_of(self)->start_authenticate(std::move(id), std::move(done));
    });
  });
}

const PyMethodDef k_authenticate =
    py::method<"authenticate", client_authenticate, TextArg<"method_id">>(
        "Authenticate with the agent using one of its advertised methods.");

const PyMethodDef k_auth_methods =
    py::method<"auth_methods", awaiting<&client::ClientCore::auth_methods>>(
        "Return the agent's advertised authentication methods as a JSON string.");

const PyMethodDef k_disconnect = py::method<"disconnect", awaiting<&client::ClientCore::disconnect>>(
    "Disconnect from the agent and terminate the subprocess.");

// Seconds to wait: a finite float, zero or more.
std::optional<double> extract_grace(PyObject* o, const char* name) {
  // An empty outer optional means the argument was not a number and an error is already set.
  auto v = py::extract_opt_float(o, name);
  if (!v) return std::nullopt;
  // Python None gives an empty inner optional; grace_secs has no default, so None is refused as a
  // wrong type.
  if (!*v) {
    py::raise_arg_type(name, "float", o);
    return std::nullopt;
  }
  // Checked here because the milliseconds below are derived from this value; NaN, infinities and
  // negatives raise ValueError.
  if (!std::isfinite(**v) || **v < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be a finite number of seconds, zero or more", name);
    return std::nullopt;
  }
  return **v;
}

PyObject* client_disconnect_gracefully(PyObject* self, double grace_secs) {
  return py::with_shared(self, [&] {
    // Capped at 1e9 seconds so the milliseconds fit in int64, and rounded up so a small grace
    // never becomes zero: 0.0015 s gives 1.5 ms, and ceil gives 2 ms.
    const auto grace = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(
        std::min(grace_secs, 1e9) * 1000.0)));
    return client_awaitable(self, [core = core_of(self), grace] {
      return core->disconnect_gracefully(grace);
    });
  });
}

const PyMethodDef k_disconnect_gracefully =
    py::method<"disconnect_gracefully", client_disconnect_gracefully, Arg<"grace_secs", extract_grace>>(
        "Disconnect after closing the agent's input: wait up to `grace_secs` for it to exit by\n"
        "itself, then send SIGTERM to its process group and wait up to `grace_secs` again, then\n"
        "kill the group. A zero grace kills at once, as `disconnect()` does.");

// Raises the exception of `err` (GIL held); returns null.
PyObject* raise(const VelnorError& err) {
  py::Ref exc = py::Ref::steal(py::error_to_exception(err));
  // The exception instance is raised with its own type, so Python sees the class
  // error_to_exception chose for this error.
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

PyObject* client_set_full_updates(PyObject* self, bool enabled) {
  return py::with_shared(self, [&]() -> PyObject* {
    // Takes effect at the next connect(), as its docstring says.
    core_of(self)->set_full_updates(enabled);
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_set_full_updates =
    py::method<"set_full_updates", client_set_full_updates, Arg<"enabled", py::extract_flag>>(
        "Keep everything the agent streams, from the next `connect()` on.\n\n"
        "Plain text chunks still arrive as [`SessionUpdate`]; every other session update and\n"
        "extension notification is handed out by `recv_events()` as the JSON text of\n"
        "`{\"method\": ..., \"params\": ...}` exactly as the agent sent it. `recv_update()` and\n"
        "`prompt()` skip those.");

PyObject* client_set_client_info(PyObject* self, std::string name, std::string version,
                                 OptText title) {
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->set_identity(std::move(name), std::move(version), std::move(title));
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_set_client_info =
    py::method<"set_client_info", client_set_client_info, TextArg<"name">, TextArg<"version">,
               OptTextArg<"title">>(
        "How the client introduces itself in `initialize`, from the next `connect()` on.");

bool json_object_or_none(const OptText& text) {
  // None passes; the checked argument refuses text that does not parse, and text that parses to
  // anything but an object, such as "[]" or "1".
  if (!text) return true;
  auto parsed = velnor::parse_json(*text);
  return parsed && parsed->is_object();
}

PyObject* client_set_client_capabilities(PyObject* self, OptText caps) {
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->set_capabilities(std::move(caps));
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_set_client_capabilities =
    py::method<"set_client_capabilities", client_set_client_capabilities,
               Arg<"capabilities_json", py::checked<extract_opt_json_text, json_object_or_none,
                                                    "capabilities_json must be a JSON object">>>(
        "What the client offers the agent in `initialize` (a `clientCapabilities` object as\n"
        "JSON text; None offers nothing), from the next `connect()` on.");

PyObject* client_set_request_handler(PyObject* self, PyObject* handler) {
  return py::with_shared(self, [&]() -> PyObject* {
    py::Ref previous;
    {
      auto& slot = *state_of(self).request_handler;
      std::lock_guard lock(slot.mutex);
      // A null handler empties the slot; as for the permission callback, the old handler is
      // released outside the lock.
      previous = std::exchange(slot.object, handler ? py::Ref::borrow(handler) : py::Ref());
    }
    previous.reset_with_gil();
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_set_request_handler =
    py::method<"set_request_handler", client_set_request_handler,
               Arg<"handler", py::callable_or_none>>(
        "Answer the agent's requests other than permission requests.\n\n"
        "`handler(method, params_json)` returns, or resolves to, the result as JSON text; an\n"
        "exception with an int `code` answers that JSON-RPC error (with its `data`), any other\n"
        "exception an internal error. Without a handler such requests get \"Method not found\".\n"
        "It runs on the event loop that connected the client, never holding up other traffic.");

PyObject* client_request(PyObject* self, std::string method, std::string params) {
  return py::with_shared(self, [&] {
    return py::start_now<std::string>([&](client::Done<std::string> done) {
      // params_json has passed the JSON check, so a non-finite number never reaches the core.
      core_of(self)->start_raw_request(std::move(method), std::move(params), std::move(done));
    });
  });
}

const PyMethodDef k_request =
    py::method<"request", client_request, TextArg<"method">, JsonArg<"params_json">>(
        "Send any request to the agent and return its result as JSON text.\n\n"
        "It goes straight to the connection, without waiting behind a running turn.");

PyObject* client_notify(PyObject* self, std::string method, std::string params) {
  return py::with_shared(self, [&]() -> PyObject* {
    // Sent without waiting; a failure to send comes back at once and is raised as the error's
    // exception.
    auto r = core_of(self)->notify(std::move(method), std::move(params));
    if (!r) return raise(r.error());
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_notify =
    py::method<"notify", client_notify, TextArg<"method">, JsonArg<"params_json">>(
        "Send any notification to the agent, without waiting.");

const PyMethodDef k_initialize_result =
    py::method<"initialize_result", awaiting<&client::ClientCore::initialize_result>>(
        "Return the agent's whole `initialize` result as JSON text.");

PyObject* client_recv_events(PyObject* self, std::size_t max, PyObject* typed_session) {
  // A max of 0 is raised to 1, since every call hands out at least one item.
  max = std::max<std::size_t>(max, 1);
  return py::with_shared(self, [&]() -> PyObject* {
    auto core = core_of(self);
    TypedEvents how;
    // Both an omitted keyword (null) and an explicit None mean untyped events.
    if (typed_session && typed_session != Py_None) {
      if (!PyUnicode_Check(typed_session)) {
        PyErr_Format(PyExc_TypeError, "typed_session must be str or None, not %s",
                     py::type_name(typed_session).c_str());
        return nullptr;
      }
      // The types are checked only when typed_session is given; untyped calls work without
      // set_chunk_types().
      if (!state_of(self).chunk_types) {
        PyErr_SetString(PyExc_RuntimeError, "typed_session needs set_chunk_types() first");
        return nullptr;
      }
      how.types = state_of(self).chunk_types;
      // Borrowed so the same str object is set on every chunk of this call.
      how.session = py::Ref::borrow(typed_session);
    }
    // What is queued already is handed out at once, as recv_update does.
    py::Ref loop = py::Ref::steal(py::running_loop());
    if (!loop) return nullptr;
    // Takes at most `max` events already queued, without waiting.
    auto ready = core->try_recv_events(max);
    if (!ready.empty()) {
      how.events = std::move(ready);
      py::Ref value = py::Ref::steal(to_py(how));
      // A conversion failure returns null with the error set; the taken events are dropped.
      return value ? py::ready_future(loop.get(), value.get()) : nullptr;
    }
    return client_awaitable(
        self, [core, max, how = std::move(how)]() mutable -> asio::awaitable<Result<TypedEvents>> {
          auto events = co_await core->recv_events(max);
          // An error from the core is passed on as the awaitable's error.
          if (!events) co_return std::unexpected(std::move(events.error()));
          how.events = std::move(*events);
          co_return std::move(how);
        });
  });
}

const PyMethodDef k_recv_events =
    py::method<"recv_events", client_recv_events, MaxArg<256, "256">,
               KwArg<"typed_session", py::any_object, "None">>(
        "Receive what the agent has streamed so far, at least one item and at most `max`.\n\n"
        "Items are [`SessionUpdate`] values (text chunks, and the `Done` of a turn, which comes\n"
        "alone) and, with full updates on, notification JSON texts. Returns `None` once the\n"
        "connection is gone; the end of a rejected turn raises like `recv_update()`.\n\n"
        "With `typed_session` (after `set_chunk_types()`), text and thought chunks come as\n"
        "instances of the chunk classes, carrying that session id.");

PyObject* client_recv_routed(PyObject* self, std::size_t max) {
  max = std::max<std::size_t>(max, 1);
  return py::with_shared(self, [&]() -> PyObject* {
    auto core = core_of(self);
    RoutedEvents how;
    // Types, served callbacks and the session cache are copied from the state now, so a later
    // set_chunk_types or connect() does not change this call.
    how.types = state_of(self).chunk_types;
    how.served = state_of(self).served;
    how.session = state_of(self).session_name;
    // Unlike recv_events, recv_routed always needs the chunk types, because every text and thought
    // delta becomes a typed chunk.
    if (!how.types) {
      PyErr_SetString(PyExc_RuntimeError, "recv_routed needs set_chunk_types() first");
      return nullptr;
    }
    py::Ref loop = py::Ref::steal(py::running_loop());
    if (!loop) return nullptr;
    auto ready = core->try_recv_routed(max);
    if (!ready.empty()) {
      how.events = std::move(ready);
      py::Ref value = py::Ref::steal(to_py(how));
      return value ? py::ready_future(loop.get(), value.get()) : nullptr;
    }
    return client_awaitable(
        self, [core, max, how = std::move(how)]() mutable -> asio::awaitable<Result<RoutedEvents>> {
          auto events = co_await core->recv_routed(max);
          if (!events) co_return std::unexpected(std::move(events.error()));
          how.events = std::move(*events);
          co_return std::move(how);
        });
  });
}

const PyMethodDef k_recv_routed =
    py::method<"recv_routed", client_recv_routed, MaxArg<256, "256">>(
        "Receive everything the agent has streamed so far, in arrival order, for a reader that\n"
        "sorts it by session itself: at least one item and at most `max`.\n\n"
        "Text and thought chunks come as instances of the chunk classes (`set_chunk_types()`),\n"
        "each carrying its own session id; other notifications (with full updates on) as their\n"
        "JSON text; a `start_in_order()` request's number (an int) where it was written, and its\n"
        "answer as `(number, result_json)` or `(number, exception)`, after every update the\n"
        "agent sent before it. With loop reading on, a request of the agent's read on the loop\n"
        "comes as a callable: call it on that loop to serve it with the permission callback or\n"
        "the request handler (dropped uncalled, a permission request is denied and any other\n"
        "answered with an internal error). Returns `None` once the connection is gone.");

PyObject* client_start_in_order(PyObject* self, std::string method, std::string params) {
  return py::with_shared(self, [&]() -> PyObject* {
    // Without the GIL: it may wait for a reader that completes requests.
    Result<std::uint64_t> number = std::unexpected(VelnorError::other("not started"));
    py::without_gil([&] {
      // Runs without the GIL, so a reader that must take the GIL to complete requests can make
      // progress while this waits.
      number = core_of(self)->start_in_order(std::move(method), std::move(params));
    });
    if (!number) return raise(number.error());
    return PyLong_FromUnsignedLongLong(*number);
  });
}

const PyMethodDef k_start_in_order =
    py::method<"start_in_order", client_start_in_order, TextArg<"method">,
               TextArg<"params_json">>(
        "Send a request whose answer `recv_routed()` hands out in order with the updates;\n"
        "returns the number that answer carries.");

PyObject* client_set_loop_reading(PyObject* self, bool enabled) {
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->set_loop_reading(enabled);
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_set_loop_reading =
    py::method<"set_loop_reading", client_set_loop_reading, Arg<"enabled", py::extract_flag>>(
        "Let the caller read the agent's output on its own thread, from the next `connect()` on.\n\n"
        "After `take_over_reading()`, only `read_available()` reads it; `wait_routed()` tells when\n"
        "the connection has queued something for it. Other readers of the updates get nothing.");

PyObject* client_take_over_reading(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    int fd = -1;
    // The GIL is released for the hand-over; fd is -1 when loop reading is off, the client is not
    // connected or the output has ended.
    py::without_gil([&] { fd = core_of(self)->take_over_reading(); });
    if (fd >= 0) {
      // Called on the loop that will read: its port runs the answers
      // read_available() completes before that call returns.
      py::Ref loop = py::Ref::steal(py::running_loop());
      if (loop) {
        state_of(self).reading_port = py::port_for(loop.get());
        state_of(self).reading_thread = std::this_thread::get_id();
      } else {
        // Without a running loop the descriptor is still returned, but no port is recorded, so
        // read_available never runs loop jobs.
        PyErr_Clear();
      }
    }
    return PyLong_FromLong(fd);
  });
}

const PyMethodDef k_take_over_reading = py::method<"take_over_reading", client_take_over_reading>(
    "Move the reading of the agent's output to the caller; returns the descriptor to watch\n"
    "for input (non-blocking), or -1 when there is none (loop reading off, not connected, or\n"
    "the output has ended). The descriptor stays open until `end_loop_reading()`.");

// One read of the agent's output on the loop's thread, as read_available()
// describes; with `awake`, the read is repeated, waiting awake, until it finds
// something, an answer it read has a job for the loop, or the reply window
// has passed (also when waiting awake is not allowed now).
PyObject* read_on_loop(PyObject* self, bool awake) {
  return py::with_shared(self, [&]() -> PyObject* {
    RoutedEvents how;
    // The same inputs as recv_routed, as read_available hands out what recv_routed would.
    how.types = state_of(self).chunk_types;
    how.served = state_of(self).served;
    how.session = state_of(self).session_name;
    if (!how.types) {
      PyErr_SetString(PyExc_RuntimeError, "read_available needs set_chunk_types() first");
      return nullptr;
    }
    auto core = core_of(self);
    // Only on the loop's own thread may its jobs run here.
    std::shared_ptr<py::LoopPort> port;
    // The port is used only on the thread that called take_over_reading; from any other thread,
    // read answers leave their jobs to the loop.
    if (state_of(self).reading_thread == std::this_thread::get_id()) {
      port = state_of(self).reading_port;
    }
    // hold() is called before the read so that jobs the answers produce are kept for run_held(),
    // after the items are converted.
    if (port) port->hold();
    py::without_gil([&] {
      auto read = [&] {
        how.events = core->read_available();
        // The read stops when the output has ended (events empty), something was read, or the port
        // has jobs waiting.
        return !how.events || !how.events->empty() || (port && port->holds_jobs());
      };
      if (awake && port) {
        // Repeated awake for at most the reply window; without a port (another thread), a single
        // read is done even for read_awake.
        rt::spin_for(rt::wait::kReply, read);
      } else {
        read();
      }
    });
    // Converted with the GIL, after the read; a null result still falls through so held jobs are
    // run before the error is returned.
    PyObject* items = to_py(how);
    // The held jobs run only after the items are built, so futures completed by this read are
    // resolved before the caller sees the items.
    if (port) port->run_held();
    return items;
  });
}

// read_available does one read and never waits.
PyObject* client_read_available(PyObject* self) { return read_on_loop(self, false); }

const PyMethodDef k_read_available = py::method<"read_available", client_read_available>(
    "Read what the agent's output holds now (once, without waiting) and return what\n"
    "`recv_routed()` would, in the same order, possibly nothing; `None` once the output has\n"
    "ended and nothing is left of it (stop watching the descriptor then).");

// read_awake repeats the read, waiting awake, within the limits read_on_loop sets.
PyObject* client_read_awake(PyObject* self) { return read_on_loop(self, true); }

const PyMethodDef k_read_awake = py::method<"read_awake", client_read_awake>(
    "As `read_available()`, but on the reading loop's thread, while waiting awake is allowed,\n"
    "it reads again until something comes or an answer read completes its future, for at most\n"
    "the reply window: for a request just sent whose answer is expected within microseconds.");

const PyMethodDef k_wait_routed = py::method<"wait_routed", awaiting<&client::ClientCore::wait_routed>>(
    "Wait until the connection has queued something for `read_available()` (True), or will\n"
    "queue nothing more (False).");

PyObject* client_end_loop_reading(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    auto core = core_of(self);
    // The GIL is released while the core ends loop reading, which may wait for the connection.
    py::without_gil([&] { core->end_loop_reading(); });
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_end_loop_reading = py::method<"end_loop_reading", client_end_loop_reading>(
    "The caller no longer watches the descriptor of `take_over_reading()`: it is closed once\n"
    "the connection is over.");

PyObject* client_runtime_line_count(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    std::optional<std::uint64_t> n;
    auto core = core_of(self);
    // Read without the GIL; an empty result (no loop-read connection) becomes None.
    py::without_gil([&] { n = core->runtime_line_count(); });
    if (!n) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*n);
  });
}

const PyMethodDef k_runtime_line_count = py::method<"runtime_line_count", client_runtime_line_count>(
    "How many of the agent's lines, and of items handed to the connection, woke a runtime\n"
    "thread on this connection; `None` unless it is loop read.");

PyObject* client_agent_exit_status(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    // An empty result while the agent is still running or never started gives None.
    auto status = core_of(self)->agent_exit_status();
    if (!status) Py_RETURN_NONE;
    return PyLong_FromLong(*status);
  });
}

const PyMethodDef k_agent_exit_status = py::method<"agent_exit_status", client_agent_exit_status>(
    "The wait status of the agent of the last connection once it has exited, else `None`.");

PyObject* client_set_chunk_types(PyObject* self, PyObject* message_chunk, PyObject* thought_chunk,
                                 PyObject* text_content) {
  return py::with_shared(self, [&]() -> PyObject* {
    // The names are in the order event_to_py and chunk_to_py pass values: content, message_id,
    // meta, session_id.
    auto message = SlotBuilder::of(message_chunk, {"content", "message_id", "meta", "session_id"});
    if (!message) return nullptr;
    auto thought = SlotBuilder::of(thought_chunk, {"content", "message_id", "meta", "session_id"});
    if (!thought) return nullptr;
    // The content builder's order is text, annotations, meta, matching the three values the chunk
    // builders pass.
    auto text = SlotBuilder::of(text_content, {"text", "annotations", "meta"});
    if (!text) return nullptr;
    // All three builders are made before anything is stored, so a refused class leaves the
    // previous chunk types in place; calls already holding the old pointer keep using the old
    // builders.
    state_of(self).chunk_types = std::make_shared<const ChunkTypes>(
        ChunkTypes{std::move(*message), std::move(*thought), std::move(*text)});
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_set_chunk_types =
    py::method<"set_chunk_types", client_set_chunk_types, Arg<"message_chunk", py::any_object>,
               Arg<"thought_chunk", py::any_object>, Arg<"text_content", py::any_object>>(
        "Name the classes `recv_events(typed_session=...)` builds text and thought chunks of.\n\n"
        "They are built without calling the classes: the slots `content`, `message_id`, `meta`\n"
        "and `session_id` of a chunk, and `text`, `annotations` and `meta` of its content, are\n"
        "set directly (to the text, the session id and None).");

bool non_empty(const std::vector<std::string>& command) { return !command.empty(); }

PyObject* client_spawn_process(PyObject* self, std::vector<std::string> command, OptText cwd,
                               std::map<std::string, std::string> env) {
  return py::with_shared(self, [&]() -> PyObject* {
    // `env` is added to the host's environment; a failure to start comes back as an error and is
    // raised.
    auto handle = core_of(self)->spawn_process(std::move(command), std::move(cwd), std::move(env));
    if (!handle) return raise(handle.error());
    return PyLong_FromUnsignedLongLong(*handle);
  });
}

const PyMethodDef k_spawn_process =
    py::method<"spawn_process", client_spawn_process,
               Arg<"command",
                   py::checked<py::extract_text_list, non_empty, "the command must not be empty">>,
               OptTextArg<"cwd">, Arg<"env", py::none_or_empty<py::extract_text_map>, "None">>(
        "Start a command for the agent (a client terminal) and return its handle.\n\n"
        "`command` is the program and its arguments, run without a shell; `env` is added to\n"
        "the host's environment. Its stdout and stderr go to one pipe read with\n"
        "`read_process()`; it reads end of file on stdin. It is killed when released, when\n"
        "the client disconnects and when the client goes away.");

PyObject* client_read_process(PyObject* self, std::uint64_t handle, std::size_t max) {
  return py::with_shared(self, [&] {
    return client_awaitable(self, [core = core_of(self), handle,
                                max]() -> asio::awaitable<Result<std::optional<ByteChunk>>> {
      auto r = co_await core->read_process(handle, max);
      if (!r) co_return std::unexpected(std::move(r.error()));
      // An empty inner value is the end of the output and is handed out as None.
      if (!*r) co_return std::optional<ByteChunk>();
      co_return std::optional(ByteChunk{std::move(**r)});
    });
  });
}

const PyMethodDef k_read_process =
    py::method<"read_process", client_read_process, HandleArg, MaxArg<65536, "65536">>(
        "Return the next piece of a command's output as bytes, or `None` at its end.");

PyObject* client_wait_process(PyObject* self, std::uint64_t handle) {
  return py::with_shared(self, [&] {
    return client_awaitable(self, 
        [core = core_of(self), handle]() -> asio::awaitable<Result<std::uint64_t>> {
          auto status = co_await core->wait_process(handle);
          if (!status) co_return std::unexpected(std::move(status.error()));
          // The status goes through unsigned before widening, so it is not sign-extended: an int
          // status of -1 becomes 4294967295, not 2^64 - 1.
          co_return static_cast<std::uint64_t>(static_cast<unsigned>(*status));
        });
  });
}

const PyMethodDef k_wait_process = py::method<"wait_process", client_wait_process, HandleArg>(
    "Return a command's wait status (as `os.waitstatus_to_exitcode` reads it) once it exits.");

PyObject* client_kill_process(PyObject* self, std::uint64_t handle) {
  return py::with_shared(self, [&]() -> PyObject* {
    // A failure, for example an unknown handle, is raised at once.
    auto r = core_of(self)->kill_process(handle);
    if (!r) return raise(r.error());
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_kill_process = py::method<"kill_process", client_kill_process, HandleArg>(
    "Kill a command (SIGKILL); its output and status stay available.");

PyObject* client_release_process(PyObject* self, std::uint64_t handle) {
  return py::with_shared(self, [&]() -> PyObject* {
    // Nothing is returned either way; release_process itself kills and reaps a command that still
    // runs.
    core_of(self)->release_process(handle);
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_release_process =
    py::method<"release_process", client_release_process, HandleArg>(
        "Forget a command, killing it first if it still runs; it is reaped.");

PyObject* client_process_count(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    return PyLong_FromSize_t(core_of(self)->process_count());
  });
}

const PyMethodDef k_process_count = py::method<"process_count", client_process_count>(
    "The number of commands started and not yet released.");

PyObject* client_set_capture_stderr(PyObject* self, bool enabled) {
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->set_capture_stderr(enabled);
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_set_capture_stderr =
    py::method<"set_capture_stderr", client_set_capture_stderr, Arg<"enabled", py::extract_flag>>(
        "Read the agent's stderr with `read_stderr()` instead of passing it to the host's,\n"
        "from the next `connect()` on.");

PyObject* client_set_error_line(PyObject* self, bool enabled) {
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->set_error_line(enabled);
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_set_error_line =
    py::method<"set_error_line", client_set_error_line, Arg<"enabled", py::extract_flag>>(
        "Whether a connection that ends with an error writes the line\n"
        "\"velnor-sdk: ACP background task error: ...\" to the host's stderr (the default).\n"
        "The error is also logged at ERROR on the `velnor_sdk.client` logger while native\n"
        "diagnostics are on (`velnor_sdk.Client` turns them on as its logging is configured).");

// Used for set_max_line_length, so a zero limit is refused with "bytes must be positive".
bool positive(std::size_t n) { return n > 0; }

PyObject* client_set_max_line_length(PyObject* self, std::size_t bytes) {
  return py::with_shared(self, [&]() -> PyObject* {
    // Takes effect from the next connect().
    core_of(self)->set_max_line_length(bytes);
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_set_max_line_length =
    py::method<"set_max_line_length", client_set_max_line_length,
               Arg<"bytes", py::checked<py::extract_index, positive, "bytes must be positive">>>(
        "The longest line the agent may send (64 MiB unless set), from the next `connect()` on.\n"
        "A longer line ends the connection with an error saying so, instead of exhausting memory.");

PyObject* client_read_stderr(PyObject* self, std::size_t max) {
  return py::with_shared(self, [&] {
    return client_awaitable(self, 
        [core = core_of(self), max]() -> asio::awaitable<Result<std::optional<ByteChunk>>> {
          // Like read_process: at most `max` bytes per piece, and an empty value at the end
          // becomes None.
          auto r = co_await core->read_stderr(max);
          if (!r) co_return std::unexpected(std::move(r.error()));
          if (!*r) co_return std::optional<ByteChunk>();
          co_return std::optional(ByteChunk{std::move(**r)});
        });
  });
}

const PyMethodDef k_read_stderr = py::method<"read_stderr", client_read_stderr, MaxArg<65536, "65536">>(
    "Return the next piece of the agent's captured stderr as bytes, or `None` at its end.");

PyObject* client_failed_agent_status(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    auto status = core_of(self)->failed_agent_status();
    if (!status) Py_RETURN_NONE;
    return PyLong_FromLong(*status);
  });
}

const PyMethodDef k_failed_agent_status =
    py::method<"failed_agent_status", client_failed_agent_status>(
        "The wait status of the agent of the last failed `connect()`, when it had exited.");

PyObject* client_connection_error(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    auto text = core_of(self)->end_error();
    if (!text) Py_RETURN_NONE;
    // The text is built from its size, so any bytes it holds are decoded as UTF-8 in full.
    return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  });
}

const PyMethodDef k_connection_error = py::method<"connection_error", client_connection_error>(
    "Why the last connection to the agent ended, when it ended with an error (for example\n"
    "a line longer than the maximum); `None` while it runs or after a clean end.");

PyObject* client_record_to(PyObject* self, std::int32_t fd) {
  return py::with_shared(self, [&]() -> PyObject* {
    // open duplicates `fd`; on failure errno describes why and is raised as OSError.
    auto recorder = TranscriptRecorder::open(fd);
    if (!recorder) return PyErr_SetFromErrno(PyExc_OSError);
    // The recorder is used from the next connect() on.
    core_of(self)->set_recorder(std::move(recorder));
    Py_RETURN_NONE;
  });
}

const PyMethodDef k_record_to =
    py::method<"record_to", client_record_to, Arg<"fd", py::extract_i32>>(
        "Record every line sent to and read from the agent, as a JSON Lines transcript written\n"
        "to the file descriptor `fd`, from the next `connect()` on (each connection, its\n"
        "agent's exit and its captured stderr lines too). `fd` is duplicated: the caller may\n"
        "close its own. A later call records to the new descriptor from the next `connect()`.");

PyObject* client_recorded(PyObject* self) {
  return py::with_shared(self, [&]() -> PyObject* {
    auto recorder = core_of(self)->recorder();
    // 0 when no recorder has been set.
    return py::to_py(static_cast<std::uint64_t>(recorder ? recorder->written() : 0));
  });
}

const PyMethodDef k_recorded = py::method<"recorded", client_recorded>(
    "The number of transcript records written out so far (0 when not recording).");

// The table ends with py::kMethodsEnd, the sentinel CPython needs to find its end; an entry placed
// after it would never be seen.
PyMethodDef g_client_methods[] = {
    k_set_permission_callback,
    k_connect,
    k_new_session,
    k_load_session,
    k_set_session_mode,
    k_set_config_option,
    k_cancel_session,
    k_fork_session,
    k_list_sessions,
    k_resume_session,
    k_prompt,
    k_send_prompt,
    k_recv_update,
    k_capabilities,
    k_agent_info,
    k_authenticate,
    k_auth_methods,
    k_disconnect,
    // Additions to the original surface, after it.
    k_abandon_turn,
    k_load_session_history,
    k_set_full_updates,
    k_set_client_info,
    k_set_client_capabilities,
    k_set_request_handler,
    k_request,
    k_notify,
    k_initialize_result,
    k_spawn_process,
    k_read_process,
    k_wait_process,
    k_kill_process,
    k_release_process,
    k_process_count,
    k_set_capture_stderr,
    k_set_max_line_length,
    k_set_error_line,
    k_read_stderr,
    k_failed_agent_status,
    k_connection_error,
    k_recv_events,
    k_set_chunk_types,
    k_recv_routed,
    k_start_in_order,
    k_agent_exit_status,
    k_disconnect_gracefully,
    k_record_to,
    k_recorded,
    k_set_loop_reading,
    k_take_over_reading,
    k_read_available,
    k_read_awake,
    k_wait_routed,
    k_end_loop_reading,
    k_runtime_line_count,
    py::kMethodsEnd,
};

// The callbacks may refer back to the client (a bound method, a closure over
// it): the cycle is the collector's to break.
int client_traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap type is referenced by its instances, so it is visited too, as the collector needs for
  // heap-type cycles.
  Py_VISIT(Py_TYPE(self));
  auto& state = state_of(self);
  // Only the two callback slots can hold Python objects that point back to the client; the core
  // holds none of them.
  return py::traverse_slots({state.callback.get(), state.request_handler.get()}, visit, arg);
}

int client_clear(PyObject* self) {
  auto& state = state_of(self);
  // Empties both slots so that a cycle through a callback is broken; dealloc calls this too,
  // through gc_dealloc.
  py::clear_slots({state.callback.get(), state.request_handler.get()});
  return 0;
}

// Py_TPFLAGS_HAVE_GC in the spec makes the collector call traverse and clear, so both slots must
// be listed here.
PyType_Slot g_client_slots[] = {
    VELNOR_CONSTRUCTOR_SLOTS(
        ClientNew,
        "Native ACP client exposed to Python.\n\n"
        "The Python `velnor_sdk.Client` class wraps this to provide a friendlier async API.\n"
        "`RustClient` manages the agent subprocess lifecycle and delegates protocol messages\n"
        "through the JSON-RPC handler chain."),
    {Py_tp_dealloc, reinterpret_cast<void*>(py::gc_dealloc<RustClientState, client_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(client_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(client_clear)},
    {Py_tp_methods, g_client_methods},
    {0, nullptr},
};

PyType_Spec g_client_spec = {"RustClient", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                             g_client_slots};

}  // namespace

int register_client(PyObject* module) {
  // Set once per process, so registering the module again adds no second exit hook.
  static bool exit_hook_added = false;
  if (!exit_hook_added) {
    // Agents of clients still connected at interpreter exit must not outlive it.
    py::add_exit_hook([] { ChildProcess::kill_tracked(); });
    exit_hook_added = true;
  }
  // The type is created from the spec and added to the module under the name RustClient.
  return py::add_type(module, "RustClient", py::create_type<RustClientState>(&g_client_spec));
}

}  // namespace velnor
