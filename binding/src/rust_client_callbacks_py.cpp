// The Python callbacks of a RustClient behind the client core's interfaces:
// calling them on the loop that connected, and reading what they answer.
#include "rust_client_callbacks.hpp"

#include "py/object.hpp"
#include "py/ref.hpp"
#include "values_py.hpp"

#include "base/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace velnor {

namespace {

constexpr const char* kPermissionLogger = "velnor_sdk.permissions";

using client::PermissionVerdict;

// Denies, saying why on the package's logger. GIL held.
PermissionVerdict refuse(std::string why, PyObject* exc = nullptr) {
  py::log(py::kLogError, kPermissionLogger, why + "; the request is denied", exc);
  return PermissionVerdict::deny();
}

// Whether `exc` is asyncio's CancelledError: a callback's task cancelled
// (its client stopping, its loop shutting down) did not fail. GIL held.
bool is_cancellation(PyObject* exc) {
  static PyObject* cancelled = nullptr;
  if (!exc) return false;
  if (!cancelled) {
    py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
    cancelled = asyncio ? PyObject_GetAttrString(asyncio.get(), "CancelledError") : nullptr;
    if (!cancelled) {
      PyErr_Clear();
      return false;
    }
  }
  const int is = PyObject_IsInstance(exc, cancelled);
  if (is < 0) PyErr_Clear();
  return is == 1;
}

// The verdict an object stands for: True/False; an option id or kind,
// "allow", "deny" or "cancelled"; or a response record, which allows only
// when its decision is an allow form ("allow", "allow_once", "allow_always")
// and it gives no reason (a reason marks a denial); a result with only a
// reason allows when that is None. Anything else denies.
// GIL held; clears errors.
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
  // A bare result with only a reason: None allows, anything else denies.
  if (!decision) return why ? PermissionVerdict::deny(std::move(why)) : PermissionVerdict::allow();
  std::string said = decision && PyUnicode_Check(decision.get()) ? py::str_of(decision.get()) : "";
  if (!why) {
    if (said == "allow" || said == "allow_once") return PermissionVerdict::allow();
    if (said == "allow_always") return PermissionVerdict{PermissionVerdict::Kind::AllowAlways, {}, std::nullopt};
  }
  if (said == "reject_always") return PermissionVerdict{PermissionVerdict::Kind::RejectAlways, {}, std::move(why)};
  if (said != "deny" && said != "reject_once" && !why) {
    py::log(py::kLogWarning, kPermissionLogger,
            "the permission callback's response has the decision \"" + said +
                "\", which is not an allow form; the request is denied");
  }
  return PermissionVerdict::deny(std::move(why));
}

// How a call of a Python callback went.
struct CallOutcome {
  enum class Stage { Returned, Raised, LoopClosed, Awaited, AwaitFailed, Finalizing };
  Stage stage = Stage::Finalizing;
  py::Ref value;  // Returned, Awaited
  py::Ref error;  // Raised, AwaitFailed
};

// The start of a call of a Python callback: how it went when that is known
// already, else the awaitable it returned and the contextvars context it
// was called in.
struct Started {
  std::optional<CallOutcome> done;
  py::Ref awaitable;
  py::Ref run;  // the context's run
};

// Calls `callback(*make_args())` under a copy of the connect caller's
// contextvars. A callback whose loop has closed is not run at all. GIL held.
Started start_call(const py::LoopContext& lc, py::Ref callback, const std::function<py::Ref()>& make_args) {
  using Stage = CallOutcome::Stage;
  py::Ref args = make_args();
  py::Ref ctx = args ? py::Ref::steal(PyObject_CallMethod(lc.context.get(), "copy", nullptr))
                     : py::Ref();
  py::Ref run = ctx ? py::Ref::steal(PyObject_GetAttrString(ctx.get(), "run")) : py::Ref();
  py::Ref full = run ? py::Ref::steal(PySequence_Concat(
                           py::Ref::steal(PyTuple_Pack(1, callback.get())).get(), args.get()))
                     : py::Ref();
  py::Ref result = full ? py::Ref::steal(PyObject_CallObject(run.get(), full.get())) : py::Ref();
  callback.reset();
  if (!result) return Started{CallOutcome{Stage::Raised, {}, py::Ref::steal(PyErr_GetRaisedException())}, {}, {}};
  if (!PyObject_HasAttrString(result.get(), "__await__")) {
    return Started{CallOutcome{Stage::Returned, std::move(result), {}}, {}, {}};
  }
  py::Ref closed = py::Ref::steal(PyObject_CallMethod(lc.loop.get(), "is_closed", nullptr));
  if (!closed || PyObject_IsTrue(closed.get()) == 1) {
    PyErr_Clear();
    // Nothing can run it any more: close it rather than leave it unawaited.
    py::Ref done = py::Ref::steal(PyObject_CallMethod(result.get(), "close", nullptr));
    PyErr_Clear();
    return Started{CallOutcome{Stage::LoopClosed, {}, {}}, {}, {}};
  }
  return Started{std::nullopt, std::move(result), std::move(run)};
}

