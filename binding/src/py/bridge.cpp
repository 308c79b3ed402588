#include "py/bridge.hpp"

#include "runtime/oneshot.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <string>
#include <unordered_map>

#include <sys/eventfd.h>
#include <unistd.h>

namespace velnor::py {

namespace {

using Fn = std::function<PyObject*(PyObject*)>;
constexpr const char* kCapsuleName = "velnor_sdk.callable";

PyObject* call_trampoline(PyObject* self, PyObject* args) {
  auto* fn = static_cast<Fn*>(PyCapsule_GetPointer(self, kCapsuleName));
  if (!fn) return nullptr;
  try {
    return (*fn)(args);
  } catch (...) {
    raise_panic(std::current_exception());
    return nullptr;
  }
}

void capsule_destructor(PyObject* capsule) {
  delete static_cast<Fn*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyMethodDef g_trampoline_def = {"velnor_callback", call_trampoline, METH_VARARGS, nullptr};

// Cached attributes of the standard modules we call (GIL held). Leaked.
PyObject* cached_attr(PyObject** slot, const char* module, const char* name) {
  if (!*slot) {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) return nullptr;
    *slot = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
  }
  return *slot;
}

PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
PyObject* g_ensure_future = nullptr;
PyObject* g_cancelled_error = nullptr;

PyObject* call_method0(PyObject* o, const char* name) {
  return PyObject_CallMethod(o, name, nullptr);
}

bool future_cancelled(PyObject* future) {
  PyObject* r = call_method0(future, "cancelled");
  if (!r) {
    PyErr_Clear();
    return true;  // a future we cannot ask is treated as gone
  }
  bool c = PyObject_IsTrue(r) == 1;
  Py_DECREF(r);
  return c;
}

}  // namespace

namespace {

// One port per event loop, keyed by the loop object; the entry (and with it
// the loop's weak reference) goes when the loop is collected. An entry
// without a port marks a loop that cannot watch descriptors. Touched only
// with the GIL held.
struct PortEntry {
  std::shared_ptr<LoopPort> port;
  Ref weak;
};

std::unordered_map<PyObject*, PortEntry>& ports() {
  static auto* m = new std::unordered_map<PyObject*, PortEntry>;
  return *m;
}

std::optional<PortEntry> create_port(PyObject* loop) {
  PyObject* key = loop;
  Ref on_dead = Ref::steal(make_callable([key](PyObject*) -> PyObject* {
    ports().erase(key);
    Py_RETURN_NONE;
  }));
  if (!on_dead) return std::nullopt;
  Ref weak = Ref::steal(PyWeakref_NewRef(loop, on_dead.get()));
  if (!weak) return std::nullopt;
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return std::nullopt;
  auto port = std::make_shared<LoopPort>(efd);
  std::weak_ptr<LoopPort> weak_port = port;
  Ref reader = Ref::steal(make_callable([weak_port](PyObject*) -> PyObject* {
    if (auto p = weak_port.lock()) p->drain();
    Py_RETURN_NONE;
  }));
  if (!reader) return std::nullopt;
  Ref r = Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", efd, reader.get()));
  if (!r) return std::nullopt;
  return PortEntry{std::move(port), std::move(weak)};
}

}  // namespace

std::shared_ptr<LoopPort> port_for(PyObject* loop) {
  auto& m = ports();
  auto it = m.find(loop);
  if (it != m.end()) return it->second.port;
  auto entry = create_port(loop);
  if (!entry) {
    PyErr_Clear();
    m[loop] = PortEntry{};  // this loop gets call_soon_threadsafe
    return nullptr;
  }
  auto port = entry->port;
  m[loop] = std::move(*entry);
  return port;
}

PyObject* make_callable(std::function<PyObject*(PyObject* args)> fn) {
  auto* heap = new Fn(std::move(fn));
  PyObject* capsule = PyCapsule_New(heap, kCapsuleName, capsule_destructor);
  if (!capsule) {
    delete heap;
    return nullptr;
  }
  PyObject* callable = PyCFunction_NewEx(&g_trampoline_def, capsule, nullptr);
  Py_DECREF(capsule);
  return callable;
}

PyObject* running_loop() {
  PyObject* get_loop = cached_attr(&g_get_running_loop, "asyncio", "get_running_loop");
  if (!get_loop) return nullptr;
  return PyObject_CallNoArgs(get_loop);  // RuntimeError: no running event loop
}

PyObject* ready_future(PyObject* loop, PyObject* value) {
  // Called once per update a stream hands out: the method names are interned
  // once and the calls made without argument tuples.
  static PyObject* create_name = PyUnicode_InternFromString("create_future");
  static PyObject* set_result_name = PyUnicode_InternFromString("set_result");
  if (!create_name || !set_result_name) return nullptr;
  PyObject* create_args[] = {loop};
  Ref future = Ref::steal(PyObject_VectorcallMethod(create_name, create_args, 1, nullptr));
  if (!future) return nullptr;
  PyObject* set_args[] = {future.get(), value};
  Ref r = Ref::steal(PyObject_VectorcallMethod(set_result_name, set_args, 2, nullptr));
  if (!r) return nullptr;
  r.reset_with_gil();
  return future.release();
}

std::optional<LoopContext> capture_loop() {
  Ref loop = Ref::steal(running_loop());
  if (!loop) return std::nullopt;
  PyObject* copy = cached_attr(&g_copy_context, "contextvars", "copy_context");
  if (!copy) return std::nullopt;
  Ref ctx = Ref::steal(PyObject_CallNoArgs(copy));
  if (!ctx) return std::nullopt;
  auto port = port_for(loop.get());
  return LoopContext{std::move(loop), std::move(ctx), std::move(port)};
}

LoopPort::~LoopPort() { ::close(efd_); }

void LoopPort::post(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!armed_ && holder_ != std::this_thread::get_id()) armed_ = wake = true;
  }
  if (wake) {
    std::uint64_t one = 1;
    ssize_t n = ::write(efd_, &one, sizeof one);
    (void)n;  // the counter cannot overflow at one write per drain
  }
}

