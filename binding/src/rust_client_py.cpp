// Python class RustClient: argument checks and copies; the work is done by
// client::ClientCore on the runtime.
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/held.hpp"
#include "py/object.hpp"
#include "registry.hpp"
#include "base/values.hpp"
#include "values_py.hpp"

#include "acp/client_core.hpp"

#include "vantle/util/json.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velnor {

// Results of the awaitable methods, found by the bridge.
static PyObject* to_py(const std::optional<SessionUpdate>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

static PyObject* to_py(const std::optional<Capabilities>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

// A full-mode event: a SessionUpdate, or a notification's JSON text.
static PyObject* to_py(const client::Event& e) {
  if (auto* u = std::get_if<SessionUpdate>(&e)) return to_py(*u);
  return py::to_str(std::get<std::string>(e));
}

static PyObject* to_py(const std::vector<client::Event>& events) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    PyObject* item = to_py(events[i]);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

// The same, for events nobody needs afterwards: their texts move, not copy.
static PyObject* to_py(std::vector<client::Event>& events) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    PyObject* item = nullptr;
    if (auto* u = std::get_if<SessionUpdate>(&events[i])) item = py::new_instance(std::move(*u));
    else item = py::to_str(std::get<std::string>(events[i]));
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

static PyObject* to_py(const std::pair<std::string, std::vector<client::Event>>& v) {
  py::Ref first = py::Ref::steal(py::to_str(v.first));
  py::Ref second = py::Ref::steal(to_py(v.second));
  if (!first || !second) return nullptr;
  return PyTuple_Pack(2, first.get(), second.get());
}

// A piece of a command's output, handed to Python as bytes.
struct ByteChunk {
  std::string data;
};

static PyObject* to_py(const std::optional<ByteChunk>& v) {
  if (!v) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(v->data.data(), static_cast<Py_ssize_t>(v->data.size()));
}

static PyObject* to_py(std::optional<std::vector<client::Event>>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

namespace {

// The permission callback; replaced at any time, read at every request.
struct CallbackSlot : py::HeldSlot {
  bool with_request = false;  // called with the PermissionRequest record alone
};

struct RustClientState {
  std::shared_ptr<client::ClientCore> core;
  std::shared_ptr<CallbackSlot> callback;
  std::shared_ptr<CallbackSlot> request_handler;
};

constexpr const char* kPermissionLogger = "velnor_sdk.permissions";

using client::PermissionVerdict;

// Denies, saying why on the package's logger. GIL held.
PermissionVerdict refuse(std::string why, PyObject* exc = nullptr) {
  py::log(py::kLogError, kPermissionLogger, why + "; the request is denied", exc);
  return PermissionVerdict::deny();
}

// The verdict an object stands for: True/False; an option id or kind, "allow"
// or "deny"; or a response record: denied when its decision is "deny" or its
// reason is not None, allowed otherwise. Anything else is no verdict and
// denies. GIL held; clears errors.
PermissionVerdict verdict_of(PyObject* v, const client::PermissionQuery& q) {
  if (PyBool_Check(v)) return v == Py_True ? PermissionVerdict::allow() : PermissionVerdict::deny();
  if (PyUnicode_Check(v)) {
    std::string text = py::str_of(v);
    if (auto verdict = client::verdict_of_text(q.options, text)) return *verdict;
    return refuse("the permission callback answered \"" + text +
                  "\", which is neither an offered option nor a verdict");
  }
  py::Ref reason = py::Ref::steal(PyObject_GetAttrString(v, "reason"));
  if (!reason) PyErr_Clear();
  py::Ref decision = py::Ref::steal(PyObject_GetAttrString(v, "decision"));
  if (!decision) PyErr_Clear();
  if (!reason && !decision) {
    return refuse("the permission callback returned " + py::type_name(v) +
                  ", which is not a verdict");
  }
  std::optional<std::string> why;
  if (reason && reason.get() != Py_None) why = py::str_of(reason.get());
  bool denied_by_decision = decision && PyUnicode_Check(decision.get()) &&
                            py::str_of(decision.get()) == "deny";
  if (why || denied_by_decision) return PermissionVerdict::deny(std::move(why));
  return PermissionVerdict::allow();
}

// How a call of a Python callback went.
struct CallOutcome {
  enum class Stage { Returned, Raised, LoopClosed, Awaited, AwaitFailed, Finalizing };
  Stage stage = Stage::Finalizing;
  py::Ref value;  // Returned, Awaited
  py::Ref error;  // Raised, AwaitFailed
};

// Calls `callback(*make_args())` under a copy of the connect caller's
// contextvars; an awaitable it returns runs on the event loop of the code
// that awaited connect(), so an async callback really answers. A callback
// whose loop has closed is not run at all. The caller reads the outcome's
// objects with the GIL and releases them with reset_with_gil.
asio::awaitable<CallOutcome> call_python(const py::LoopContext& lc, py::Ref callback,
                                         std::function<py::Ref()> make_args) {
  using Stage = CallOutcome::Stage;
  py::Ref awaitable;
  {
    py::Gil gil;
    if (!gil) co_return CallOutcome{};
    py::Ref args = make_args();
    py::Ref ctx = args ? py::Ref::steal(PyObject_CallMethod(lc.context.get(), "copy", nullptr))
                       : py::Ref();
    py::Ref run = ctx ? py::Ref::steal(PyObject_GetAttrString(ctx.get(), "run")) : py::Ref();
    py::Ref full = run ? py::Ref::steal(PySequence_Concat(
                             py::Ref::steal(PyTuple_Pack(1, callback.get())).get(), args.get()))
                       : py::Ref();
    py::Ref result = full ? py::Ref::steal(PyObject_CallObject(run.get(), full.get())) : py::Ref();
    callback.reset_with_gil();
    if (!result) co_return CallOutcome{Stage::Raised, {}, py::Ref::steal(PyErr_GetRaisedException())};
    if (!PyObject_HasAttrString(result.get(), "__await__")) {
      co_return CallOutcome{Stage::Returned, std::move(result), {}};
    }
    py::Ref closed = py::Ref::steal(PyObject_CallMethod(lc.loop.get(), "is_closed", nullptr));
    if (!closed || PyObject_IsTrue(closed.get()) == 1) {
      PyErr_Clear();
      // Nothing can run it any more: close it rather than leave it unawaited.
      py::Ref done = py::Ref::steal(PyObject_CallMethod(result.get(), "close", nullptr));
      PyErr_Clear();
      result.reset_with_gil();
      co_return CallOutcome{Stage::LoopClosed, {}, {}};
    }
    awaitable = std::move(result);
  }
  py::PyOutcome outcome = co_await py::await_python(lc, std::move(awaitable));
  if (!outcome.ok()) co_return CallOutcome{Stage::AwaitFailed, {}, std::move(outcome.error)};
  co_return CallOutcome{Stage::Awaited, std::move(outcome.value), {}};
}

// Asks the Python permission callback. A callback that cannot decide (it
// raises, its loop is closed, it answers something that is no verdict)
// denies.
class PyPermissionAsker final : public client::PermissionAsker {
 public:
  PyPermissionAsker(std::shared_ptr<CallbackSlot> slot, py::LoopContext lc)
      : slot_(std::move(slot)), lc_(std::move(lc)) {}

  asio::awaitable<PermissionVerdict> ask(client::PermissionQuery q) override {
    using Stage = CallOutcome::Stage;
    py::Ref callback;
    bool with_request = false;
    {
      py::Gil gil;
      if (!gil) co_return PermissionVerdict::deny();  // the interpreter is going away
      std::lock_guard lock(slot_->mutex);
      callback = slot_->object;
      with_request = slot_->with_request;
      // A client being collected has lost its callback, not given up on it.
      if (slot_->collected) co_return PermissionVerdict::deny();
    }
    if (!callback) co_return PermissionVerdict::allow();
    CallOutcome out = co_await call_python(lc_, std::move(callback), [&]() -> py::Ref {
      return with_request ? request_args(q) : legacy_args(q);
    });
    py::Gil gil;
    if (!gil) co_return PermissionVerdict::deny();
    PermissionVerdict verdict = PermissionVerdict::deny();
    switch (out.stage) {
      case Stage::Returned:
      case Stage::Awaited:
        verdict = verdict_of(out.value.get(), q);
        break;
      case Stage::Raised:
        verdict = refuse("the permission callback raised", out.error.get());
        break;
      case Stage::AwaitFailed:
        verdict = refuse("the permission callback failed", out.error.get());
        break;
      case Stage::LoopClosed:
        verdict = refuse("the event loop that connected the client is closed, so the "
                         "permission callback cannot run");
        break;
      case Stage::Finalizing:
        break;
    }
    out.value.reset_with_gil();
    out.error.reset_with_gil();
    co_return verdict;
  }

 private:
  // (request,) for a callback that takes the whole request. GIL held.
  static py::Ref request_args(const client::PermissionQuery& q) {
    py::Ref request = py::Ref::steal(to_py(
        PermissionRequest{q.tool_name, q.tool_input, q.tool_use_id, q.session_id, q.request_json}));
    return request ? py::Ref::steal(PyTuple_Pack(1, request.get())) : py::Ref();
  }

  // (tool_name, tool_input, context). GIL held.
  static py::Ref legacy_args(const client::PermissionQuery& q) {
    py::Ref name = py::Ref::steal(py::to_str(q.tool_name));
    py::Ref input = py::Ref::steal(py::to_str(q.tool_input));
    py::Ref id = py::Ref::steal(py::to_str(q.tool_use_id));
    py::Ref session = py::Ref::steal(py::to_str(q.session_id));
    py::Ref context = py::Ref::steal(PyDict_New());
    if (!name || !input || !id || !session || !context ||
        PyDict_SetItemString(context.get(), "tool_name", name.get()) < 0 ||
        PyDict_SetItemString(context.get(), "tool_input", input.get()) < 0 ||
        PyDict_SetItemString(context.get(), "tool_use_id", id.get()) < 0 ||
        PyDict_SetItemString(context.get(), "session_id", session.get()) < 0) {
      return {};
    }
    return py::Ref::steal(PyTuple_Pack(3, name.get(), input.get(), context.get()));
  }

  std::shared_ptr<CallbackSlot> slot_;
  py::LoopContext lc_;
};

// Answers the agent's other requests with the Python request handler:
// handler(method, params_json) returns, or resolves to, the result as JSON
// text; an exception with an int `code` answers that JSON-RPC error (with its
// `data` when JSON can carry it), any other exception an internal error.
class PyRequestAnswerer final : public client::RequestAnswerer {
 public:
  PyRequestAnswerer(std::shared_ptr<CallbackSlot> slot, py::LoopContext lc)
      : slot_(std::move(slot)), lc_(std::move(lc)) {}

  asio::awaitable<vantle::JrResult<vantle::Json>> answer(std::string method,
                                                         vantle::Json params) override {
    using Stage = CallOutcome::Stage;
    py::Ref callback;
    {
      py::Gil gil;
      if (!gil) co_return std::unexpected(vantle::internal_error("the client is shutting down"));
      std::lock_guard lock(slot_->mutex);
      callback = slot_->object;
    }
    if (!callback) co_return std::unexpected(vantle::method_not_found());
    std::string params_json = vantle::to_json_text(params).value_or("null");
    CallOutcome out = co_await call_python(lc_, std::move(callback), [&]() -> py::Ref {
      py::Ref m = py::Ref::steal(py::to_str(method));
      py::Ref p = py::Ref::steal(py::to_str(params_json));
      return m && p ? py::Ref::steal(PyTuple_Pack(2, m.get(), p.get())) : py::Ref();
    });
    py::Gil gil;
    if (!gil) co_return std::unexpected(vantle::internal_error("the client is shutting down"));
    vantle::JrResult<vantle::Json> result = std::unexpected(vantle::internal_error(
        "the client's request handler cannot run: its event loop is closed"));
    if (out.stage == Stage::Returned || out.stage == Stage::Awaited) {
      result = result_of(method, out.value.get());
    } else if (out.stage == Stage::Raised || out.stage == Stage::AwaitFailed) {
      result = std::unexpected(error_of(method, out.error.get()));
    }
    out.value.reset_with_gil();
    out.error.reset_with_gil();
    co_return result;
  }

 private:
  // GIL held.
  static vantle::JrResult<vantle::Json> result_of(const std::string& method, PyObject* value) {
    if (PyUnicode_Check(value)) {
      if (auto j = vantle::parse_json(py::str_of(value))) return std::move(*j);
    }
    py::log(py::kLogError, "velnor_sdk", "the handler of " + method +
                                             " did not answer with JSON text; the agent gets an "
                                             "internal error");
    return std::unexpected(vantle::internal_error("the client could not answer"));
  }

  // GIL held; clears errors.
  static vantle::AcpError error_of(const std::string& method, PyObject* exc) {
    std::string message = exc ? py::str_of(exc) : std::string();
    py::Ref code = exc ? py::Ref::steal(PyObject_GetAttrString(exc, "code")) : py::Ref();
    PyErr_Clear();
    if (code && PyLong_Check(code.get())) {
      long value = PyLong_AsLong(code.get());
      PyErr_Clear();
      std::optional<vantle::Json> data;
      py::Ref d = py::Ref::steal(PyObject_GetAttrString(exc, "data"));
      PyErr_Clear();
      if (d && d.get() != Py_None) {
        py::Ref json = py::Ref::steal(PyImport_ImportModule("json"));
        py::Ref text = json ? py::Ref::steal(PyObject_CallMethod(json.get(), "dumps", "(O)", d.get()))
                            : py::Ref();
        PyErr_Clear();
        if (text) data = vantle::parse_json(py::str_of(text.get())).value_or(vantle::Json());
      }
      return vantle::AcpError::from_code(static_cast<std::int32_t>(value), std::move(message),
                                         std::move(data));
    }
    py::log(py::kLogError, "velnor_sdk", "the handler of " + method + " raised", exc);
    // The exception's text, so the agent can tell what went wrong.
    constexpr std::int32_t kInternalError = -32603;
    return vantle::AcpError::from_code(kInternalError,
                                       message.empty() ? std::string("Internal error") : message);
  }

  std::shared_ptr<CallbackSlot> slot_;
  py::LoopContext lc_;
};

using CorePtr = std::shared_ptr<client::ClientCore>;

RustClientState& state_of(PyObject* self) { return py::value_of<RustClientState>(self); }
CorePtr core_of(PyObject* self) { return state_of(self).core; }

using OptText = std::optional<std::string>;

PyObject* client_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("RustClient", args, kwargs, {"config"}, 1);
  if (!a) return nullptr;
  auto config = extract_client_config((*a)[0], "config");
  if (!config) return nullptr;
  return py::new_instance(RustClientState{std::make_shared<client::ClientCore>(std::move(*config)),
                                          std::make_shared<CallbackSlot>(),
                                          std::make_shared<CallbackSlot>()});
}

PyObject* client_set_permission_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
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
      previous = std::exchange(slot.object, callback ? py::Ref::borrow(callback) : py::Ref());
      slot.with_request = with_request;
    }
    previous.reset_with_gil();  // released outside the lock: it may run Python code
    Py_RETURN_NONE;
  });
}

