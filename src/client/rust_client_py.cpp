// Python class RustClient: argument checks and copies; the work is done by
// client::ClientCore on the runtime.
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/object.hpp"
#include "registry.hpp"
#include "types/values.hpp"
#include "types/values_py.hpp"

#include "client/client_core.hpp"
#include "client/exit_kill.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velnor {

// Results of the awaitable methods, found by the bridge.
static PyObject* to_py(const std::optional<SessionUpdate>& v) {
  // Lets an awaitable whose value may be absent resolve to Python None; a present value goes
  // through the plain overload.
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

static PyObject* to_py(const std::optional<Capabilities>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

namespace {

// The permission callback; replaced at any time, read at every request.
struct CallbackSlot {
  // Guards callback and with_request together, so a reader never pairs one callback with another's
  // calling style.
  std::mutex mutex;
  py::Ref callback;
  bool with_request = false;  // called with the PermissionRequest record alone
};

struct RustClientState {
  // Each spawned task captures its own copy of this pointer, so the core stays alive while a task
  // runs.
  std::shared_ptr<client::ClientCore> core;
  // Shared with every PyPermissionAsker, so a callback set or cleared after connect() still
  // affects later requests.
  std::shared_ptr<CallbackSlot> callback;
};

constexpr const char* kPermissionLogger = "velnor_sdk.permissions";

using client::PermissionVerdict;

// Denies, saying why on the package's logger. GIL held.
PermissionVerdict refuse(std::string why, PyObject* exc = nullptr) {
  // Logs at error level with the exception attached when one is given. It always returns a denial
  // that carries no reason.
  py::log(py::kLogError, kPermissionLogger, why + "; the request is denied", exc);
  return PermissionVerdict::deny();
}

// The verdict an object stands for: True/False; an option id or kind, "allow"
// or "deny"; or a response record: denied when its decision is "deny" or its
// reason is not None, allowed otherwise. Anything else is no verdict and
// denies. GIL held; clears errors.
PermissionVerdict verdict_of(PyObject* v, const client::PermissionQuery& q) {
  // False denies without a reason. Strings are matched against the offered options first, then
  // against the option kinds and "allow" or "deny".
  if (PyBool_Check(v)) return v == Py_True ? PermissionVerdict::allow() : PermissionVerdict::deny();
  if (PyUnicode_Check(v)) {
    std::string text = py::str_of(v);
    if (auto verdict = client::verdict_of_text(q.options, text)) return *verdict;
    return refuse("the permission callback answered \"" + text +
                  "\", which is neither an offered option nor a verdict");
  }
  // Any object with a reason or decision attribute counts as a response record; the AttributeError
  // from a missing one is cleared.
  py::Ref reason = py::Ref::steal(PyObject_GetAttrString(v, "reason"));
  if (!reason) PyErr_Clear();
  py::Ref decision = py::Ref::steal(PyObject_GetAttrString(v, "decision"));
  if (!decision) PyErr_Clear();
  if (!reason && !decision) {
    return refuse("the permission callback returned " + py::type_name(v) +
                  ", which is not a verdict");
  }
  std::optional<std::string> why;
  // Any non-None reason denies and is passed on as text. For example, decision "allow" with reason
  // "risky" is still denied with "risky".
  if (reason && reason.get() != Py_None) why = py::str_of(reason.get());
  // A decision that is not a str is ignored, leaving the reason to decide.
  bool denied_by_decision = decision && PyUnicode_Check(decision.get()) &&
                            py::str_of(decision.get()) == "deny";
  if (why || denied_by_decision) return PermissionVerdict::deny(std::move(why));
  return PermissionVerdict::allow();
}

// Asks the Python callback. Its awaitable runs on the event loop of the code
// that awaited connect(), so an async callback's verdict really decides. A
// callback that cannot decide (it raises, its loop is closed, it answers
// something that is no verdict) denies.
class PyPermissionAsker final : public client::PermissionAsker {
 public:
  // lc holds the loop and contextvars captured by connect(), which the callback's calls and
  // awaitables use.
  PyPermissionAsker(std::shared_ptr<CallbackSlot> slot, py::LoopContext lc)
      : slot_(std::move(slot)), lc_(std::move(lc)) {}

  asio::awaitable<PermissionVerdict> ask(client::PermissionQuery q) override {
    // These two carry the awaitable out of the GIL block, so the co_await below runs without
    // holding the GIL.
    py::Ref awaitable;
    py::LoopContext loop;
    {
      py::Gil gil;
      // The GIL could not be taken, so nothing Python can run and the request is denied.
      if (!gil) co_return PermissionVerdict::deny();  // the interpreter is going away
      py::Ref callback;
      bool with_request = false;
      {
        // Copied under the lock; the copied Ref keeps the callback alive even if
        // set_permission_callback replaces it mid-request.
        std::lock_guard lock(slot_->mutex);
        callback = slot_->callback;
        with_request = slot_->with_request;
      }
      // With no callback set, every request is allowed.
      if (!callback) co_return PermissionVerdict::allow();
      py::Ref result = call(callback.get(), q, with_request);
      if (!result) {
        // Takes the raised exception and clears the error indicator, so refuse can log it with the
        // exception attached.
        py::Ref exc = py::Ref::steal(PyErr_GetRaisedException());
        co_return refuse("the permission callback raised", exc.get());
      }
      // A plain result is decided at once; anything with __await__ is treated as an awaitable.
      if (!PyObject_HasAttrString(result.get(), "__await__")) {
        co_return verdict_of(result.get(), q);
      }
      if (loop_closed()) {
        // Nothing can run it any more: close it rather than leave it unawaited.
        py::Ref closed = py::Ref::steal(PyObject_CallMethod(result.get(), "close", nullptr));
        PyErr_Clear();
        co_return refuse("the event loop that connected the client is closed, so the "
                         "permission callback cannot run");
      }
      // Only an awaitable whose loop is still open reaches this point.
      awaitable = std::move(result);
      loop = lc_;
    }
    // Runs the Python awaitable on the captured loop and waits for its value or its exception.
    py::PyOutcome outcome = co_await py::await_python(std::move(loop), std::move(awaitable));
    py::Gil gil;
    // The interpreter may have begun shutting down while the callback ran.
    if (!gil) co_return PermissionVerdict::deny();
    PermissionVerdict verdict =
        outcome.ok() ? verdict_of(outcome.value.get(), q)
                     : refuse("the permission callback failed", outcome.error.get());
    // The references are dropped here while the GIL is held, before the guard releases it at
    // co_return.
    outcome.value.reset_with_gil();
    outcome.error.reset_with_gil();
    co_return verdict;
  }

 private:
  // GIL held; clears errors.
  bool loop_closed() {
    // Failing to call is_closed counts as closed, so the caller refuses instead of handing the
    // awaitable to a loop it cannot query.
    py::Ref closed = py::Ref::steal(PyObject_CallMethod(lc_.loop.get(), "is_closed", nullptr));
    if (!closed) {
      PyErr_Clear();
      return true;
    }
    return PyObject_IsTrue(closed.get()) == 1;
  }

  // callback(tool_name, tool_input, context), or callback(request) for a
  // callback that takes the whole request, under a copy of the connect
  // caller's contextvars. GIL held; null with an error set on failure.
  py::Ref call(PyObject* callback, const client::PermissionQuery& q, bool with_request) {
    // A fresh copy per request, so contextvar changes made by the callback neither leak into the
    // connect caller's context nor reach other requests.
    py::Ref ctx = py::Ref::steal(PyObject_CallMethod(lc_.context.get(), "copy", nullptr));
    if (!ctx) return {};
    if (with_request) {
      // The record holds the query's text fields only; the offered options are not passed to the
      // callback.
      py::Ref request = py::Ref::steal(
          to_py(PermissionRequest{q.tool_name, q.tool_input, q.tool_use_id, q.session_id,
                                  q.request_json}));
      if (!request) return {};
      return py::Ref::steal(
          PyObject_CallMethod(ctx.get(), "run", "OO", callback, request.get()));
    }
    py::Ref name = py::Ref::steal(py::to_str(q.tool_name));
    py::Ref input = py::Ref::steal(py::to_str(q.tool_input));
    py::Ref id = py::Ref::steal(py::to_str(q.tool_use_id));
    py::Ref session = py::Ref::steal(py::to_str(q.session_id));
    py::Ref context = py::Ref::steal(PyDict_New());
    // Any failed conversion, dict creation or insert returns null with the Python error still set,
    // which ask() then logs as a raised callback.
    if (!name || !input || !id || !session || !context ||
        PyDict_SetItemString(context.get(), "tool_name", name.get()) < 0 ||
        PyDict_SetItemString(context.get(), "tool_input", input.get()) < 0 ||
        PyDict_SetItemString(context.get(), "tool_use_id", id.get()) < 0 ||
        PyDict_SetItemString(context.get(), "session_id", session.get()) < 0) {
      return {};
    }
    // ctx.run(callback, tool_name, tool_input, context): the first three values are also repeated
    // inside the context dict.
    return py::Ref::steal(PyObject_CallMethod(ctx.get(), "run", "OOOO", callback, name.get(),
                                              input.get(), context.get()));
  }

  std::shared_ptr<CallbackSlot> slot_;
  py::LoopContext lc_;
};

using CorePtr = std::shared_ptr<client::ClientCore>;

// The RustClientState stored inside the Python instance; core_of copies its shared pointer.
RustClientState& state_of(PyObject* self) { return py::value_of<RustClientState>(self); }
CorePtr core_of(PyObject* self) { return state_of(self).core; }

using OptText = std::optional<std::string>;

PyObject* client_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // config is the single parameter and it is required; extract_client_config sets the Python error
  // itself when config is invalid.
  auto a = py::Args::parse("RustClient", args, kwargs, {"config"}, 1);
  if (!a) return nullptr;
  auto config = extract_client_config((*a)[0], "config");
  if (!config) return nullptr;
  // Every instance gets its own core and an empty callback slot, so requests are allowed until a
  // callback is set.
  return py::new_instance(RustClientState{std::make_shared<client::ClientCore>(std::move(*config)),
                                          std::make_shared<CallbackSlot>()});
}

PyObject* client_set_permission_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
  // callback is required; with_request may be omitted, in which case it stays false.
  auto a = py::Args::parse("set_permission_callback", args, kwargs, {"callback", "with_request"},
                           1, 1);
  if (!a) return nullptr;
  bool with_request = false;
  if ((*a)[1]) {
    auto flag = py::extract_flag((*a)[1], "with_request");
    if (!flag) return nullptr;
    with_request = *flag;
  }
  return py::with_shared(self, [&]() -> PyObject* {
    py::Ref previous;
    {
      auto& slot = *state_of(self).callback;
      std::lock_guard lock(slot.mutex);
      // None clears the slot: no callback, so requests are allowed.
      PyObject* callback = (*a)[0] == Py_None ? nullptr : (*a)[0];
      // The old callback moves into previous; borrow takes a new reference to the given object.
      previous = std::exchange(slot.callback, callback ? py::Ref::borrow(callback) : py::Ref());
      slot.with_request = with_request;
    }
    previous.reset_with_gil();  // released outside the lock: it may run Python code
    Py_RETURN_NONE;
  });
}

PyObject* client_connect(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("connect", args, kwargs, {}, 0)) return nullptr;
  // Captures the caller's running loop and contextvars now, on the caller's thread, so the
  // permission callback later runs there. A null result means a Python error is already set.
  auto lc = py::capture_loop();
  if (!lc) return nullptr;
  return py::with_shared(self, [&] {
    // Each connect() builds a new asker bound to this loop, sharing the instance's callback slot.
    auto asker = std::make_shared<PyPermissionAsker>(state_of(self).callback, std::move(*lc));
    return py::spawn_awaitable([core = core_of(self), asker]() mutable {
      return core->connect(std::move(asker));
    });
  });
}

