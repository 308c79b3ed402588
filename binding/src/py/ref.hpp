// References to Python objects and access to the interpreter lock.
//
// Runtime threads reach Python only through `Gil`, which refuses once the
// interpreter has begun to finalize: from then on a `Ref` that is dropped on a
// runtime thread leaks its object instead of touching a dying interpreter.
#pragma once

#include "py/python.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace velnor::py {

// Finalization gate. `enter()` is false once the interpreter is finalizing;
// a true `enter()` must be paired with `leave()`.
bool gate_enter();
void gate_leave();
bool finalizing();
// Called from an atexit hook with the GIL held: closes the gate and waits
// (with the GIL released) for threads already inside, at most
// kGateCloseWaitMs: a callback that sleeps or loops must not hold up the exit.
// Threads still inside then are left to the interpreter's finalization.
void close_gate();
inline constexpr int kGateCloseWaitMs = 1000;
// True on a thread left inside the gate at exit once the interpreter is
// finalizing: that thread no longer holds the GIL (Python stops such threads
// when they try to take it back) and must not touch the interpreter, not even
// to release the GIL.
bool left_behind_at_exit();
// Work to do at interpreter exit, before the gate closes (GIL held), such as
// stopping agent processes. Hooks run once, in the order added.
void add_exit_hook(std::function<void()> hook);
void run_exit_hooks();

// On a runtime thread (a worker or a blocking thread), keeps one Python
// thread state until the thread ends, so taking the GIL there does not
// create and destroy a thread state each time. Elsewhere (Python's own
// threads) it does nothing. Called with the gate entered.
void pin_thread_state();

// Holds the GIL for its lifetime, from any thread. Test with `operator bool`:
// false means the interpreter is finalizing and Python must not be touched.
class Gil {
 public:
  Gil() : entered_(gate_enter()) {
    if (entered_) {
      pin_thread_state();
      state_ = PyGILState_Ensure();
    }
  }
  ~Gil() {
    if (entered_) {
      if (!left_behind_at_exit()) PyGILState_Release(state_);
      gate_leave();
    }
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
  PyGILState_STATE state_{};
};

// Runs `fn` with the GIL released; the caller holds it. Deliberately not a
// destructor's job: on a daemon thread, taking the GIL back once the
// interpreter is finalizing ends the thread by unwinding its stack, which
// must not cross a noexcept frame (a destructor is one). `fn` must not throw.
template <class F>
void without_gil(F fn) {
  PyThreadState* save = PyEval_SaveThread();
  fn();
  PyEval_RestoreThread(save);
}

// An owned (strong) reference. Safe to copy, move and drop on any thread:
// reference counts are changed under the GIL, taken here if needed.
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null).
  static Ref steal(PyObject* o) {
    Ref r;
    r.o_ = o;
    return r;
  }
  // Adds a reference; the caller holds the GIL.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return steal(o);
  }
  Ref(const Ref& other) : o_(other.o_) {
    if (o_) {
      Gil gil;
      if (gil) Py_INCREF(o_);
      else o_ = nullptr;  // interpreter going away: hand out nothing
    }
  }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (PyObject* o = std::exchange(o_, nullptr)) {
      Gil gil;
      if (gil) Py_DECREF(o);
    }
  }
  // Drops the reference; the caller holds the GIL (cheaper than reset()).
  void reset_with_gil() { Py_CLEAR(o_); }

  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  // A new reference for returning to Python; the caller holds the GIL.
  PyObject* new_ref() const {
    Py_XINCREF(o_);
    return o_;
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// fn(arg) (new reference or null); the caller holds the GIL.
inline PyObject* call1(PyObject* fn, PyObject* arg) {
  return PyObject_CallFunctionObjArgs(fn, arg, nullptr);
}

// Text helpers (the caller holds the GIL).
PyObject* to_str(std::string_view s);
// The object's type name, for error messages.
std::string type_name(PyObject* o);
// str(o) as UTF-8; empty on failure (the error is cleared).
std::string str_of(PyObject* o);
// Clears the current Python error and returns its str() (or the type name).
std::string take_error_text();

// Logs `message` on the standard logging module's logger `logger` at
// `level` (logging.WARNING and so on), with `exc` (borrowed, may be null) as
// its exc_info. The caller holds the GIL; never fails (errors are cleared),
// and keeps any error that was set before the call.
void log(int level, const char* logger, std::string_view message, PyObject* exc = nullptr);
inline constexpr int kLogInfo = 20;
inline constexpr int kLogWarning = 30;
inline constexpr int kLogError = 40;

}  // namespace velnor::py