PyObject* client_connect(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("connect", args, kwargs, {}, 0)) return nullptr;
  auto lc = py::capture_loop();
  if (!lc) return nullptr;
  return py::with_shared(self, [&] {
    auto asker = std::make_shared<PyPermissionAsker>(state_of(self).callback, *lc);
    auto answerer =
        std::make_shared<PyRequestAnswerer>(state_of(self).request_handler, std::move(*lc));
    return py::spawn_awaitable([core = core_of(self), asker, answerer]() mutable {
      return core->connect(std::move(asker), std::move(answerer));
    });
  });
}

PyObject* client_new_session(PyObject* self, PyObject* args, PyObject* kwargs) {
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
    return py::start_now<std::string>([&](client::Done<std::string> done) {
      core_of(self)->start_new_session(std::move(*cwd), std::move(*meta), std::move(*servers),
                                       std::move(done));
    });
  });
}

// The methods taking a session id and an optional working directory.
template <auto Method>
PyObject* session_and_cwd(const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse(name, args, kwargs, {"session_id", "cwd"}, 2);
  if (!a) return nullptr;
  auto id = py::extract_text((*a)[0], "session_id");
  if (!id) return nullptr;
  auto cwd = py::extract_opt_text((*a)[1], "cwd");
  if (!cwd) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable(
        [core = core_of(self), i = std::move(*id), c = std::move(*cwd)]() mutable {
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

// The same, for the requests started at once (see py::start_now).
template <auto Method>
PyObject* session_and_cwd_now(const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse(name, args, kwargs, {"session_id", "cwd"}, 2);
  if (!a) return nullptr;
  auto id = py::extract_text((*a)[0], "session_id");
  if (!id) return nullptr;
  auto cwd = py::extract_opt_text((*a)[1], "cwd");
  if (!cwd) return nullptr;
  return py::with_shared(self, [&] {
    return py::start_now<std::string>([&](client::Done<std::string> done) {
      ((*core_of(self)).*Method)(std::move(*id), std::move(*cwd), std::move(done));
    });
  });
}

PyObject* client_fork_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  return session_and_cwd_now<&client::ClientCore::start_fork_session>("fork_session", self, args,
                                                                      kwargs);
}

PyObject* client_resume_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  return session_and_cwd_now<&client::ClientCore::start_resume_session>("resume_session", self,
                                                                        args, kwargs);
}

PyObject* client_set_session_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("set_session_mode", args, kwargs, {"session_id", "mode_id"}, 2);
  if (!a) return nullptr;
  auto id = py::extract_text((*a)[0], "session_id");
  if (!id) return nullptr;
  auto mode = py::extract_text((*a)[1], "mode_id");
  if (!mode) return nullptr;
  return py::with_shared(self, [&] {
    return py::start_now<std::monostate>([&](client::Done<std::monostate> done) {
      core_of(self)->start_set_session_mode(std::move(*id), std::move(*mode), std::move(done));
    });
  });
}