void LoopPort::drain() {
  // Reset the counter before taking the jobs: a job posted after the swap
  // re-arms and writes again, so no wake-up is lost.
  std::uint64_t count = 0;
  ssize_t n = ::read(efd_, &count, sizeof count);
  (void)n;
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
    armed_ = false;
  }
  for (auto& job : jobs) {
    job();
    job = nullptr;
  }
}

void LoopPort::hold() {
  std::lock_guard lock(mutex_);
  holder_ = std::this_thread::get_id();
}

void LoopPort::run_held() {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    holder_ = std::thread::id();
    // Jobs of other threads armed the descriptor: the loop's drain finds
    // them gone, which costs it nothing.
    jobs.swap(jobs_);
  }
  if (jobs.empty()) return;
  // A pending exception (the call's own failure) must not be seen by the
  // jobs' Python calls; it is put back after them.
  PyObject* pending = PyErr_GetRaisedException();
  for (auto& job : jobs) {
    job();
    job = nullptr;
  }
  PyErr_SetRaisedException(pending);
}

bool LoopPort::holds_jobs() {
  std::lock_guard lock(mutex_);
  return !jobs_.empty();
}

bool run_on_loop(const LoopContext& lc, LoopPort::Job job, bool via_port) {
  if (via_port && lc.port) {
    lc.port->post(std::move(job));
    return true;
  }
  Gil gil;
  if (!gil) return false;
  auto shared = std::make_shared<LoopPort::Job>(std::move(job));
  Ref fn = Ref::steal(make_callable([shared](PyObject*) -> PyObject* {
    (*shared)();
    Py_RETURN_NONE;
  }));
  if (!fn) {
    PyErr_Clear();
    return false;
  }
  return call_soon_threadsafe(lc, fn.get());
}

bool call_soon_threadsafe(const LoopContext& lc, PyObject* fn) {
  Ref method = Ref::steal(PyObject_GetAttrString(lc.loop.get(), "call_soon_threadsafe"));
  if (!method) {
    PyErr_Clear();
    return false;
  }
  Ref args = Ref::steal(PyTuple_Pack(1, fn));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs ||
      PyDict_SetItemString(kwargs.get(), "context", lc.context.get()) < 0) {
    PyErr_Clear();
    return false;
  }
  Ref handle = Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  if (!handle) {
    PyErr_Clear();  // loop closed: nobody is left to be told
    return false;
  }
  return true;
}