PyObject* client_new_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  // All three parameters may be omitted or None; each is passed on as an optional text.
  auto a = py::Args::parse("new_session", args, kwargs, {"cwd", "meta_json", "mcp_servers_json"},
                           0);
  if (!a) return nullptr;
  auto cwd = py::extract_opt_text((*a)[0], "cwd");
  if (!cwd) return nullptr;
  auto meta = py::extract_opt_text((*a)[1], "meta_json");
  if (!meta) return nullptr;
  auto servers = py::extract_opt_text((*a)[2], "mcp_servers_json");
  if (!servers) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([core = core_of(self), c = std::move(*cwd), m = std::move(*meta),
                                s = std::move(*servers)]() mutable {
      return core->new_session(std::move(c), std::move(m), std::move(s));
    });
  });
}

// The methods taking a session id and an optional working directory.
template <auto Method>
PyObject* session_and_cwd(const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
  // session_id must be text; cwd may be None, which is passed on as no directory.
  auto a = py::Args::parse(name, args, kwargs, {"session_id", "cwd"}, 2);
  if (!a) return nullptr;
  auto id = py::extract_text((*a)[0], "session_id");
  if (!id) return nullptr;
  auto cwd = py::extract_opt_text((*a)[1], "cwd");
  if (!cwd) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable(
        [core = core_of(self), i = std::move(*id), c = std::move(*cwd)]() mutable {
          // A pointer-to-member call: one template serves the four ClientCore methods that take
          // (session id, optional cwd).
          return ((*core).*Method)(std::move(i), std::move(c));
        });
  });
}