PyObject* client_set_config_option(PyObject* self, PyObject* args, PyObject* kwargs) {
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
    return py::start_now<std::string>([&](client::Done<std::string> done) {
      core_of(self)->start_set_config_option(std::move(*id), std::move(*config_id),
                                             std::move(*value), std::move(done));
    });
  });
}

PyObject* client_cancel_session(PyObject* self, PyObject* args, PyObject* kwargs) {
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
  auto a = py::Args::parse("list_sessions", args, kwargs, {"cwd"}, 1);
  if (!a) return nullptr;
  auto cwd = py::extract_opt_text((*a)[0], "cwd");
  if (!cwd) return nullptr;
  return py::with_shared(self, [&] {
    return py::start_now<std::string>([&](client::Done<std::string> done) {
      core_of(self)->start_list_sessions(std::move(*cwd), std::move(done));
    });
  });
}

// prompt and send_prompt share their parameters.
template <auto Method>
PyObject* prompt_like(const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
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
  if (!py::Args::parse(name, args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&] {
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
    if (!loop) return nullptr;
    if (auto ready = core->try_recv_update()) {
      py::Ref value = py::Ref::steal(py::new_instance(std::move(*ready)));
      return value ? py::ready_future(loop.get(), value.get()) : nullptr;
    }
    return py::spawn_awaitable([core] { return core->recv_update(); });
  });
}