// exc.code and exc.data (decoded) of an agent's JSON-RPC error. Failures are
// cleared: the exception is still worth raising without them.
static void attach_rpc_error(PyObject* exc, std::int32_t code,
                             const std::optional<std::string>& data_json) {
  Ref py_code = Ref::steal(PyLong_FromLong(code));
  if (!py_code || PyObject_SetAttrString(exc, "code", py_code.get()) < 0) PyErr_Clear();
  Ref data = Ref::borrow(Py_None);
  if (data_json) {
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref decoded = json ? Ref::steal(PyObject_CallMethod(json.get(), "loads", "s#", data_json->data(),
                                                        static_cast<Py_ssize_t>(data_json->size())))
                       : Ref();
    if (decoded) data = std::move(decoded);
    else PyErr_Clear();
  }
  if (PyObject_SetAttrString(exc, "data", data.get()) < 0) PyErr_Clear();
}

PyObject* error_to_exception(const VelnorError& err) {
  std::string text = err.display();
  Ref py_text = Ref::steal(to_str(text));
  if (!py_text) {
    PyErr_Clear();
    py_text = Ref::steal(PyUnicode_FromString(""));
  }
  PyObject* result = nullptr;
  PyObject* module = PyImport_ImportModule("velnor_sdk.exceptions");
  if (module) {
    std::string name(VelnorError::class_name(err.kind()));
    // The agent's "Authentication required" has a class of its own, a
    // ProtocolError, so callers need not match its text.
    constexpr std::int32_t kAuthRequired = -32000;
    if (err.kind() == VelnorError::Kind::Protocol && err.rpc_code() == kAuthRequired &&
        PyObject_HasAttrString(module, "AuthenticationRequiredError")) {
      name = "AuthenticationRequiredError";
    }
    PyObject* cls = PyObject_GetAttrString(module, name.c_str());
    if (cls) {
      result = call1(cls, py_text.get());
      Py_DECREF(cls);
    }
    if (result && PyExceptionInstance_Check(result) && err.rpc_code()) {
      attach_rpc_error(result, *err.rpc_code(), err.rpc_data_json());
    }
    auto reason = VelnorError::reason_name(err.reason());
    if (result && PyExceptionInstance_Check(result) && !reason.empty()) {
      Ref name = Ref::steal(PyUnicode_FromStringAndSize(reason.data(), static_cast<Py_ssize_t>(reason.size())));
      if (!name || PyObject_SetAttrString(result, "reason", name.get()) < 0) PyErr_Clear();
    }
    Py_DECREF(module);
  }
  if (!result) {
    PyErr_Clear();  // the lookup failure is not the error being reported
    result = call1(PyExc_RuntimeError, py_text.get());
  } else if (!PyExceptionInstance_Check(result)) {
    // Not an exception: it is raised as a type, which Python refuses.
    Py_DECREF(result);
    result = PyObject_CallFunction(PyExc_TypeError, "s",
                                   "exceptions must derive from BaseException");
  }
  return result;
}

Ref error_to_exception_any_thread(const VelnorError& err) {
  Gil gil;
  if (!gil) return {};
  return Ref::steal(error_to_exception(err));
}

namespace detail {

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

PyObject* start_bridge(const std::shared_ptr<BridgeOp>& op) {
  Ref future = Ref::steal(call_method0(op->lc.loop.get(), "create_future"));
  if (!future) return nullptr;
  std::weak_ptr<BridgeOp> weak = op;
  Ref on_done = Ref::steal(make_callable([weak](PyObject* args) -> PyObject* {
    PyObject* fut = PyTuple_GetItem(args, 0);
    if (fut && future_cancelled(fut)) {
      if (auto op = weak.lock()) {
        asio::post(op->strand, [op] { op->cancel.emit(asio::cancellation_type::terminal); });
      }
    }
    Py_RETURN_NONE;
  }));
  if (!on_done) return nullptr;
  Ref r = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!r) return nullptr;
  r.reset_with_gil();
  on_done.reset_with_gil();
  op->future = future;  // copy under the GIL
  return future.release();
}

