#include "py/ref.hpp"

#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>

namespace velnor::py {

namespace {
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  int inside = 0;
  // Exit went on with threads still inside.
  std::atomic<bool> abandoned{false};
  // Py_IsFinalizing (3.13 on) or _Py_IsFinalizing (3.12): outside the
  // limited API we build against, so looked up when the gate closes. It
  // reads process-wide state and is safe from any thread at any time.
  std::atomic<int (*)()> is_finalizing{nullptr};
};
// Leaked on purpose: runtime threads may consult it during process exit.
Gate* g_gate = nullptr;

// A forked child starts with a fresh gate: the threads counted inside, and a
// lock one of them may have held, stayed in the parent.
void reset_gate_in_child() { g_gate = new Gate; }

Gate& gate() {
  static const bool ready = [] {
    g_gate = new Gate;
    return ::pthread_atfork(nullptr, nullptr, reset_gate_in_child) == 0;
  }();
  (void)ready;
  return *g_gate;
}
}  // namespace

bool gate_enter() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.closed) return false;
  ++g.inside;
  return true;
}

void gate_leave() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.inside == 0) g.cv.notify_all();
}

bool finalizing() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.closed;
}

void close_gate() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.closed = true;
    if (g.inside == 0) return;
  }
  auto* lookup = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "Py_IsFinalizing"));
  if (!lookup) lookup = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "_Py_IsFinalizing"));
  g.is_finalizing.store(lookup, std::memory_order_release);
  // Threads already inside may be waiting for the GIL we hold: let them
  // finish, for a while. One running a callback that sleeps or spins would
  // otherwise hold the exit for as long as it runs.
  without_gil([&g] {
    std::unique_lock lock(g.mutex);
    if (!g.cv.wait_for(lock, std::chrono::milliseconds(kGateCloseWaitMs),
                       [&] { return g.inside == 0; })) {
      g.abandoned.store(true, std::memory_order_release);
    }
  });
}

bool left_behind_at_exit() {
  Gate& g = gate();
  if (!g.abandoned.load(std::memory_order_acquire)) return false;
  // Before finalization such a thread still holds the GIL here and releases
  // it as usual; once it has begun, the thread got here by being unwound
  // out of its attempt to take the GIL back.
  auto* is_finalizing = g.is_finalizing.load(std::memory_order_acquire);
  return !is_finalizing || is_finalizing() != 0;
}

namespace {
std::mutex& hooks_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<std::function<void()>>& hooks() {
  static auto* h = new std::vector<std::function<void()>>;
  return *h;
}
}  // namespace

void add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex());
  hooks().push_back(std::move(hook));
}

void run_exit_hooks() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(hooks_mutex());
    run.swap(hooks());
  }
  for (auto& h : run) h();
}

namespace {
// The Python thread state a runtime thread keeps. Creating one maps memory
// for its frames and deleting it unmaps that again, which costs more than a
// short callback: a blocking thread running callbacks one after another
// keeps its state until it retires, and deletes it then (a worker never
// retires). Once the interpreter is finalizing, it deletes the states itself.
struct PinnedState {
  PyThreadState* state = nullptr;
  ~PinnedState() {
    if (!state || !gate_enter()) return;
    PyEval_RestoreThread(state);
    PyThreadState_Clear(state);
    (void)PyEval_SaveThread();
    PyThreadState_Delete(state);
    gate_leave();
  }
};
thread_local PinnedState t_pinned;
}  // namespace

void pin_thread_state() {
  if (t_pinned.state || !(rt::on_worker_thread() || rt::on_blocking_thread())) return;
  // The first Ensure creates and binds this thread's state; releasing the GIL
  // with SaveThread (not PyGILState_Release) keeps that state for later Ensures.
  (void)PyGILState_Ensure();
  t_pinned.state = PyEval_SaveThread();
}

PyObject* to_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

std::string type_name(PyObject* o) {
  PyObject* name = PyType_GetName(Py_TYPE(o));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  std::string out = str_of(name);
  Py_DECREF(name);
  return out;
}

std::string str_of(PyObject* o) {
  PyObject* s = PyObject_Str(o);
  if (!s) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out;
  if (p) out.assign(p, static_cast<std::size_t>(n));
  else PyErr_Clear();
  Py_DECREF(s);
  return out;
}

std::string take_error_text() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return {};
  std::string text = str_of(exc);
  if (text.empty()) text = type_name(exc);
  Py_DECREF(exc);
  return text;
}

void log(int level, const char* logger, std::string_view message, PyObject* exc) {
  PyObject* pending = PyErr_GetRaisedException();
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref log = logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", logger)) : Ref();
  Ref text = Ref::steal(to_str(message));
  Ref method = log ? Ref::steal(PyObject_GetAttrString(log.get(), "log")) : Ref();
  Ref args = text ? Ref::steal(Py_BuildValue("(isO)", level, "%s", text.get())) : Ref();
  Ref kwargs = Ref::steal(PyDict_New());
  if (method && args && kwargs &&
      (!exc || PyDict_SetItemString(kwargs.get(), "exc_info", exc) == 0)) {
    Ref done = Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  }
  PyErr_Clear();
  if (pending) PyErr_SetRaisedException(pending);
}

}  // namespace velnor::py