PyObject* client_abandon_turn(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("abandon_turn", args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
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
    return py::start_now<std::monostate>([&](client::Done<std::monostate> done) {
      core_of(self)->start_authenticate(std::move(*id), std::move(done));
    });
  });
}

PyObject* client_auth_methods(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_args<&client::ClientCore::auth_methods>("auth_methods", self, args, kwargs);
}

// Raises the exception of `err` (GIL held); returns null.
PyObject* raise(const VelnorError& err) {
  py::Ref exc = py::Ref::steal(py::error_to_exception(err));
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

PyObject* client_set_full_updates(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("set_full_updates", args, kwargs, {"enabled"}, 1);
  if (!a) return nullptr;
  auto enabled = py::extract_flag((*a)[0], "enabled");
  if (!enabled) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->set_full_updates(*enabled);
    Py_RETURN_NONE;
  });
}

PyObject* client_set_client_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("set_client_info", args, kwargs, {"name", "version", "title"}, 2);
  if (!a) return nullptr;
  auto name = py::extract_text((*a)[0], "name");
  if (!name) return nullptr;
  auto version = py::extract_text((*a)[1], "version");
  if (!version) return nullptr;
  auto title = py::extract_opt_text((*a)[2], "title");
  if (!title) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->set_identity(std::move(*name), std::move(*version), std::move(*title));
    Py_RETURN_NONE;
  });
}