void deliver(const std::shared_ptr<BridgeOp>& op, std::function<PyObject*()> make,
             bool is_exception) {
  run_on_loop(op->lc, [op, make = std::move(make), is_exception]() mutable {
    PyObject* future = op->future.get();
    if (!future || future_cancelled(future)) return;
    Ref value = Ref::steal(make());
    bool failed = is_exception;
    if (!value) {
      // Conversion failed: the future fails with that error instead.
      value = Ref::steal(PyErr_GetRaisedException());
      failed = true;
    }
    PyObject* r = PyObject_CallMethod(future, failed ? "set_exception" : "set_result", "(O)",
                                      value.get());
    if (!r) {
      // The value was refused: fail the future with that refusal rather than
      // leave it pending forever.
      PyObject* refusal = PyErr_GetRaisedException();
      r = PyObject_CallMethod(future, "set_exception", "O", refusal);
      Py_XDECREF(refusal);
      if (!r) PyErr_Clear();
    }
    Py_XDECREF(r);
    value.reset_with_gil();
  });
}

void deliver_error(const std::shared_ptr<BridgeOp>& op, VelnorError err) {
  deliver(op, [err = std::move(err)] { return error_to_exception(err); }, true);
}

void deliver_panic(const std::shared_ptr<BridgeOp>& op, std::exception_ptr e) {
  std::string text = panic_text(e);
  deliver(op, [text] {
    PyObject* type = task_panic_type();
    if (!type) return static_cast<PyObject*>(nullptr);
    Ref msg = Ref::steal(to_str(text));
    return call1(type, msg.get());
  }, true);
}

}  // namespace detail

asio::awaitable<PyOutcome> await_python(LoopContext lc, Ref awaitable) {
  auto [tx, rx] = rt::oneshot<PyOutcome>();
  auto sender = std::make_shared<rt::OneshotSender<PyOutcome>>(std::move(tx));
  // Runs on the loop's thread, where the running loop is the caller's. Not
  // through the port: a closed loop must refuse at once, so that the sender
  // is dropped and the wait below ends.
  bool queued = run_on_loop(lc, [sender, awaitable = std::move(awaitable)]() mutable {
    PyObject* ensure = cached_attr(&g_ensure_future, "asyncio", "ensure_future");
    Ref task = ensure ? Ref::steal(call1(ensure, awaitable.get())) : Ref{};
    awaitable.reset_with_gil();
    if (!task) {
      sender->send(PyOutcome{{}, Ref::steal(PyErr_GetRaisedException())});
      return;
    }
    Ref on_done = Ref::steal(make_callable([sender](PyObject* a) -> PyObject* {
      PyObject* t = PyTuple_GetItem(a, 0);
      if (!t || future_cancelled(t)) {
        // Dropping the sender tells the native side the task was cancelled.
        rt::OneshotSender<PyOutcome> gone = std::move(*sender);
        Py_RETURN_NONE;
      }
      Ref exc = Ref::steal(call_method0(t, "exception"));
      if (!exc) {
        sender->send(PyOutcome{{}, Ref::steal(PyErr_GetRaisedException())});
      } else if (exc.get() != Py_None) {
        sender->send(PyOutcome{{}, std::move(exc)});
      } else {
        Ref res = Ref::steal(call_method0(t, "result"));
        if (res) sender->send(PyOutcome{std::move(res), {}});
        else sender->send(PyOutcome{{}, Ref::steal(PyErr_GetRaisedException())});
      }
      Py_RETURN_NONE;
    }));
    Ref r = on_done ? Ref::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O",
                                                      on_done.get()))
                    : Ref{};
    if (!r) sender->send(PyOutcome{{}, Ref::steal(PyErr_GetRaisedException())});
  }, /*via_port=*/false);
  (void)queued;
  sender.reset();  // the job owns the only sender now
  std::optional<PyOutcome> outcome = co_await rx.recv();
  if (outcome) co_return std::move(*outcome);
  Gil gil;
  if (!gil) co_return PyOutcome{};
  PyObject* cancelled = cached_attr(&g_cancelled_error, "asyncio", "CancelledError");
  Ref err = cancelled ? Ref::steal(PyObject_CallNoArgs(cancelled)) : Ref{};
  if (!err) err = Ref::steal(PyErr_GetRaisedException());
  co_return PyOutcome{{}, std::move(err)};
}

}  // namespace velnor::py