PyObject* client_load_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  return session_and_cwd<&client::ClientCore::load_session>("load_session", self, args, kwargs);
}

PyObject* client_load_session_history(PyObject* self, PyObject* args, PyObject* kwargs) {
  return session_and_cwd<&client::ClientCore::load_session_history>("load_session_history", self,
                                                                     args, kwargs);
}

PyObject* client_fork_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  return session_and_cwd<&client::ClientCore::fork_session>("fork_session", self, args, kwargs);
}

PyObject* client_resume_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  return session_and_cwd<&client::ClientCore::resume_session>("resume_session", self, args,
                                                              kwargs);
}

PyObject* client_set_session_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Both parameters are required and must be text.
  auto a = py::Args::parse("set_session_mode", args, kwargs, {"session_id", "mode_id"}, 2);
  if (!a) return nullptr;
  auto id = py::extract_text((*a)[0], "session_id");
  if (!id) return nullptr;
  auto mode = py::extract_text((*a)[1], "mode_id");
  if (!mode) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable(
        [core = core_of(self), i = std::move(*id), m = std::move(*mode)]() mutable {
          return core->set_session_mode(std::move(i), std::move(m));
        });
  });
}

PyObject* client_set_config_option(PyObject* self, PyObject* args, PyObject* kwargs) {
  // All three parameters are required text; value is passed as text whatever the option's kind.
  auto a = py::Args::parse("set_config_option", args, kwargs,
                           {"session_id", "config_id", "value"}, 3);
  if (!a) return nullptr;
  auto id = py::extract_text((*a)[0], "session_id");
  if (!id) return nullptr;
  auto config_id = py::extract_text((*a)[1], "config_id");
  if (!config_id) return nullptr;
  auto value = py::extract_text((*a)[2], "value");
  if (!value) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([core = core_of(self), i = std::move(*id),
                                c = std::move(*config_id), v = std::move(*value)]() mutable {
      return core->set_config_option(std::move(i), std::move(c), std::move(v));
    });
  });
}