PyObject* client_set_client_capabilities(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("set_client_capabilities", args, kwargs, {"capabilities_json"}, 1);
  if (!a) return nullptr;
  auto caps = py::extract_opt_text((*a)[0], "capabilities_json");
  if (!caps) return nullptr;
  if (*caps) {
    auto parsed = vantle::parse_json(**caps);
    if (!parsed || !parsed->is_object()) {
      PyErr_SetString(PyExc_ValueError, "capabilities_json must be a JSON object");
      return nullptr;
    }
  }
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->set_capabilities(std::move(*caps));
    Py_RETURN_NONE;
  });
}

PyObject* client_set_request_handler(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("set_request_handler", args, kwargs, {"handler"}, 1);
  if (!a) return nullptr;
  PyObject* handler = (*a)[0] == Py_None ? nullptr : (*a)[0];
  if (handler && !PyCallable_Check(handler)) {
    py::raise_arg_type("handler", "a callable or None", handler);
    return nullptr;
  }
  return py::with_shared(self, [&]() -> PyObject* {
    py::Ref previous;
    {
      auto& slot = *state_of(self).request_handler;
      std::lock_guard lock(slot.mutex);
      previous = std::exchange(slot.object, handler ? py::Ref::borrow(handler) : py::Ref());
    }
    previous.reset_with_gil();
    Py_RETURN_NONE;
  });
}

PyObject* client_request(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("request", args, kwargs, {"method", "params_json"}, 2);
  if (!a) return nullptr;
  auto method = py::extract_text((*a)[0], "method");
  if (!method) return nullptr;
  auto params = py::extract_text((*a)[1], "params_json");
  if (!params) return nullptr;
  return py::with_shared(self, [&] {
    return py::start_now<std::string>([&](client::Done<std::string> done) {
      core_of(self)->start_raw_request(std::move(*method), std::move(*params), std::move(done));
    });
  });
}

PyObject* client_notify(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("notify", args, kwargs, {"method", "params_json"}, 2);
  if (!a) return nullptr;
  auto method = py::extract_text((*a)[0], "method");
  if (!method) return nullptr;
  auto params = py::extract_text((*a)[1], "params_json");
  if (!params) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    auto r = core_of(self)->notify(std::move(*method), std::move(*params));
    if (!r) return raise(r.error());
    Py_RETURN_NONE;
  });
}

PyObject* client_initialize_result(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_args<&client::ClientCore::initialize_result>("initialize_result", self, args, kwargs);
}