// start_call from a runtime thread; an awaitable the callback returns runs
// on the event loop of the code that awaited connect(), so an async
// callback really answers. The caller reads the outcome's objects with the
// GIL and releases them with reset_with_gil.
asio::awaitable<CallOutcome> call_python(const py::LoopContext& lc, py::Ref callback,
                                         std::function<py::Ref()> make_args) {
  using Stage = CallOutcome::Stage;
  py::Ref awaitable;
  {
    py::Gil gil;
    if (!gil) co_return CallOutcome{};
    Started started = start_call(lc, std::move(callback), make_args);
    started.run.reset();
    if (started.done) co_return std::move(*started.done);
    awaitable = std::move(started.awaitable);
  }
  py::PyOutcome outcome = co_await py::await_python(lc, std::move(awaitable));
  if (!outcome.ok()) co_return CallOutcome{Stage::AwaitFailed, {}, std::move(outcome.error)};
  co_return CallOutcome{Stage::Awaited, std::move(outcome.value), {}};
}

// What a permission callback's call comes to. GIL held.
PermissionVerdict verdict_after(const CallOutcome& out, const client::PermissionQuery& q) {
  using Stage = CallOutcome::Stage;
  switch (out.stage) {
    case Stage::Returned:
    case Stage::Awaited:
      return verdict_of(out.value.get(), q);
    case Stage::Raised:
      return refuse("the permission callback raised", out.error.get());
    case Stage::AwaitFailed:
      if (is_cancellation(out.error.get())) {
        py::log(py::kLogWarning, kPermissionLogger,
                "the permission callback was cancelled; the request is denied");
        return PermissionVerdict::deny();
      }
      return refuse("the permission callback failed", out.error.get());
    case Stage::LoopClosed:
      return refuse("the event loop that connected the client is closed, so the "
                    "permission callback cannot run");
    case Stage::Finalizing:
      break;
  }
  return PermissionVerdict::deny();
}