PyObject* client_cancel_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  // session_id is the only parameter and it is required.
  auto a = py::Args::parse("cancel_session", args, kwargs, {"session_id"}, 1);
  if (!a) return nullptr;
  auto id = py::extract_text((*a)[0], "session_id");
  if (!id) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([core = core_of(self), i = std::move(*id)]() mutable {
      return core->cancel_session(std::move(i));
    });
  });
}

PyObject* client_list_sessions(PyObject* self, PyObject* args, PyObject* kwargs) {
  // cwd may be None, which is passed on as no directory.
  auto a = py::Args::parse("list_sessions", args, kwargs, {"cwd"}, 1);
  if (!a) return nullptr;
  auto cwd = py::extract_opt_text((*a)[0], "cwd");
  if (!cwd) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([core = core_of(self), c = std::move(*cwd)]() mutable {
      return core->list_sessions(std::move(c));
    });
  });
}

// prompt and send_prompt share their parameters.
template <auto Method>
PyObject* prompt_like(const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
  // text is required; session_id and content_json may be omitted or None and are passed on as
  // optional texts.
  auto a = py::Args::parse(name, args, kwargs, {"text", "session_id", "content_json"}, 1);
  if (!a) return nullptr;
  auto text = py::extract_text((*a)[0], "text");
  if (!text) return nullptr;
  auto id = py::extract_opt_text((*a)[1], "session_id");
  if (!id) return nullptr;
  auto content = py::extract_opt_text((*a)[2], "content_json");
  if (!content) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([core = core_of(self), t = std::move(*text), i = std::move(*id),
                                c = std::move(*content)]() mutable {
      // The same call shape for prompt and send_prompt; only the ClientCore method differs.
      return ((*core).*Method)(std::move(t), std::move(i), std::move(c));
    });
  });
}