PyObject* client_recv_events(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("recv_events", args, kwargs, {"max"}, 0);
  if (!a) return nullptr;
  std::size_t max = 256;
  if ((*a)[0]) {
    auto m = py::extract_index((*a)[0], "max");
    if (!m) return nullptr;
    max = std::max<std::size_t>(*m, 1);
  }
  return py::with_shared(self, [&]() -> PyObject* {
    auto core = core_of(self);
    // What is queued already is handed out at once, as recv_update does.
    py::Ref loop = py::Ref::steal(py::running_loop());
    if (!loop) return nullptr;
    auto ready = core->try_recv_events(max);
    if (!ready.empty()) {
      py::Ref value = py::Ref::steal(to_py(ready));
      return value ? py::ready_future(loop.get(), value.get()) : nullptr;
    }
    return py::spawn_awaitable([core, max] { return core->recv_events(max); });
  });
}

PyObject* client_spawn_process(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("spawn_process", args, kwargs, {"command", "cwd", "env"}, 1);
  if (!a) return nullptr;
  auto command = py::extract_text_list((*a)[0], "command");
  if (!command) return nullptr;
  if (command->empty()) {
    PyErr_SetString(PyExc_ValueError, "the command must not be empty");
    return nullptr;
  }
  auto cwd = py::extract_opt_text((*a)[1], "cwd");
  if (!cwd) return nullptr;
  std::map<std::string, std::string> env;
  if ((*a)[2] && (*a)[2] != Py_None) {
    auto e = py::extract_text_map((*a)[2], "env");
    if (!e) return nullptr;
    env = std::move(*e);
  }
  return py::with_shared(self, [&]() -> PyObject* {
    auto handle = core_of(self)->spawn_process(std::move(*command), std::move(*cwd), std::move(env));
    if (!handle) return raise(handle.error());
    return PyLong_FromUnsignedLongLong(*handle);
  });
}

// The process handle argument of the methods below.
std::optional<std::uint64_t> handle_arg(const char* fn, PyObject* args, PyObject* kwargs,
                                        std::size_t* max = nullptr) {
  auto a = max ? py::Args::parse(fn, args, kwargs, {"handle", "max"}, 1)
               : py::Args::parse(fn, args, kwargs, {"handle"}, 1);
  if (!a) return std::nullopt;
  auto handle = py::extract_u64((*a)[0], "handle");
  if (!handle) return std::nullopt;
  if (max && (*a)[1]) {
    auto m = py::extract_index((*a)[1], "max");
    if (!m) return std::nullopt;
    *max = *m;
  }
  return handle;
}

PyObject* client_read_process(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::size_t max = 65536;
  auto handle = handle_arg("read_process", args, kwargs, &max);
  if (!handle) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable([core = core_of(self), h = *handle,
                                max]() -> asio::awaitable<Result<std::optional<ByteChunk>>> {
      auto r = co_await core->read_process(h, max);
      if (!r) co_return std::unexpected(std::move(r.error()));
      if (!*r) co_return std::optional<ByteChunk>();
      co_return std::optional(ByteChunk{std::move(**r)});
    });
  });
}

PyObject* client_wait_process(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto handle = handle_arg("wait_process", args, kwargs);
  if (!handle) return nullptr;
  return py::with_shared(self, [&] {
    return py::spawn_awaitable(
        [core = core_of(self), h = *handle]() -> asio::awaitable<Result<std::uint64_t>> {
          auto status = co_await core->wait_process(h);
          if (!status) co_return std::unexpected(std::move(status.error()));
          co_return static_cast<std::uint64_t>(static_cast<unsigned>(*status));
        });
  });
}

PyObject* client_kill_process(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto handle = handle_arg("kill_process", args, kwargs);
  if (!handle) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    auto r = core_of(self)->kill_process(*handle);
    if (!r) return raise(r.error());
    Py_RETURN_NONE;
  });
}

PyObject* client_release_process(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto handle = handle_arg("release_process", args, kwargs);
  if (!handle) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->release_process(*handle);
    Py_RETURN_NONE;
  });
}

PyObject* client_process_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("process_count", args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    return PyLong_FromSize_t(core_of(self)->process_count());
  });
}

PyObject* client_set_capture_stderr(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("set_capture_stderr", args, kwargs, {"enabled"}, 1);
  if (!a) return nullptr;
  auto enabled = py::extract_flag((*a)[0], "enabled");
  if (!enabled) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->set_capture_stderr(*enabled);
    Py_RETURN_NONE;
  });
}