// The permission callback's arguments: (request,) for a callback that takes
// the whole request, else (tool_name, tool_input, context). GIL held.
py::Ref permission_args(const client::PermissionQuery& q, bool with_request) {
  if (with_request) {
    py::Ref request = py::Ref::steal(to_py(
        PermissionRequest{q.tool_name, q.tool_input, q.tool_use_id, q.session_id, q.request_json}));
    return request ? py::Ref::steal(PyTuple_Pack(1, request.get())) : py::Ref();
  }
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

// The request handler's arguments: (method, params as JSON text). GIL held.
py::Ref request_args(const std::string& method, const velnor::Json& params) {
  std::string params_json = velnor::to_python_json_text(params).value_or("null");
  py::Ref m = py::Ref::steal(py::to_str(method));
  py::Ref p = py::Ref::steal(py::to_str(params_json));
  return m && p ? py::Ref::steal(PyTuple_Pack(2, m.get(), p.get())) : py::Ref();
}

// The result a handler answered: JSON text. GIL held.
vantle::JrResult<velnor::Json> result_of(const std::string& method, PyObject* value) {
  std::string why;
  if (PyUnicode_Check(value)) {
    auto j = velnor::parse_json(py::str_of(value));
    if (j) return std::move(*j);
    // Said exactly when it is the numbers: the text reads as JSON in Python.
    if (j.error().non_finite) why = ": " + j.error().detail;
  }
  py::log(py::kLogError, "velnor_sdk", "the handler of " + method +
                                           " did not answer with JSON text" + why +
                                           "; the agent gets an internal error");
  return std::unexpected(vantle::internal_error("the client could not answer"));
}

// The error a handler raised: its JSON-RPC code when it has one. GIL held;
// clears errors.
vantle::AcpError error_of(const std::string& method, PyObject* exc) {
  std::string message = exc ? py::str_of(exc) : std::string();
  py::Ref code = exc ? py::Ref::steal(PyObject_GetAttrString(exc, "code")) : py::Ref();
  PyErr_Clear();
  if (code && PyLong_Check(code.get())) {
    long value = PyLong_AsLong(code.get());
    PyErr_Clear();
    std::optional<velnor::Json> data;
    py::Ref d = py::Ref::steal(PyObject_GetAttrString(exc, "data"));
    PyErr_Clear();
    if (d && d.get() != Py_None) {
      py::Ref json = py::Ref::steal(PyImport_ImportModule("json"));
      py::Ref text = json ? py::Ref::steal(PyObject_CallMethod(json.get(), "dumps", "(O)", d.get()))
                          : py::Ref();
      PyErr_Clear();
      // Data JSON cannot carry (NaN, infinities) is left out.
      if (text) {
        if (auto parsed = velnor::parse_json(py::str_of(text.get()))) data = std::move(*parsed);
      }
    }
    return vantle::AcpError::from_code(static_cast<std::int32_t>(value), std::move(message),
                                       std::move(data));
  }
  constexpr std::int32_t kInternalError = -32603;
  if (is_cancellation(exc)) {
    py::log(py::kLogInfo, "velnor_sdk",
            "the handler of " + method + " was cancelled; the agent gets an internal error");
    return vantle::AcpError::from_code(kInternalError, "the client stopped answering");
  }
  py::log(py::kLogError, "velnor_sdk", "the handler of " + method + " raised", exc);
  // The exception's text, so the agent can tell what went wrong.
  return vantle::AcpError::from_code(kInternalError,
                                     message.empty() ? std::string("Internal error") : message);
}

// What a request handler's call comes to. GIL held.
vantle::JrResult<velnor::Json> answer_after(const std::string& method, const CallOutcome& out) {
  using Stage = CallOutcome::Stage;
  if (out.stage == Stage::Returned || out.stage == Stage::Awaited) return result_of(method, out.value.get());
  if (out.stage == Stage::Raised || out.stage == Stage::AwaitFailed) {
    return std::unexpected(error_of(method, out.error.get()));
  }
  return std::unexpected(vantle::internal_error(
      "the client's request handler cannot run: its event loop is closed"));
}

// Asks the Python permission callback. A callback that cannot decide (it
// raises, its loop is closed, it answers something that is no verdict)
// denies.
// What a slot holds for one call. GIL held.
struct SlotRead {
  py::Ref callback;
  bool with_request = false;
  bool collected = false;  // a client being collected has lost its callback
};
SlotRead read_slot(CallbackSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return SlotRead{slot.object, slot.with_request, slot.collected};
}

class PyPermissionAsker final : public client::PermissionAsker {
 public:
  PyPermissionAsker(std::shared_ptr<CallbackSlot> slot, py::LoopContext lc)
      : slot_(std::move(slot)), lc_(std::move(lc)) {}

  asio::awaitable<PermissionVerdict> ask(client::PermissionQuery q) override {
    SlotRead read;
    {
      py::Gil gil;
      if (!gil) co_return PermissionVerdict::deny();  // the interpreter is going away
      read = read_slot(*slot_);
      if (read.collected) {
        read.callback.reset();
        co_return PermissionVerdict::deny();
      }
    }
    if (!read.callback) co_return PermissionVerdict::allow();
    CallOutcome out = co_await call_python(lc_, std::move(read.callback),
                                           [&]() { return permission_args(q, read.with_request); });
    py::Gil gil;
    if (!gil) co_return PermissionVerdict::deny();
    PermissionVerdict verdict = verdict_after(out, q);
    out.value.reset_with_gil();
    out.error.reset_with_gil();
    co_return verdict;
  }

 private:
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

  asio::awaitable<vantle::JrResult<velnor::Json>> answer(std::string method,
                                                         velnor::Json params) override {
    py::Ref callback;
    {
      py::Gil gil;
      if (!gil) co_return std::unexpected(vantle::internal_error("the client is shutting down"));
      callback = read_slot(*slot_).callback;
    }
    if (!callback) co_return std::unexpected(vantle::method_not_found());
    CallOutcome out = co_await call_python(lc_, std::move(callback),
                                           [&]() { return request_args(method, params); });
    py::Gil gil;
    if (!gil) co_return std::unexpected(vantle::internal_error("the client is shutting down"));
    vantle::JrResult<velnor::Json> result = answer_after(method, out);
    out.value.reset_with_gil();
    out.error.reset_with_gil();
    co_return result;
  }

 private:
  std::shared_ptr<CallbackSlot> slot_;
  py::LoopContext lc_;
};

// How a served request's call ended: its answer. GIL held.
void finish_served(client::ServedRequest& request, const CallOutcome& out) {
  if (request.is_permission()) {
    request.decide(verdict_after(out, request.query()));
  } else {
    request.answer(answer_after(request.method(), out));
  }
}

// How a finished task of a callback went. GIL held.
CallOutcome outcome_of_task(PyObject* future) {
  using Stage = CallOutcome::Stage;
  // A cancelled task raises CancelledError here, which is its failure.
  py::Ref error = py::Ref::steal(PyObject_CallMethod(future, "exception", nullptr));
  if (!error) return CallOutcome{Stage::AwaitFailed, {}, py::Ref::steal(PyErr_GetRaisedException())};
  if (error.get() != Py_None) return CallOutcome{Stage::AwaitFailed, {}, std::move(error)};
  py::Ref value = py::Ref::steal(PyObject_CallMethod(future, "result", nullptr));
  if (!value) return CallOutcome{Stage::AwaitFailed, {}, py::Ref::steal(PyErr_GetRaisedException())};
  return CallOutcome{Stage::Awaited, std::move(value), {}};
}

// Serves `request` on the loop's own thread, GIL held: the callback is
// called here, and an awaitable it returns runs as a task of this loop
// whose end answers the agent. No runtime thread takes part.
void serve_now(const std::shared_ptr<client::ServedRequest>& request, const ServedCallbacks& with) {
  using Stage = CallOutcome::Stage;
  const bool permission = request->is_permission();
  SlotRead read = read_slot(permission ? *with.permission : *with.requests);
  if (permission && read.collected) return request->decide(PermissionVerdict::deny());
  if (!read.callback) {
    if (permission) return request->decide(PermissionVerdict::allow());
    return request->answer(std::unexpected(vantle::method_not_found()));
  }
  Started started = start_call(with.lc, std::move(read.callback), [&]() {
    return permission ? permission_args(request->query(), read.with_request)
                      : request_args(request->method(), request->params());
  });
  if (started.done) return finish_served(*request, *started.done);
  // A coroutine runs at once up to its first real wait (a callback that
  // decides without waiting answers here and then, with no turn of the
  // loop); what waits on goes on as a task of the loop. A loop with a task
  // factory of its own gets its task made by it, as any other. Either way
  // in the context the callback was called in.
  static PyObject* eager = nullptr;
  static PyObject* ensure_future = nullptr;
  static PyObject* coroutine = nullptr;
  if (!ensure_future) {
    py::Ref types = py::Ref::steal(PyImport_ImportModule("types"));
    coroutine = types ? PyObject_GetAttrString(types.get(), "CoroutineType") : nullptr;
    if (!coroutine) PyErr_Clear();
    py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
    eager = asyncio ? PyObject_GetAttrString(asyncio.get(), "eager_task_factory") : nullptr;
    if (!eager) PyErr_Clear();
    ensure_future = asyncio ? PyObject_GetAttrString(asyncio.get(), "ensure_future") : nullptr;
  }
  py::Ref task;
  py::Ref factory = py::Ref::steal(PyObject_CallMethod(with.lc.loop.get(), "get_task_factory", nullptr));
  if (!factory) PyErr_Clear();
  if (eager && coroutine && factory.get() == Py_None &&
      PyObject_IsInstance(started.awaitable.get(), coroutine) == 1) {
    task = py::Ref::steal(PyObject_CallFunctionObjArgs(started.run.get(), eager, with.lc.loop.get(),
                                                       started.awaitable.get(), nullptr));
  } else if (ensure_future) {
    task = py::Ref::steal(
        PyObject_CallFunctionObjArgs(started.run.get(), ensure_future, started.awaitable.get(), nullptr));
  }
  if (!task) {
    return finish_served(*request, CallOutcome{Stage::AwaitFailed, {}, py::Ref::steal(PyErr_GetRaisedException())});
  }
  py::Ref is_done = py::Ref::steal(PyObject_CallMethod(task.get(), "done", nullptr));
  if (is_done && PyObject_IsTrue(is_done.get()) == 1) return finish_served(*request, outcome_of_task(task.get()));
  PyErr_Clear();
  py::Ref done = py::Ref::steal(py::make_callable([request](PyObject* args) -> PyObject* {
    PyObject* future = PyTuple_GetItem(args, 0);
    if (!future) return nullptr;
    finish_served(*request, outcome_of_task(future));
    Py_RETURN_NONE;
  }));
  py::Ref added = done ? py::Ref::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", done.get()))
                       : py::Ref();
  // Without its callback the task still runs, unheard; the request is then
  // answered when it is dropped.
  if (!added) PyErr_Clear();
}

}  // namespace

std::shared_ptr<client::PermissionAsker> python_permission_asker(std::shared_ptr<CallbackSlot> slot,
                                                                 py::LoopContext lc) {
  return std::make_shared<PyPermissionAsker>(std::move(slot), std::move(lc));
}

std::shared_ptr<client::RequestAnswerer> python_request_answerer(std::shared_ptr<CallbackSlot> slot,
                                                                 py::LoopContext lc) {
  return std::make_shared<PyRequestAnswerer>(std::move(slot), std::move(lc));
}

PyObject* served_to_py(std::shared_ptr<client::ServedRequest> request,
                       std::shared_ptr<const ServedCallbacks> with) {
  return py::make_callable([request = std::move(request), with = std::move(with)](PyObject*) -> PyObject* {
    serve_now(request, *with);
    Py_RETURN_NONE;
  });
}

}  // namespace velnor