PyObject* client_prompt(PyObject* self, PyObject* args, PyObject* kwargs) {
  return prompt_like<&client::ClientCore::prompt>("prompt", self, args, kwargs);
}

PyObject* client_send_prompt(PyObject* self, PyObject* args, PyObject* kwargs) {
  return prompt_like<&client::ClientCore::send_prompt>("send_prompt", self, args, kwargs);
}

// The methods without parameters.
template <auto Method>
PyObject* no_args(const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
  // Shared by capabilities, agent_info, auth_methods and disconnect, which take no parameters.
  if (!py::Args::parse(name, args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&] {
    // The core is captured by value, so the task keeps it alive after this call returns.
    return py::spawn_awaitable([core = core_of(self)] { return ((*core).*Method)(); });
  });
}

PyObject* client_recv_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("recv_update", args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    auto core = core_of(self);
    // An update already queued is handed out at once: a round trip through
    // the runtime per update would cap how fast a turn can be streamed. The
    // loop is checked first so that a call without one loses no update.
    py::Ref loop = py::Ref::steal(py::running_loop());
    // Without a running loop this returns with the Python error set and before any update is
    // taken.
    if (!loop) return nullptr;
    if (auto ready = core->try_recv_update()) {
      py::Ref value = py::Ref::steal(to_py(*ready));
      // An already-completed future on the running loop lets the caller await a queued update
      // without going through the runtime.
      return value ? py::ready_future(loop.get(), value.get()) : nullptr;
    }
    // Nothing queued, so the update is awaited on the runtime instead.
    return py::spawn_awaitable([core] { return core->recv_update(); });
  });
}

PyObject* client_abandon_turn(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("abandon_turn", args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    // Runs synchronously and returns None; abandon_turn's docstring says it never waits.
    core_of(self)->abandon_turn();
    Py_RETURN_NONE;
  });
}

PyObject* client_capabilities(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_args<&client::ClientCore::capabilities>("capabilities", self, args, kwargs);
}

PyObject* client_agent_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_args<&client::ClientCore::agent_info>("agent_info", self, args, kwargs);
}

PyObject* client_authenticate(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("authenticate", args, kwargs, {"method_id"}, 1);
  if (!a) return nullptr;
  auto id = py::extract_text((*a)[0], "method_id");
  if (!id) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([core = core_of(self), i = std::move(*id)]() mutable {
      return core->authenticate(std::move(i));
    });
  });
}