PyObject* client_set_max_line_length(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("set_max_line_length", args, kwargs, {"bytes"}, 1);
  if (!a) return nullptr;
  auto bytes = py::extract_index((*a)[0], "bytes");
  if (!bytes) return nullptr;
  if (*bytes == 0) {
    PyErr_SetString(PyExc_ValueError, "bytes must be positive");
    return nullptr;
  }
  return py::with_shared(self, [&]() -> PyObject* {
    core_of(self)->set_max_line_length(*bytes);
    Py_RETURN_NONE;
  });
}

PyObject* client_read_stderr(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = py::Args::parse("read_stderr", args, kwargs, {"max"}, 0);
  if (!a) return nullptr;
  std::size_t max = 65536;
  if ((*a)[0]) {
    auto m = py::extract_index((*a)[0], "max");
    if (!m) return nullptr;
    max = *m;
  }
  return py::with_shared(self, [&] {
    return py::spawn_awaitable(
        [core = core_of(self), max]() -> asio::awaitable<Result<std::optional<ByteChunk>>> {
          auto r = co_await core->read_stderr(max);
          if (!r) co_return std::unexpected(std::move(r.error()));
          if (!*r) co_return std::optional<ByteChunk>();
          co_return std::optional(ByteChunk{std::move(**r)});
        });
  });
}

PyObject* client_failed_agent_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("failed_agent_status", args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    auto status = core_of(self)->failed_agent_status();
    if (!status) Py_RETURN_NONE;
    return PyLong_FromLong(*status);
  });
}

PyObject* client_connection_error(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!py::Args::parse("connection_error", args, kwargs, {}, 0)) return nullptr;
  return py::with_shared(self, [&]() -> PyObject* {
    auto text = core_of(self)->end_error();
    if (!text) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  });
}

PyObject* client_disconnect(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_args<&client::ClientCore::disconnect>("disconnect", self, args, kwargs);
}