PyObject* client_auth_methods(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_args<&client::ClientCore::auth_methods>("auth_methods", self, args, kwargs);
}

PyObject* client_disconnect(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_args<&client::ClientCore::disconnect>("disconnect", self, args, kwargs);
}

// Casting through a plain function pointer type converts the three-argument handlers into the
// PyCFunction type, which METH_KEYWORDS entries expect.
#define VELNOR_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// Ends with the all-null sentinel entry that Python requires.
PyMethodDef g_client_methods[] = {
    {"set_permission_callback", VELNOR_METHOD(client_set_permission_callback),
     METH_VARARGS | METH_KEYWORDS,
     "set_permission_callback($self, callback, *, with_request=False)\n--\n\n"
     "Store a Python permission callback to be invoked for tool use requests.\n\n"
     "Must be called before `connect()`. The callback signature is\n"
     "`async def callback(tool_name: str, tool_input: str, context) -> PermissionResult`."},
    {"connect", VELNOR_METHOD(client_connect), METH_VARARGS | METH_KEYWORDS,
     "connect($self)\n--\n\n"
     "Spawn the agent subprocess and perform the ACP initialize handshake.\n\n"
     "Returns the agent's advertised [`Capabilities`]."},
    {"new_session", VELNOR_METHOD(client_new_session), METH_VARARGS | METH_KEYWORDS,
     "new_session($self, cwd=None, meta_json=None, mcp_servers_json=None)\n--\n\n"
     "Create a new ACP session and return its ID."},
    {"load_session", VELNOR_METHOD(client_load_session), METH_VARARGS | METH_KEYWORDS,
     "load_session($self, session_id, cwd)\n--\n\nResume an existing session by ID."},
    {"set_session_mode", VELNOR_METHOD(client_set_session_mode), METH_VARARGS | METH_KEYWORDS,
     "set_session_mode($self, session_id, mode_id)\n--\n\n"
     "Set the agent mode for a session (e.g. \"ask\", \"code\", \"architect\")."},
    {"set_config_option", VELNOR_METHOD(client_set_config_option), METH_VARARGS | METH_KEYWORDS,
     "set_config_option($self, session_id, config_id, value)\n--\n\n"
     "Set a config option on a session (replaces set_mode/set_model)."},
    {"cancel_session", VELNOR_METHOD(client_cancel_session), METH_VARARGS | METH_KEYWORDS,
     "cancel_session($self, session_id)\n--\n\nCancel (interrupt) a running prompt in a session."},
    {"fork_session", VELNOR_METHOD(client_fork_session), METH_VARARGS | METH_KEYWORDS,
     "fork_session($self, session_id, cwd)\n--\n\n"
     "Fork a session, creating a new session with shared history."},
    {"list_sessions", VELNOR_METHOD(client_list_sessions), METH_VARARGS | METH_KEYWORDS,
     "list_sessions($self, cwd)\n--\n\nList available sessions. Returns JSON array."},
    {"resume_session", VELNOR_METHOD(client_resume_session), METH_VARARGS | METH_KEYWORDS,
     "resume_session($self, session_id, cwd)\n--\n\nResume an existing agent-side session."},
    {"prompt", VELNOR_METHOD(client_prompt), METH_VARARGS | METH_KEYWORDS,
     "prompt($self, text, session_id=None, content_json=None)\n--\n\n"
     "Send a prompt to the agent within the given (or default) session.\n\n"
     "Returns a list of [`Message`] objects. Streaming is handled at the Python layer\n"
     "by wrapping this in an async iterator."},
    {"send_prompt", VELNOR_METHOD(client_send_prompt), METH_VARARGS | METH_KEYWORDS,
     "send_prompt($self, text, session_id=None, content_json=None)\n--\n\n"
     "Send a prompt without waiting for completion.\n\n"
     "Use with [`recv_update`] for real-time streaming. The prompt is sent to the\n"
     "background ACP task and streaming events can be polled via `recv_update()`\n"
     "until `None` is returned."},
    {"recv_update", VELNOR_METHOD(client_recv_update), METH_VARARGS | METH_KEYWORDS,
     "recv_update($self)\n--\n\n"
     "Receive the next streaming update from the agent.\n\n"
     "Returns a [`SessionUpdate`] for each chunk (text, thought, tool use, mode change,\n"
     "plan, config, commands, usage, session info), or `None` when the prompt is complete."},
    {"capabilities", VELNOR_METHOD(client_capabilities), METH_VARARGS | METH_KEYWORDS,
     "capabilities($self)\n--\n\n"
     "Return the capabilities received during the initialize handshake."},
    {"agent_info", VELNOR_METHOD(client_agent_info), METH_VARARGS | METH_KEYWORDS,
     "agent_info($self)\n--\n\nReturn agent info as a JSON string (name, version, title)."},
    {"authenticate", VELNOR_METHOD(client_authenticate), METH_VARARGS | METH_KEYWORDS,
     "authenticate($self, method_id)\n--\n\n"
     "Authenticate with the agent using one of its advertised methods."},
    {"auth_methods", VELNOR_METHOD(client_auth_methods), METH_VARARGS | METH_KEYWORDS,
     "auth_methods($self)\n--\n\n"
     "Return the agent's advertised authentication methods as a JSON string."},
    {"disconnect", VELNOR_METHOD(client_disconnect), METH_VARARGS | METH_KEYWORDS,
     "disconnect($self)\n--\n\nDisconnect from the agent and terminate the subprocess."},
    // Additions to the original surface, after it.
    {"abandon_turn", VELNOR_METHOD(client_abandon_turn), METH_VARARGS | METH_KEYWORDS,
     "abandon_turn($self)\n--\n\n"
     "Give up the turn started by the last `send_prompt()` if it has not ended.\n\n"
     "The agent is sent `session/cancel` for the turn's session at once, and the\n"
     "turn's remaining updates are discarded in the background, so that they never\n"
     "reach a later turn. Does nothing when the turn has ended. Never waits."},
    {"load_session_history", VELNOR_METHOD(client_load_session_history),
     METH_VARARGS | METH_KEYWORDS,
     "load_session_history($self, session_id, cwd=None)\n--\n\n"
     "Load an existing session and return the updates the agent replayed while loading it.\n\n"
     "Like `load_session()`, but the replayed conversation is returned as a list of\n"
     "[`SessionUpdate`] instead of being left for `recv_update()`."},
    {nullptr, nullptr, 0, nullptr},
};