#define VELNOR_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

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
     "Like `load_session()`, but returns the agent's answer as JSON text together with the\n"
     "replayed conversation, a list of [`SessionUpdate`] (and, with full updates on,\n"
     "notification JSON texts), instead of leaving it for `recv_update()`."},
    {"set_full_updates", VELNOR_METHOD(client_set_full_updates), METH_VARARGS | METH_KEYWORDS,
     "set_full_updates($self, enabled)\n--\n\n"
     "Keep everything the agent streams, from the next `connect()` on.\n\n"
     "Plain text chunks still arrive as [`SessionUpdate`]; every other session update and\n"
     "extension notification is handed out by `recv_events()` as the JSON text of\n"
     "`{\"method\": ..., \"params\": ...}` exactly as the agent sent it. `recv_update()` and\n"
     "`prompt()` skip those."},
    {"set_client_info", VELNOR_METHOD(client_set_client_info), METH_VARARGS | METH_KEYWORDS,
     "set_client_info($self, name, version, title=None)\n--\n\n"
     "How the client introduces itself in `initialize`, from the next `connect()` on."},
    {"set_client_capabilities", VELNOR_METHOD(client_set_client_capabilities),
     METH_VARARGS | METH_KEYWORDS,
     "set_client_capabilities($self, capabilities_json)\n--\n\n"
     "What the client offers the agent in `initialize` (a `clientCapabilities` object as\n"
     "JSON text; None offers nothing), from the next `connect()` on."},
    {"set_request_handler", VELNOR_METHOD(client_set_request_handler),
     METH_VARARGS | METH_KEYWORDS,
     "set_request_handler($self, handler)\n--\n\n"
     "Answer the agent's requests other than permission requests.\n\n"
     "`handler(method, params_json)` returns, or resolves to, the result as JSON text; an\n"
     "exception with an int `code` answers that JSON-RPC error (with its `data`), any other\n"
     "exception an internal error. Without a handler such requests get \"Method not found\".\n"
     "It runs on the event loop that connected the client, never holding up other traffic."},
    {"request", VELNOR_METHOD(client_request), METH_VARARGS | METH_KEYWORDS,
     "request($self, method, params_json)\n--\n\n"
     "Send any request to the agent and return its result as JSON text.\n\n"
     "It goes straight to the connection, without waiting behind a running turn."},
    {"notify", VELNOR_METHOD(client_notify), METH_VARARGS | METH_KEYWORDS,
     "notify($self, method, params_json)\n--\n\n"
     "Send any notification to the agent, without waiting."},
    {"initialize_result", VELNOR_METHOD(client_initialize_result), METH_VARARGS | METH_KEYWORDS,
     "initialize_result($self)\n--\n\n"
     "Return the agent's whole `initialize` result as JSON text."},
    {"spawn_process", VELNOR_METHOD(client_spawn_process), METH_VARARGS | METH_KEYWORDS,
     "spawn_process($self, command, cwd=None, env=None)\n--\n\n"
     "Start a command for the agent (a client terminal) and return its handle.\n\n"
     "`command` is the program and its arguments, run without a shell; `env` is added to\n"
     "the host's environment. Its stdout and stderr go to one pipe read with\n"
     "`read_process()`; it reads end of file on stdin. It is killed when released, when\n"
     "the client disconnects and when the client goes away."},
    {"read_process", VELNOR_METHOD(client_read_process), METH_VARARGS | METH_KEYWORDS,
     "read_process($self, handle, max=65536)\n--\n\n"
     "Return the next piece of a command's output as bytes, or `None` at its end."},
    {"wait_process", VELNOR_METHOD(client_wait_process), METH_VARARGS | METH_KEYWORDS,
     "wait_process($self, handle)\n--\n\n"
     "Return a command's wait status (as `os.waitstatus_to_exitcode` reads it) once it exits."},
    {"kill_process", VELNOR_METHOD(client_kill_process), METH_VARARGS | METH_KEYWORDS,
     "kill_process($self, handle)\n--\n\n"
     "Kill a command (SIGKILL); its output and status stay available."},
    {"release_process", VELNOR_METHOD(client_release_process), METH_VARARGS | METH_KEYWORDS,
     "release_process($self, handle)\n--\n\n"
     "Forget a command, killing it first if it still runs; it is reaped."},
    {"process_count", VELNOR_METHOD(client_process_count), METH_VARARGS | METH_KEYWORDS,
     "process_count($self)\n--\n\n"
     "The number of commands started and not yet released."},
    {"set_capture_stderr", VELNOR_METHOD(client_set_capture_stderr), METH_VARARGS | METH_KEYWORDS,
     "set_capture_stderr($self, enabled)\n--\n\n"
     "Read the agent's stderr with `read_stderr()` instead of passing it to the host's,\n"
     "from the next `connect()` on."},
    {"set_max_line_length", VELNOR_METHOD(client_set_max_line_length), METH_VARARGS | METH_KEYWORDS,
     "set_max_line_length($self, bytes)\n--\n\n"
     "The longest line the agent may send (64 MiB unless set), from the next `connect()` on.\n"
     "A longer line ends the connection with an error saying so, instead of exhausting memory."},
    {"read_stderr", VELNOR_METHOD(client_read_stderr), METH_VARARGS | METH_KEYWORDS,
     "read_stderr($self, max=65536)\n--\n\n"
     "Return the next piece of the agent's captured stderr as bytes, or `None` at its end."},
    {"failed_agent_status", VELNOR_METHOD(client_failed_agent_status),
     METH_VARARGS | METH_KEYWORDS,
     "failed_agent_status($self)\n--\n\n"
     "The wait status of the agent of the last failed `connect()`, when it had exited."},
    {"connection_error", VELNOR_METHOD(client_connection_error), METH_VARARGS | METH_KEYWORDS,
     "connection_error($self)\n--\n\n"
     "Why the last connection to the agent ended, when it ended with an error (for example\n"
     "a line longer than the maximum); `None` while it runs or after a clean end."},
    {"recv_events", VELNOR_METHOD(client_recv_events), METH_VARARGS | METH_KEYWORDS,
     "recv_events($self, max=256)\n--\n\n"
     "Receive what the agent has streamed so far, at least one item and at most `max`.\n\n"
     "Items are [`SessionUpdate`] values (text chunks, and the `Done` of a turn, which comes\n"
     "alone) and, with full updates on, notification JSON texts. Returns `None` once the\n"
     "connection is gone; the end of a rejected turn raises like `recv_update()`."},
    {nullptr, nullptr, 0, nullptr},
};

// The callbacks may refer back to the client (a bound method, a closure over
// it): the cycle is the collector's to break.
int client_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto& state = state_of(self);
  return py::traverse_slots({state.callback.get(), state.request_handler.get()}, visit, arg);
}

int client_clear(PyObject* self) {
  auto& state = state_of(self);
  py::clear_slots({state.callback.get(), state.request_handler.get()});
  return 0;
}

PyType_Slot g_client_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "RustClient(config)\n--\n\n"
         "Native ACP client exposed to Python.\n\n"
         "The Python `velnor_sdk.Client` class wraps this to provide a friendlier async API.\n"
         "`RustClient` manages the agent subprocess lifecycle and delegates protocol messages\n"
         "through the JSON-RPC handler chain.")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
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
  static bool exit_hook_added = false;
  if (!exit_hook_added) {
    // Agents of clients still connected at interpreter exit must not outlive it.
    py::add_exit_hook([] { AgentProcess::kill_tracked(); });
    exit_hook_added = true;
  }
  return py::add_type(module, "RustClient", py::create_type<RustClientState>(&g_client_spec));
}

}  // namespace velnor