// Documents, creates and destroys instances; py::dealloc<RustClientState> releases the stored
// state.
PyType_Slot g_client_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "RustClient(config)\n--\n\n"
         "Native ACP client exposed to Python.\n\n"
         "The Python `velnor_sdk.Client` class wraps this to provide a friendlier async API.\n"
         "`RustClient` manages the agent subprocess lifecycle and delegates protocol messages\n"
         "through the JSON-RPC handler chain.")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<RustClientState>)},
    {Py_tp_methods, g_client_methods},
    {0, nullptr},
};

// RustClient is created as a heap type from these slots by py::create_type.
PyType_Spec g_client_spec = {"RustClient", 0, 0, Py_TPFLAGS_DEFAULT, g_client_slots};

}  // namespace

int register_client(PyObject* module) {
  // Keeps repeated registration from adding more than one exit hook.
  static bool exit_hook_added = false;
  if (!exit_hook_added) {
    // Agents of clients still connected at interpreter exit must not outlive it.
    py::add_exit_hook([] { client::kill_tracked_agents(); });
    exit_hook_added = true;
  }
  // Returns add_type's result, so a failure to create or add the type reaches the module's
  // initialisation.
  return py::add_type(module, "RustClient", py::create_type<RustClientState>(&g_client_spec));
}

}  // namespace velnor
